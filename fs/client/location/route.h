#pragma once

namespace tovi::fs {

// Which of a container's servers a request goes to.
enum class Route {
  // For reads: a server on this host if there is one, else the nearest.
  kReplica,
  // For updates.
  kMaster,
  // The master; but a snapshot or mirror, which nobody writes to, may be served by a replica once
  // its master proves missing or fails. Tables are read this way.
  kMasterOrCopy,
};

}  // namespace tovi::fs
