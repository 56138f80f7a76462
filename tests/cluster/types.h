// What a test and the test cluster say to each other. `Fields` gives the names under which the
// members travel, which are also the options of the command-line form.

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fs/proto/common.pb.h"
#include "fs/proto/security.pb.h"

namespace tovi::fs {
enum FSProg : int;
enum DBProg : int;
namespace duda {
enum DUDAProg : int;
}
}  // namespace tovi::fs

namespace tovi::fs::test {

// The server processes. On the command line: duda0, duda1, fs0, fs1, fs2.
enum class Node { Duda0, Duda1, Fs0, Fs1, Fs2 };

inline constexpr Node kDudas[] = {Node::Duda0, Node::Duda1};
inline constexpr Node kFileServers[] = {Node::Fs0, Node::Fs1, Node::Fs2};
inline constexpr size_t kNumNodes = std::size(kDudas) + std::size(kFileServers);

// A new cluster has one mounted volume, the root. Fs0 is the master of its name container and the
// first to be read from; chunks go round its data containers, whose masters are Fs0, Fs1 and Fs2.
// Every server holds every container.
inline constexpr char kRootVolume[] = "tovi.cluster.root";
inline constexpr uint32_t kRootContainer = 2049;
// The name container of a volume that is not mounted, for clients bound directly to Fs0.
inline constexpr uint32_t kInternalContainer = 1;

// What the DUDA says of the cluster.
inline constexpr uint64_t kCapacityMB = 1 << 20;
inline constexpr uint64_t kOccupiedMB = 1 << 10;
inline constexpr char kZkConnectString[] = "127.0.0.1:5181";

struct NodeAddress {
  uint32_t ip = 0;  // in host byte order
  uint16_t port = 0;
  std::string hostname = {};

  uint64_t Packed() const { return uint64_t{ip} << 32 | port; }

  void Fields(auto& field) { field("ip", ip)("port", port)("hostname", hostname); }
};

// One procedure, or with number 0 all of a program. On the command line: 28.122, or 28.
struct Procedure {
  constexpr Procedure() = default;
  constexpr Procedure(int program, int number) : program(program), number(number) {}
  constexpr Procedure(ToviProgramId program) : Procedure(program, 0) {}
  constexpr Procedure(duda::DUDAProg number) : Procedure(DudaProgramId, number) {}
  constexpr Procedure(FSProg number) : Procedure(FileServerProgramId, number) {}
  constexpr Procedure(DBProg number) : Procedure(DBServerProgramId, number) {}

  // The default covers everything.
  constexpr bool Covers(Procedure other) const {
    return program == 0 || (program == other.program && (number == 0 || number == other.number));
  }
  auto operator<=>(const Procedure&) const = default;

  int program = 0;
  int number = 0;
};

// A request as a server received it.
struct ArrivedCall {
  Node node = {};
  Procedure procedure = {};
  std::string body = {};
  // From the request's credentials; no uid when it carried none.
  std::optional<uint32_t> uid = {};
  std::vector<uint32_t> gids = {};
  // Whose ticket opened the connection, in a secure cluster.
  std::optional<uint32_t> ticketUid = {};
  bool doNotTimeout = false;
  // What followed the request on the socket. The bytes are kept only under `keepData`.
  uint64_t dataBytes = 0;
  std::string data = {};
  // Of the reply; no status while there is none.
  std::optional<int> status = {};
  uint64_t replyDataBytes = 0;

  void Fields(auto& field) {
    field("at", node)("proc", procedure)("uid", uid)("gids", gids)("ticket-uid", ticketUid);
    field("no-timeout", doNotTimeout)("data-bytes", dataBytes)("status", status);
    field("reply-data-bytes", replyDataBytes)("body", body)("data", data);
  }
};

// What a server does with a call in place of just serving it. FaultScript explains each.
enum class Fault {
  Fail,
  Reply,
  Amend,
  Disconnect,
  Ignore,
  Delay,
  Stall,
  Corrupt,
  Tamper,
  Truncate,
  Disable,
  Lengthen,
  Garble,
};

struct FaultRule {
  static constexpr int64_t kAlways = -1;

  Procedure procedure = {};
  std::optional<Node> node = {};
  int64_t skip = 0;
  // By default once, but always for Stall and Disable.
  std::optional<int64_t> times = {};
  bool afterEffect = false;
  Fault fault = Fault::Fail;
  // The status, the milliseconds, or the position in the data.
  int64_t value = 0;
  std::string body = {};
  std::string data = {};

  void Fields(auto& field) {
    field("proc", procedure)("at", node)("skip", skip)("times", times)("after", afterEffect);
    field("do", fault)("value", value)("body", body)("data", data);
  }
};

// Only the members that are given change.
struct ClusterTuning {
  // The most entries in a page of a listing, a scan or a container map; 0 for as many as asked.
  std::optional<uint32_t> pageSize = {};
  // Off for benchmarks and long runs: requests are not recorded, and compressed blocks are stored
  // without a trial decompression.
  std::optional<bool> record = {};
  // Whether recorded requests keep their data as it was on the wire. Off at first.
  std::optional<bool> keepData = {};
  // Writes are checked and make their file grow, but their bytes are not kept and read as zeros.
  std::optional<bool> discardWrites = {};
  // So many of the next snapshots stay in progress.
  std::optional<uint32_t> unfinishedSnapshots = {};
  // Where the DUDA says that clients are.
  std::optional<std::string> clientTopology = {};

  void Fields(auto& field) {
    field("page-size", pageSize)("record", record)("keep-data", keepData);
    field("discard-writes", discardWrites)("unfinished-snapshots", unfinishedSnapshots);
    field("client-topology", clientTopology);
  }
};

// The attributes of a seeded entry. Owner and group default to the cluster's user, the mode to
// 0755 or 0644, and the rest to the parent's. A volume's root has mode 0777, chunks of 256 MiB, no
// compression, and wire security exactly when the cluster is secure.
struct EntrySetup {
  std::optional<uint32_t> mode = {};
  std::optional<uint32_t> uid = {};
  std::optional<uint32_t> gid = {};
  // 0, or a multiple of 64 KiB.
  std::optional<uint64_t> chunkSize = {};
  // Turns compression on with this FileCompressionType. Seeded data is then stored, and served, as
  // compressed blocks where those are smaller.
  std::optional<uint32_t> codec = {};
  std::optional<bool> wireSecurity = {};
  // Another container of the volume than the parent's: a walk then stops at this entry.
  std::optional<uint32_t> container = {};

  void Fields(auto& field) {
    field("mode", mode)("uid", uid)("gid", gid)("chunk-size", chunkSize)("codec", codec);
    field("wire-security", wireSecurity)("container", container);
  }
};

struct VolumeSetup {
  // Not mounted when empty.
  std::string mountAt = {};
  uint32_t dataContainers = 3;
  // Makes it a read-only mirror of that volume, offered to lookups that want one. Its contents are
  // seeded on their own, so that a test can tell which of the two it reached.
  std::string mirrorOf = {};
  std::string topology = {};
  // The time of the snapshot that the mirror holds.
  uint64_t mirrorMillis = 0;

  void Fields(auto& field) {
    field("mount-at", mountAt)("data-containers", dataContainers)("mirror-of", mirrorOf);
    field("topology", topology)("mirror-millis", mirrorMillis);
  }
};

struct VolumeState {
  uint32_t id = 0;
  uint32_t nameContainer = 0;
  std::vector<uint32_t> dataContainers = {};
  // Empty unless it is mounted.
  std::string mountPath = {};

  void Fields(auto& field) {
    field("id", id)("name-container", nameContainer)("data-containers", dataContainers);
    field("mount-path", mountPath);
  }
};

struct SnapshotState {
  std::string name = {};
  uint32_t id = 0;
  uint64_t verifier = 0;
  bool inProgress = false;

  void Fields(auto& field) {
    field("name", name)("id", id)("verifier", verifier)("in-progress", inProgress);
  }
};

// One 8 KiB block of a file, as it is stored.
struct BlockState {
  uint64_t offset = 0;
  uint32_t storedBytes = 0;
  // The FileCompressionType of a compressed block, else 0.
  uint32_t codec = 0;
  // Who wrote to it last.
  uint32_t writerUid = 0;

  void Fields(auto& field) {
    field("offset", offset)("stored-bytes", storedBytes)("codec", codec)("writer", writerUid);
  }
};

// By default a lasting ticket of the process's own user, which may act for others. Any other user
// may act only for itself.
struct TicketSetup {
  std::optional<uint32_t> uid = {};
  std::vector<uint32_t> gids = {};
  bool expired = false;
  // Made with a key that the servers do not have.
  bool forged = false;

  void Fields(auto& field) {
    field("uid", uid)("gids", gids)("expired", expired)("forged", forged);
  }
};

}  // namespace tovi::fs::test
