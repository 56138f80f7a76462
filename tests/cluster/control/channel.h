// The control path: a Unix socket in the cluster's home, and one connection for each command.
//
// Everything here throws std::runtime_error when it fails.

#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "fs/common/unique_fd.h"
#include "tests/cluster/control/record.h"

namespace tovi::fs::test {

// The files of a cluster, below its TOVI_HOME.
inline constexpr char kClustersFile[] = "/conf/tovi-clusters.conf";
inline constexpr char kUserTicketFile[] = "/ticket";
std::string ControlSocketPath(const std::string& home, const std::string& cluster);

UniqueFd ListenForControl(const std::string& path);
UniqueFd ConnectForControl(const std::string& path);

// A command's head is its name. An answer's head is empty, or says why the command was refused.
struct ControlMessage {
  std::string head;
  std::vector<Record> records;
};

void SendControlMessage(int socket, const ControlMessage& message);
ControlMessage ReceiveControlMessage(int socket);

// Throws for `errno` unless `succeeded`.
void Require(bool succeeded, const std::string& what);

}  // namespace tovi::fs::test
