#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "fs/client/location/container_location.h"
#include "fs/client/location/route.h"

namespace tovi::fs {

// The locations of the containers used most recently, and which of them are being looked up.
//
// Thread-safe. At most one thread at a time holds the claim to look a container up; it ends the
// claim with Fill or Abandon, and the others who need the answer wait until then.
class ContainerTable {
 public:
  static constexpr size_t NumCacheEntries = 2048;

  enum class Outcome {
    kFound,
    kClaimed,
    // Every entry is pinned.
    kNoRoom,
  };

  // Gives a location that can serve `route`, or else the claim.
  [[nodiscard]] Outcome FindOrClaim(uint32_t cid, Route route, ContainerLocation* location);

  // `location` must have a replica.
  void Fill(uint32_t cid, const ContainerLocation& location);
  void Abandon(uint32_t cid);
  // As Fill, for a thread without the claim. Without a `srcCluster` the container keeps the one it
  // had. Does nothing if every entry is pinned.
  void Store(uint32_t cid, const ContainerLocation& location,
             std::optional<std::string_view> srcCluster);

  // These neither wait nor count as a use.
  std::optional<ContainerLocation> Peek(uint32_t cid);
  // The cluster whose data this container mirrors, if a volume lookup has said so.
  std::optional<std::string> SourceCluster(uint32_t cid);
  void SetPinned(uint32_t cid, bool pinned);

  // Both pass over a pinned container, for which Remove returns false.
  bool Remove(uint32_t cid);
  // Removes the container too when no replica is left, or when the master has failed an update.
  void RemoveServer(uint32_t cid, RpcBinding* server, bool isUpdate);

 private:
  // Valid, claimed or both: a location without a master goes on serving reads while a writer asks
  // for a better one.
  struct Entry {
    bool Expired() const;
    void Set(const ContainerLocation& newLocation, std::optional<std::string_view> newSrcCluster);

    uint32_t cid = 0;
    bool valid = false;
    bool claimed = false;
    bool noDelete = false;
    int64_t addedTime = 0;
    ContainerLocation location;
    std::optional<std::string> srcCluster;
  };

  // All with the mutex held.
  Entry* FindOrAdd(std::unique_lock<std::mutex>& lock, uint32_t cid);
  Entry* Lookup(uint32_t cid);
  bool EvictOldest();
  void Invalidate(Entry& entry);

  std::mutex mutex_;
  std::condition_variable claimEnded_;
  // The least recently used first.
  std::list<Entry> entries_;
  std::unordered_map<uint32_t, std::list<Entry>::iterator> byCid_;
};

}  // namespace tovi::fs
