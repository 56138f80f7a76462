#pragma once

#include <array>
#include <bitset>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "fs/rpc/intrusive_list.h"

namespace tovi::fs {

class FidMsg;
class Inode;
struct SecondaryFid;

// Knows the FIDs of the chunks of a client's files, in groups of four, and asks the file's server
// when it does not. A FID whose container is 0 stands for a hole.
//
// Thread-safe. Concurrent misses on one group share one request, and no lock is held while it is on
// the wire.
class Fidmap {
 public:
  static constexpr size_t MaxFids = 4;
  // With more groups than this, the least recently used gives way to a new one.
  static constexpr size_t FidLruSz = 4096;

  // The FID that holds a byte of the file. With `isUpdate` it is never a hole: the server allocates
  // the chunk. A stream passes its `sfid`. Returns 0 or the error of the call.
  [[nodiscard]] int GetFidForOffset(const Inode& inode, uint64_t offset, bool isUpdate, FidMsg* fid,
                                    SecondaryFid* sfid = nullptr);

  // Forgets the FID of one chunk, which has proved stale.
  void ClearEntryForOffset(const Inode& inode, uint64_t offset);
  // Forgets those of all the chunks of a file, which has been truncated.
  void ClearAllEntriesForFid(const FidMsg& primaryFid);

 private:
  struct Fid {
    Fid() = default;
    explicit Fid(const FidMsg& fid);
    bool operator==(const Fid&) const = default;

    uint32_t cid = 0;
    uint32_t cinum = 0;
    uint32_t uniq = 0;
  };

  struct GroupId {
    bool operator==(const GroupId&) const = default;

    Fid pfid;
    uint64_t index = 0;
  };
  struct ComputeHash {
    size_t operator()(const GroupId& id) const;
  };

  using Slots = std::bitset<MaxFids>;

  // What a server has said about some of a group's chunks.
  struct Answer {
    std::array<Fid, MaxFids> fids;
    Slots given;
  };

  struct FidEntry {
    void Forget(Slots slots);

    GroupId id;
    std::array<Fid, MaxFids> fids;
    Slots valid;
    // A request for the group is under way. The entry is on the LRU list exactly while none is.
    bool filling = false;
    // Forgotten since that request went out, so that its answer may be out of date.
    Slots forgotten;
    ListLink<FidEntry> lruLink;
  };

  [[nodiscard]] int Lookup(const Inode& inode, uint64_t offset, uint64_t chunk, bool isUpdate,
                           Fid* fid);
  [[nodiscard]] static int Ask(const Inode& inode, uint64_t offset, uint64_t chunk, bool isUpdate,
                               Answer* answer);

  // These need the lock.
  FidEntry& Entry(const GroupId& id);
  void Publish(FidEntry& entry, const Answer& answer, bool isUpdate);

  std::mutex mutex_;
  std::condition_variable fillEnded_;
  std::unordered_map<GroupId, FidEntry, ComputeHash> entries_;
  IntrusiveList<FidEntry, &FidEntry::lruLink> lru_;
};

}  // namespace tovi::fs
