#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tovi::fs {

struct VolumeKey {
  std::string volname;
  // Absent for the writeable volume. For a mirror, the cluster that it copies, or empty for any.
  std::optional<std::string> srcClusterName;

  auto operator<=>(const VolumeKey&) const = default;
};

// The root containers of volumes, and which of them are being looked up.
//
// Thread-safe. At most one thread at a time holds the claim to look a volume up; it ends the claim
// with Fill or Abandon, and the others who need the answer wait until then.
class VolumeTable {
 public:
  explicit VolumeTable(bool dontCache) : dontCache_(dontCache) {}

  // Gives the root container, or else the claim.
  [[nodiscard]] std::optional<uint32_t> FindOrClaim(const VolumeKey& key);
  void Fill(const VolumeKey& key, uint32_t cid);
  void Abandon(const VolumeKey& key);

  // Both leave lookups in flight alone.
  void RemoveByName(std::string_view volname);
  void RemoveByRoot(uint32_t cid);

 private:
  struct Entry {
    // Absent while claimed.
    std::optional<uint32_t> cid;
    int64_t addedTime = 0;
  };

  const bool dontCache_;
  std::mutex mutex_;
  std::condition_variable claimEnded_;
  std::map<VolumeKey, Entry> entries_;
};

}  // namespace tovi::fs
