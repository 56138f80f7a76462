/*
 * Orders the servers or mirrors in a DUDA's answer by their distance from the client. Both sorts
 * build a list of Copy, each a distance with an index into the answer, let SortAndShuffle order
 * it, and have Rearrange move the records to match. The lists in the answer are changed in place.
 */
#include "fs/client/location/topology.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "fs/client/location/shuffle_random.h"
#include "fs/proto/common.pb.h"
#include "fs/proto/duda.pb.h"

namespace tovi::fs {
namespace {

// One more than an unknown place, so that mirrors that are too old sort behind all others.
constexpr int kTooOld = Topology::InvalDistance + 1;
constexpr int64_t kMillisPerSecond = 1000;

struct Copy {
  int distance;
  // In the DUDA's list.
  int index;
};

// Needs at least one copy. Equals may change places: distances 2, 2, 1 at indexes 0, 1, 2 come out
// as indexes 2, 1, 0. Only the copies that tie for nearest are then shuffled, and none if even the
// nearest place is unknown.
void SortAndShuffle(std::vector<Copy>& copies) {
  // An exchange sort: the lists are short, and it settles which of two equals comes first.
  for (auto first = copies.begin(); first != copies.end(); ++first) {
    for (auto later = first + 1; later != copies.end(); ++later) {
      if (later->distance < first->distance) std::iter_swap(first, later);
    }
  }

  const int nearest = copies.front().distance;
  if (nearest >= Topology::InvalDistance) return;
  const auto tied = static_cast<uint32_t>(std::ranges::count(copies, nearest, &Copy::distance));
  ShuffleRandom random;
  for (uint32_t i = tied; i-- > 0;) std::swap(copies[i], copies[random.Below(tied)]);
}

template <typename Record>
void Rearrange(const std::vector<Copy>& order, google::protobuf::RepeatedPtrField<Record>* list) {
  google::protobuf::RepeatedPtrField<Record> result;
  // Swap moves the record out of the old list, so an index may occur only once in the order. A
  // record whose index is missing from it is dropped.
  for (const Copy& copy : order) result.Add()->Swap(list->Mutable(copy.index));
  list->Swap(&result);
}

// When the snapshot that the mirror holds was taken; 0 if unknown.
int64_t SnapshotMillis(const duda::VolumeProperties& mirror) {
  return static_cast<int64_t>(mirror.mirrorinfo().datasrcsnapcreatetimemillis());
}

}  // namespace

int Topology::GetDistance(std::string_view from, std::string_view to) {
  if (!from.starts_with('/') || !to.starts_with('/')) return InvalDistance;

  const size_t common = std::ranges::mismatch(from, to).in1 - from.begin();
  const auto endsLevel = [common](std::string_view path) {
    return common == path.size() || path[common] == '/';
  };
  // The shared part must end at a whole level in both paths. /rack1 and /rack10 agree for 6
  // characters, but the second goes on with 0, so the cut goes back to the slash at 0 and the
  // distance is 1. Both paths start with a slash, so common is at least 1 and common - 1 cannot
  // wrap.
  const size_t shared = endsLevel(from) && endsLevel(to) ? common : from.rfind('/', common - 1);
  return static_cast<int>(std::ranges::count(from.substr(shared), '/'));
}

void Topology::SortActiveServers(duda::ContainerInfo* cinfo, std::string_view clientTopo) {
  if (cinfo->aservers_size() < 2) return;

  std::vector<Copy> copies;
  for (int i = 0; i < cinfo->aservers_size(); ++i) {
    copies.push_back({GetDistance(clientTopo, cinfo->aservers(i).topology()), i});
  }
  SortAndShuffle(copies);
  Rearrange(copies, cinfo->mutable_aservers());
}

void Topology::SortMirrorContainers(duda::ContainerRootLookupResponse* cresp,
                                    std::string_view clientTopo) {
  const auto& mirrors = cresp->mirrorvolprops();
  // One index is used for both lists below, so they must be equally long.
  if (mirrors.size() < 2 || mirrors.size() != cresp->mirrorcontainers_size()) return;

  int64_t newest = 0;
  for (const auto& mirror : mirrors) newest = std::max(newest, SnapshotMillis(mirror));
  const auto tolerance = static_cast<int64_t>(ToviClusterDefaults().mirrortimeskewtolerancesec());
  // With the newest at 1000000 ms and a tolerance of 60 s, mirrors from before 940000 ms are too
  // old. If no time is known, newest is 0 and a tolerance of 0 or more keeps them all.
  const int64_t oldestUsable = newest - tolerance * kMillisPerSecond;

  std::vector<Copy> copies;
  for (int i = 0; i < mirrors.size(); ++i) {
    const int distance = GetDistance(clientTopo, mirrors[i].topology().topologyrestricted());
    copies.push_back({SnapshotMillis(mirrors[i]) < oldestUsable ? kTooOld : distance, i});
  }
  SortAndShuffle(copies);
  std::erase_if(copies, [](const Copy& copy) { return copy.distance == kTooOld; });
  Rearrange(copies, cresp->mutable_mirrorcontainers());
  Rearrange(copies, cresp->mutable_mirrorvolprops());
}

}  // namespace tovi::fs
