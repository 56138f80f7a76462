// The table server's procedures for attributes and column families. Access control expressions are
// kept, but not evaluated.

#include <algorithm>

#include "fs/proto/dbschema.pb.h"
#include "fs/proto/dbserver.pb.h"
#include "tests/cluster/tables/server/table_services.h"

namespace tovi::fs::test::server {
namespace {

// Counted over the families that the table has at the time: a 64th is accepted, a 65th gets E2BIG,
// and a removed one makes room.
constexpr int kMaxFamilies = 64;

using Families = google::protobuf::RepeatedPtrField<ColumnFamilyAttr>;

// The iterator points into `families` and holds until that list changes. It is end() for an
// unknown name.
Families::iterator Find(Families& families, std::string_view name) {
  return std::find_if(families.begin(), families.end(), [name](const ColumnFamilyAttr& family) {
    return family.schfamily().name() == name;
  });
}

// A request has the family twice, for older servers and for newer ones.
const ColumnFamilyAttr& FamilyIn(const auto& request) {
  // Compares the encoded bytes of the family part alone. From here on only `cfattr` is used, with
  // the expressions and column attributes it carries.
  Insist(
      request.schfamily().SerializeAsString() == request.cfattr().schfamily().SerializeAsString(),
      "a request's two copies of the family differ");
  return request.cfattr();
}

void DropAces(Families& families) {
  for (ColumnFamilyAttr& family : families) {
    family.clear_aces();
    family.clear_columnattr();
  }
}

void GetSchema(const Call& call, const GetTableSchemaRequest& request,
               GetTableSchemaResponse& reply) {
  // The reply starts complete, and each flag that is off then takes its part away. Without
  // `wantcfs`, the list is already empty when DropAces gets it.
  reply.MergeFrom(DescribeSchema(Table::In(call.InodeFor(request.table(), Access::Read))));
  if (!request.wantcfs()) {
    reply.clear_sflist();
    reply.clear_cfattrlist();
  }
  if (!request.wantaces()) {
    reply.clear_tableaces();
    DropAces(*reply.mutable_cfattrlist());
  }
  if (!request.wantattr()) reply.clear_attr();
  if (!request.wantreplicas()) reply.clear_replicas();
  if (!request.wantupstreams()) reply.clear_upstreams();
}

// Attributes that the request lacks stay; its expressions replace all.
void ModifyAttributes(const Call& call, const AttrModifyRequest& request,
                      AttrModifyResponse& reply) {
  Table& table = Table::In(call.InodeFor(request.table(), Access::Update));
  GetTableSchemaResponse schema = table.Schema();
  schema.mutable_attr()->MergeFrom(request.attr());
  // Assigned and not merged, since a merge would add to repeated fields instead of replacing them.
  if (request.has_tableaces()) *schema.mutable_tableaces() = request.tableaces();
  table.SetSchema(std::move(schema));
  reply.set_vn(table.Version());
}

void CreateFamily(const Call& call, const ColumnFamilyCreateRequest& request,
                  ColumnFamilyCreateResponse&) {
  AddFamily(Table::In(call.InodeFor(request.table(), Access::Update)), FamilyIn(request));
}

// What the request lacks stays. A name in it renames the family.
void ModifyFamily(const Call& call, const ColumnFamilyModifyRequest& request,
                  ColumnFamilyModifyResponse&) {
  Table& table = Table::In(call.InodeFor(request.table(), Access::Update));
  ColumnFamilyAttr changes = FamilyIn(request);
  // A copy to edit: the table changes only with SetSchema at the end, so a refusal thrown on the
  // way leaves it as it was.
  GetTableSchemaResponse schema = table.Schema();
  Families& families = *schema.mutable_cfattrlist();
  const auto family = Find(families, request.cfname());
  if (family == families.end()) throw Refusal(ENOENT);
  if (changes.schfamily().has_name()) {
    if (changes.schfamily().name().empty()) throw Refusal(EINVAL);
    // The family itself may turn up as its own namesake: renaming "a" to "a" passes, while
    // renaming it to "b" where "b" exists gives EEXIST.
    const auto namesake = Find(families, changes.schfamily().name());
    if (namesake != families.end() && namesake != family) throw Refusal(EEXIST);
  }

  // Without an id in the changes, the merge keeps the family's own. Cells refer to their family by
  // id, so a rename leaves them attached.
  changes.mutable_schfamily()->clear_id();
  // A merge appends to repeated fields, so the old entries go first. An empty list in the request
  // keeps them, which means that this call cannot remove the last one.
  if (!changes.aces().empty()) family->clear_aces();
  if (!changes.columnattr().empty()) family->clear_columnattr();
  family->MergeFrom(changes);
  table.SetSchema(std::move(schema));
}

void DeleteFamily(const Call& call, const ColumnFamilyDeleteRequest& request,
                  ColumnFamilyDeleteResponse&) {
  RemoveFamily(Table::In(call.InodeFor(request.table(), Access::Update)), request.cfname());
}

void ListFamilies(const Call& call, const ColumnFamilyScanRequest& request,
                  ColumnFamilyScanResponse& reply) {
  const GetTableSchemaResponse schema =
      DescribeSchema(Table::In(call.InodeFor(request.table(), Access::Read)));
  reply.set_version(schema.version());
  *reply.mutable_sflist() = schema.sflist();
  *reply.mutable_cfattrlist() = schema.cfattrlist();
  if (!request.wantaces()) DropAces(*reply.mutable_cfattrlist());
}

}  // namespace

int32_t AddFamily(Table& table, ColumnFamilyAttr family) {
  GetTableSchemaResponse schema = table.Schema();
  Families& families = *schema.mutable_cfattrlist();
  if (family.schfamily().name().empty()) throw Refusal(EINVAL);
  if (Find(families, family.schfamily().name()) != families.end()) throw Refusal(EEXIST);
  if (families.size() == kMaxFamilies) throw Refusal(E2BIG);

  // Overwrites any id that the caller filled in. The checks come first, so a refused family uses
  // up no id. RemoveFamily does not lower the counter: after ids 1 to 3, dropping 3 and adding it
  // again gives 4, so a cell that still carries 3 does not fall to the new family.
  family.mutable_schfamily()->set_id(++table.lastFamilyId);
  families.Add(std::move(family));
  table.SetSchema(std::move(schema));
  return table.lastFamilyId;
}

void RemoveFamily(Table& table, std::string_view name) {
  GetTableSchemaResponse schema = table.Schema();
  Families& families = *schema.mutable_cfattrlist();
  const auto family = Find(families, name);
  if (family == families.end()) throw Refusal(ENOENT);
  families.erase(family);
  table.SetSchema(std::move(schema));
}

GetTableSchemaResponse DescribeSchema(const Table& table) {
  GetTableSchemaResponse schema = table.Schema();
  // Derived here from `cfattrlist`, so the functions that add, change or remove a family need to
  // edit only that list.
  for (const ColumnFamilyAttr& family : schema.cfattrlist()) {
    *schema.add_sflist() = family.schfamily();
  }
  // Taken from the inode on each call, so the description follows it without a new SetSchema.
  schema.set_mode(table.inode.mode);
  schema.set_uid(table.inode.uid);
  schema.set_gid(table.inode.gid);
  schema.set_wiresecurityenabled(table.inode.heritage.wireSecurity);
  return schema;
}

void RegisterSchemas(Registry& registry) {
  registry.Serve(GetTableSchemaProc, GetSchema);
  registry.Serve(AttrModifyProc, ModifyAttributes);
  registry.Serve(ColumnFamilyCreateProc, CreateFamily);
  registry.Serve(ColumnFamilyModifyProc, ModifyFamily);
  registry.Serve(ColumnFamilyDeleteProc, DeleteFamily);
  registry.Serve(ColumnFamilyScanProc, ListFamilies);
}

}  // namespace tovi::fs::test::server
