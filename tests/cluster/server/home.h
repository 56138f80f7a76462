#pragma once

#include <string>

#include "fs/common/unique_fd.h"
#include "tests/cluster/server/cluster.h"

namespace tovi::fs::test::server {

// A new directory that is removed at the end of its scope, or when the process is killed.
class TemporaryHome {
 public:
  TemporaryHome();
  TemporaryHome(const TemporaryHome&) = delete;
  TemporaryHome& operator=(const TemporaryHome&) = delete;
  ~TemporaryHome();

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  // To the process that removes the directory once this end is closed.
  UniqueFd janitor_;
};

// Adds the cluster to the clusters file in its home and, if it is secure, to the ticket files.
void Announce(const Config& config);

// Appends to the user's ticket file, where a cluster's last line counts.
void IssueTicket(const Config& config, const TicketSetup& setup);

}  // namespace tovi::fs::test::server
