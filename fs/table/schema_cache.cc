#include "fs/table/schema_cache.h"

#include <cerrno>
#include <string_view>
#include <unordered_map>

#include "fs/common/trace/trace.h"
#include "fs/proto/dbschema.pb.h"
#include "fs/table/dbclient.h"
#include "fs/table/table.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(Client, FS_CLIENT_FILECLIENT_CC_DBCLIENT_CC);

}  // namespace

// One version of the schema, never changed once made.
struct SchemaCache::Schema {
  uint64_t version = 0;
  std::string serialized;
  // In the server's order.
  std::vector<std::shared_ptr<const SchemaFamily>> families;
  // Of two families with one name or id, the later wins.
  std::unordered_map<std::string_view, std::shared_ptr<const SchemaFamily>> byName;
  std::unordered_map<uint32_t, std::shared_ptr<const SchemaFamily>> byId;

  const std::shared_ptr<const SchemaFamily>* Lookup(std::string_view name) const {
    const auto found = byName.find(name);
    return found != byName.end() ? &found->second : nullptr;
  }
  const std::shared_ptr<const SchemaFamily>* Lookup(uint32_t id) const {
    const auto found = byId.find(id);
    return found != byId.end() ? &found->second : nullptr;
  }
};

int SchemaCache::UpdateSchema() {
  ColumnFamilyScanResponse reply;
  int err = table_.client().ListColumnFamily(table_.fid(), /*wantAces=*/false, &reply);
  if (err == 0) err = reply.status();
  if (err != 0) {
    TRACE(Err,
          "Failed to get recent schema for table %s, fid = %llu.%llu.%llu, schemaVersion = %lld, "
          "error = %lld",
          table_.Name(), table_.fid(), schemaVersion(), err);
    return err;
  }
  TRACE(Debug, "UpdateSchema: table %s, schema version from rpc = %llu, on inode = %llu",
        table_.Name(), reply.version(), schemaVersion());
  if (std::shared_ptr<const Schema> current = Current();
      current && current->version >= reply.version()) {
    return 0;
  }

  auto schema = std::make_shared<Schema>();
  schema->version = reply.version();
  schema->serialized = reply.SerializeAsString();
  TRACE(Debug, "UpdateSchema: table %s, numCfs = %lld", table_.Name(), reply.cfattrlist_size());
  for (const ColumnFamilyAttr& attr : reply.cfattrlist()) {
    auto family = std::make_shared<const SchemaFamily>(attr.schfamily());
    TRACE(Debug, "UpdateSchema: Table %s, adding cf = %s and id = %lld", table_.Name(),
          family->name(), family->id());
    schema->byName.insert_or_assign(family->name(), family);
    schema->byId.insert_or_assign(static_cast<uint32_t>(family->id()), family);
    schema->families.push_back(std::move(family));
  }

  const std::lock_guard lock(mutex_);
  // Of two threads that refresh at once, the one with the newer answer wins.
  if (schema_ && schema_->version >= schema->version) return 0;
  schema_ = std::move(schema);
  schemaVersion_ = schema_->version;
  return 0;
}

std::shared_ptr<const SchemaCache::Schema> SchemaCache::Current() const {
  const std::lock_guard lock(mutex_);
  return schema_;
}

template <typename Key>
std::shared_ptr<const SchemaFamily> SchemaCache::Find(const Key& key) const {
  const std::shared_ptr<const Schema> schema = Current();
  if (!schema) return nullptr;
  const std::shared_ptr<const SchemaFamily>* family = schema->Lookup(key);
  return family != nullptr ? *family : nullptr;
}

template <typename Key>
std::shared_ptr<const SchemaFamily> SchemaCache::FindOrUpdate(const Key& key) {
  if (std::shared_ptr<const SchemaFamily> family = Find(key)) return family;
  (void)UpdateSchema();
  return Find(key);
}

int SchemaCache::GetSchemaFamily(uint32_t id, SchemaFamily* family) const {
  const std::shared_ptr<const SchemaFamily> found = Find(id);
  if (!found) return ENOENT;
  *family = *found;
  return 0;
}

std::vector<uint32_t> SchemaCache::GetSchemaFamilyIds() const {
  std::vector<uint32_t> ids;
  if (const std::shared_ptr<const Schema> schema = Current()) {
    for (const auto& family : schema->families) ids.push_back(family->id());
  }
  return ids;
}

std::string SchemaCache::GetSerializedSchemaBytes(uint64_t version) const {
  if (schemaVersion_ <= version) return {};
  const std::shared_ptr<const Schema> schema = Current();
  return schema && schema->version > version ? schema->serialized : std::string();
}

int SchemaCache::GetFamilyId(const char* fname, int* id) {
  *id = 0;
  if (fname == nullptr) return ENOENT;
  const std::shared_ptr<const SchemaFamily> family = FindOrUpdate(std::string_view(fname));
  if (!family) return ENOENT;
  *id = family->id();
  return 0;
}

std::optional<std::string> SchemaCache::GetFamilyName(int id) {
  const std::shared_ptr<const SchemaFamily> family = FindOrUpdate(static_cast<uint32_t>(id));
  if (!family) return std::nullopt;
  return family->name();
}

std::string SchemaCache::GetSerializedSchemaBytes() {
  (void)UpdateSchema();
  const std::shared_ptr<const Schema> schema = Current();
  return schema ? schema->serialized : std::string();
}

void SchemaCache::Reset() {
  const std::lock_guard lock(mutex_);
  schema_.reset();
  schemaVersion_ = 0;
}

}  // namespace tovi::fs
