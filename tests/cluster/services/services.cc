/*
 * Fills one registry with the cluster's procedures and control commands by calling the register
 * function of each concern in turn.
 */
#include "tests/cluster/services/services.h"

namespace tovi::fs::test::server {

void RegisterServices(Registry& registry) {
  RegisterDuda(registry);
  RegisterLookups(registry);
  RegisterEntries(registry);
  RegisterVolumes(registry);
  RegisterFileIo(registry);
  RegisterKvStores(registry);
  RegisterSeeding(registry);
  RegisterScripting(registry);
  RegisterTables(registry);
}

}  // namespace tovi::fs::test::server
