// What the table server can do, by concern.

#pragma once

#include <cstdint>
#include <string_view>

#include "tests/cluster/server/registry.h"
#include "tests/cluster/tables/server/table.h"

namespace tovi::fs {
class ColumnFamilyAttr;
}

namespace tovi::fs::test::server {

void RegisterRowReads(Registry& registry);
void RegisterRowWrites(Registry& registry);
void RegisterTablets(Registry& registry);
void RegisterSchemas(Registry& registry);
void RegisterTablePeers(Registry& registry);
void RegisterImports(Registry& registry);
void RegisterTableCommands(Registry& registry);

// What the procedures and the control commands share.

// Returns the family's id. EINVAL without a name, EEXIST, or E2BIG for one too many.
int32_t AddFamily(Table& table, ColumnFamilyAttr family);
// ENOENT when there is none.
void RemoveFamily(Table& table, std::string_view name);
// With everything that a request can ask for.
GetTableSchemaResponse DescribeSchema(const Table& table);

}  // namespace tovi::fs::test::server
