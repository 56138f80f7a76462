#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tests/cluster/control/record.h"
#include "tests/cluster/fault_script.h"
#include "tests/cluster/types.h"

namespace tovi::fs::test {

// A recorded call with its request parsed.
template <typename Message>
struct Arrived : ArrivedCall {
  Message request;
};

// Looks into a running test cluster and tells it what to do, without going through the client.
//
// An entry is named by a path from the cluster's root ("/a/b"), by a path within a volume
// ("name:/a/b"), or by its FID ("2049.33.5"). Paths cross volume links but not symbolic ones.
//
// Thread-safe. An operation has taken effect when it returns, and throws std::runtime_error when
// the cluster refuses it.
class ClusterControl {
 public:
  // For the cluster that TOVI_HOME leads to, as in a child process; without a name, the first.
  static ClusterControl Attach(std::string name = {});

  const std::string& Name() const { return name_; }
  const std::string& Home() const { return home_; }

  // Servers.

  NodeAddress AddressOf(Node node) const;
  // Packed, as a new client takes them. A client shuffles the DUDAs after its first lookup.
  std::vector<uint64_t> DudaAddresses() const;
  // The process dies and its port refuses connections. The DUDA goes on listing a file server until
  // a client reports it; the next holder then becomes master. A report of a running server, or of
  // the last holder, is answered with EAGAIN.
  void Stop(Node node) const;
  // On the same port, with the same store. It comes back as the last holder where it was reported.
  void Restart(Node node) const;
  // Servers have no topology at first, so clients keep the DUDA's order.
  void SetTopology(Node node, std::string_view path) const;
  void Tune(const ClusterTuning& tuning) const;
  // Replaces this cluster's ticket in the ticket file. A process reads that file once.
  void IssueTicket(const TicketSetup& setup) const;

  // Containers.

  // The master first, then in the order in which the DUDA lists them.
  std::vector<Node> HoldersOf(uint32_t cid) const;
  void Place(uint32_t cid, const std::vector<Node>& holders) const;

  // What arrived, oldest first. A call is recorded on arrival, before any fault strikes it.

  std::vector<ArrivedCall> Calls(Procedure procedure = {}) const;
  size_t Count(Procedure procedure = {}, std::optional<Node> node = {}) const;
  void ForgetCalls() const;

  //   auto creates = cluster.Requests<CreateRequest>(CreateProc);
  //   EXPECT_EQ(creates.at(0).request.name(), "f");
  template <typename Message>
  std::vector<Arrived<Message>> Requests(Procedure procedure) const {
    std::vector<Arrived<Message>> requests;
    for (ArrivedCall& call : Calls(procedure)) {
      Arrived<Message>& typed = requests.emplace_back(Arrived<Message>{std::move(call), {}});
      if (!typed.request.ParsePartialFromString(typed.body)) {
        throw std::runtime_error("a recorded request is no " + typed.request.GetTypeName());
      }
    }
    return requests;
  }

  // Requests that no correct client sends: without credentials, with wrong checksums or lengths,
  // across a chunk's end, in plain text where wire security is asked for. They are refused, and any
  // that a test has not taken fail it when the cluster ends.
  std::vector<std::string> TakeViolations() const;

  // Faults.

  FaultScript On(Procedure procedure) const { return {*this, procedure}; }
  // Ends every stall, and lets the calls that are held go on.
  void Release() const;
  // Release, and the end of every other fault too.
  void ClearFaults() const;

  // Seeding. Missing parents are made, nobody's permissions are checked, and mirrors are writable.

  // An existing directory gets the attributes that are given, so "/" sets the defaults for all.
  FidMsg MakeDir(std::string_view path, const EntrySetup& setup = {}) const;
  // Replaces an existing file with one of a new FID.
  FidMsg MakeFile(std::string_view path, std::string_view contents = {},
                  const EntrySetup& setup = {}) const;
  // Writes into an existing file. Chunks that nothing was written to stay holes.
  void WriteAt(std::string_view path, uint64_t offset, std::string_view bytes) const;
  FidMsg MakeSymlink(std::string_view path, std::string_view target) const;
  // The volume need not exist.
  FidMsg MakeVolumeLink(std::string_view path, std::string_view volume,
                        VolLinkAttributeType type = VolLinkAttrTypeDefault,
                        bool hidden = false) const;
  // With all below it, whose FIDs become stale. A volume link is removed, not crossed.
  void Remove(std::string_view path) const;
  // Gives a chunk a new FID in the next container; the old one becomes stale.
  FidMsg MoveChunk(std::string_view path, uint64_t index) const;

  VolumeState MakeVolume(std::string_view name, const VolumeSetup& setup = {}) const;
  void AddSnapshot(std::string_view volume, const SnapshotState& snapshot) const;

  // A scan includes both its start key and its end key.
  FidMsg MakeKvStore(std::string_view path, FSKeyType keyType) const;
  void PutKv(std::string_view path, std::string_view key, std::string_view value) const;
  void PutKv(std::string_view path, uint64_t key, std::string_view value) const;

  // Inspection.

  bool Exists(std::string_view path) const;
  FidMsg FidOf(std::string_view path) const;
  AttrMsg AttrOf(std::string_view path) const;
  // Sorted, without "." and "..".
  std::vector<std::string> List(std::string_view path) const;
  // The contents of a file or the text of a symbolic link.
  std::string Read(std::string_view path, uint64_t offset = 0, uint64_t bytes = UINT64_MAX) const;
  // By chunk index; holes are missing.
  std::map<uint64_t, FidMsg> ChunksOf(std::string_view path) const;
  std::vector<BlockState> BlocksOf(std::string_view path) const;
  VolumeState VolumeNamed(std::string_view name) const;
  std::vector<SnapshotState> SnapshotsOf(std::string_view volume) const;

  // Sends any control command. Everything above is built on this.
  std::vector<Record> Command(std::string_view name, const Record& arguments = {}) const;

 protected:
  ClusterControl(std::string home, std::string name);

  std::string home_;
  std::string name_;
};

// "2049.33.5", which names the entry wherever a path does.
std::string FidText(const FidMsg& fid);

}  // namespace tovi::fs::test
