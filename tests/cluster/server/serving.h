#pragma once

#include "tests/cluster/server/registry.h"

namespace tovi::fs::test::server {

// Makes this process the server `node`, and returns once it listens. From then on the RPC thread
// does all the work: it records each call, lets a fault strike, runs the handler and replies.
void StartServing(Cluster& cluster, const Registry& registry, Node node);

}  // namespace tovi::fs::test::server
