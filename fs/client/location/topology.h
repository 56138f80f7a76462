#pragma once

#include <string_view>

namespace tovi::fs {

namespace duda {
class ContainerInfo;
class ContainerRootLookupResponse;
}  // namespace duda

// Puts copies of data in order of their distance from the client. The DUDA places servers, volumes
// and clients in a tree, and names each place by a path such as /site/rack/host. The nearest copies
// are shuffled, to spread the clients over them.
//
// Thread-safe.
class Topology {
 public:
  // When either place is unknown.
  static constexpr int InvalDistance = 1000;

  // The levels of `from` below the deepest one that it shares with `to`.
  static int GetDistance(std::string_view from, std::string_view to);

  static void SortActiveServers(duda::ContainerInfo* cinfo, std::string_view clientTopo);

  // Also drops the mirrors that lag too far behind the newest. Leaves the answer alone unless each
  // mirror comes with its properties.
  static void SortMirrorContainers(duda::ContainerRootLookupResponse* cresp,
                                   std::string_view clientTopo);
};

}  // namespace tovi::fs
