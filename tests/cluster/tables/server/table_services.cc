/*
 * Registers everything the table server answers with one registry, by calling the register
 * function of each concern in turn.
 */
#include "tests/cluster/tables/server/table_services.h"

#include "tests/cluster/services/services.h"

namespace tovi::fs::test::server {

void RegisterTables(Registry& registry) {
  RegisterRowReads(registry);
  RegisterRowWrites(registry);
  RegisterTablets(registry);
  RegisterSchemas(registry);
  RegisterTablePeers(registry);
  RegisterImports(registry);
  RegisterTableCommands(registry);
}

}  // namespace tovi::fs::test::server
