#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovi::fs {

class SchemaFamily;
class Table;

// The client's copy of one table's column families.
//
// Thread-safe. It hands out copies, and holds no lock while it asks the server.
class SchemaCache {
 public:
  explicit SchemaCache(Table& table) : table_(table) {}

  // Asks the table server, and takes the answer if it is newer. For whoever gets a reply that says
  // `schemaVersionOld`. A failure is traced and leaves the copy as it was, so most callers go on.
  int UpdateSchema();

  // What requests send as their `schemaVersion`; 0 while nothing is loaded.
  uint64_t schemaVersion() const { return schemaVersion_; }

  // From the copy alone.

  // 0 or ENOENT.
  [[nodiscard]] int GetSchemaFamily(uint32_t id, SchemaFamily* family) const;
  // In the server's order.
  std::vector<uint32_t> GetSchemaFamilyIds() const;
  // The encoded ColumnFamilyScanResponse if it is newer than `version`, else no bytes.
  std::string GetSerializedSchemaBytes(uint64_t version) const;

  // These update the copy once if it lacks the family.

  // 0, or ENOENT with an `id` of 0, also for a null name.
  [[nodiscard]] int GetFamilyId(const char* fname, int* id);
  std::optional<std::string> GetFamilyName(int id);

  // Updates the copy and returns it encoded. No bytes if none could ever be loaded.
  std::string GetSerializedSchemaBytes();

  // Back to nothing loaded.
  void Reset();

 private:
  struct Schema;

  // Null while nothing is loaded.
  std::shared_ptr<const Schema> Current() const;
  template <typename Key>
  std::shared_ptr<const SchemaFamily> Find(const Key& key) const;
  template <typename Key>
  std::shared_ptr<const SchemaFamily> FindOrUpdate(const Key& key);

  Table& table_;
  mutable std::mutex mutex_;
  std::shared_ptr<const Schema> schema_;
  // That of `schema_`, for reading without the lock.
  std::atomic<uint64_t> schemaVersion_{0};
};

}  // namespace tovi::fs
