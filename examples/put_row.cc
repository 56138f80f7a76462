// Puts one row into a table of the cluster "default", encoded here, into the column "c" of the
// table's first column family, and waits until it is written, saying what it does. Run it as
//
//   put_row TABLE KEY VALUE
//
// Rows that a host encodes itself take the format that tovi/table.h describes at PutRow.

#include <sys/uio.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "hdfs.h"
#include "tovi/table.h"

namespace {

// Integers of a block are little-endian, as on the hosts that the library runs on.
template <typename Integer>
void Append(std::string& out, Integer value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof(value));
}

// One family's cells: the column `column` with the single value `value`, without a time stamp.
std::string EncodeCells(std::string_view column, std::string_view value) {
  constexpr uint8_t kColumns = 0x84;           // the columns follow, and nothing else
  constexpr uint8_t kLastBinary8 = 0x80 | 16;  // the column's last value: bytes, 8-bit length
  std::string cells;
  Append(cells, kColumns);
  Append(cells, static_cast<uint16_t>(column.size()));
  cells.append(column);
  Append(cells, kLastBinary8);
  Append(cells, std::numeric_limits<int64_t>::max());
  Append(cells, static_cast<uint8_t>(value.size()));
  cells.append(value);
  return cells;
}

// Where a row's callback, on a thread of the library, leaves its result; -1 until then.
void Written(void* arg, int err) { static_cast<std::atomic<int>*>(arg)->store(err); }

int Fail(const char* what, int err) {
  std::fprintf(stderr, "%s failed: %s\n", what, std::strerror(err));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s TABLE KEY VALUE\n", argv[0]);
    return 2;
  }
  const char* path = argv[1];
  const std::string key = argv[2];
  const std::string value = argv[3];
  if (value.size() > std::numeric_limits<uint8_t>::max()) {
    std::fprintf(stderr, "put_row: a value of at most 255 bytes\n");
    return 2;
  }

  auto* client = static_cast<tovi::fs::TovClient*>(hdfsConnect("default", 0));
  if (client == nullptr) return Fail("hdfsConnect", errno);

  int err = 0;
  tovi::fs::InodePlus* table = tovi::fs::OpenTable(client, path, &err);
  if (table == nullptr) return Fail("OpenTable", err);
  tovi::fs::ColumnFamilyScanResponse families;
  if ((err = tovi::fs::ListColumnFamily(client, table, &families)) != 0) {
    return Fail("ListColumnFamily", err);
  }
  if (families.cfattrlist_size() == 0) {
    std::fprintf(stderr, "%s has no column family\n", path);
    return 1;
  }
  const tovi::fs::SchemaFamily& family = families.cfattrlist(0).schfamily();
  std::printf("opened %s, with the family %s\n", path, family.name().c_str());

  // The header and both pieces stay untouched until the callback has run.
  std::string cells = EncodeCells("c", value);
  tovi::fs::CompressedRow header;
  header.set_compressedkeylength(static_cast<uint32_t>(key.size()));
  header.set_keylength(static_cast<uint32_t>(key.size()));
  header.set_payloadlength(static_cast<uint32_t>(key.size() + cells.size()));
  tovi::fs::FamilyValueIndex* index = header.add_families();
  index->set_id(family.id());
  index->set_length(static_cast<uint32_t>(cells.size()));
  iovec pieces[] = {{const_cast<char*>(key.data()), key.size()}, {cells.data(), cells.size()}};

  constexpr uint64_t kStream = 1;
  std::atomic<int> written = -1;
  err = tovi::fs::PutRow(client, table, kStream, &header, pieces, 2, false, Written, &written);
  if (err != 0) return Fail("PutRow", err);
  if ((err = tovi::fs::Flush(client, table, kStream)) != 0) return Fail("Flush", err);
  if (written.load() != 0) return Fail("the row's write", written.load());
  std::printf("put %s = %s into %s:c, and it is written\n", key.c_str(), value.c_str(),
              family.name().c_str());
  hdfsDisconnect(client);
  return 0;
}
