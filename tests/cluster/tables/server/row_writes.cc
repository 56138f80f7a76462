// The table server's puts, conditional puts, increments and appends.

#include <endian.h>

#include <algorithm>

#include "fs/proto/dbserver.pb.h"
#include "tests/cluster/tables/server/byte_reader.h"
#include "tests/cluster/tables/server/table_services.h"

namespace tovi::fs::test::server {
namespace {

using FamilyIndexes = google::protobuf::RepeatedPtrField<FamilyValueIndex>;

void CheckChecksum(uint32_t found, uint32_t announced) {
  if (found != announced) throw Violation(EBADE, "the checksum of a row is wrong");
}

// Appends what a row does. The cells of a family may come to no bytes, and then do nothing.
void ReadRow(std::optional<int64_t> deleteUpTo, const FamilyIndexes& families,
             std::string_view blocks, std::vector<Change>& changes) {
  // A row delete becomes a single change. With no families listed, the check at the end then also
  // demands that `blocks` is empty.
  if (deleteUpTo) {
    Insist(families.empty(), "the delete of a row has families");
    changes.push_back({.kind = Change::DeleteRow, .version = *deleteUpTo});
  }
  ByteReader reader(blocks);
  for (const FamilyValueIndex& family : families) {
    Insist(family.has_id() && family.has_length(), "a family lacks its id or its length");
    // An empty family adds no change, so its id does not reach the callers' check of the changes
    // against the table's families.
    if (family.length() > 0) ReadFamilyBlock(family.id(), reader.Bytes(family.length()), changes);
  }
  // The lengths must use up the bytes exactly: families of 10 and 20 bytes need 30, and a 31st is
  // an error.
  Insist(reader.AtEnd(), "a row is longer than its key and its families");
}

// The rows of a put, all read and checked before the first is applied.
class PutRows {
 public:
  // Payloads lie back to back in `data`, in the order of their headers. The keys kept here are
  // views into it, so its bytes must outlive this object.
  PutRows(const PutRequest& request, std::string_view data) {
    rows_.reserve(request.compressedrows_size());
    changes_.reserve(request.compressedrows_size());
    ByteReader reader(data);
    for (const CompressedRow& header : request.compressedrows()) {
      Add(header, reader.Bytes(header.payloadlength()));
    }
    Insist(!rows_.empty(), "a put has no rows");
    Insist(reader.AtEnd(), "a put has more data than its rows take");
  }

  size_t Size() const { return rows_.size(); }
  std::string_view KeyOf(size_t i) const { return rows_[i].key; }
  std::span<const Change> ChangesOf(size_t i) const {
    return std::span(changes_).subspan(rows_[i].firstChange, rows_[i].numChanges);
  }

 private:
  // Holds positions and not a span, because `changes_` can move while it grows with later rows. A
  // row of two changes and then one of a single change get 0 and 2, then 2 and 1.
  struct Entry {
    std::string_view key;
    size_t firstChange;
    size_t numChanges;
  };

  void Add(const CompressedRow& header, std::string_view payload) {
    CheckChecksum(Checksum(payload, 0), header.crc());
    const std::string_view key = Slice(payload, 0, header.compressedkeylength());
    // Equal neighbours pass, so a key may come in several entries, which Put then takes in turn.
    Insist(rows_.empty() || rows_.back().key <= key, "the rows of a put are not in key order");

    std::optional<int64_t> deleteUpTo;
    if (header.isdelete()) deleteUpTo = header.has_timestamp() ? header.timestamp() : kServerTime;
    const size_t first = changes_.size();
    ReadRow(deleteUpTo, header.families(), payload.substr(key.size()), changes_);
    rows_.push_back({key, first, changes_.size() - first});
  }

  std::vector<Entry> rows_;
  std::vector<Change> changes_;
};

void Put(const Call& call, const PutRequest& request, PutResponse& reply) {
  const auto [table, tablet] = Target::ForRows(call, request, reply, Access::Update);
  Insist(request.has_isreplop(), "isReplOp is missing");
  const Key* key = request.has_putkey() ? &request.putkey() : nullptr;
  const PutRows rows(request, call.OpenData(table.inode, key, request.encryptedlength()));

  // Taken after the parsing, so a request with a wrong checksum throws before it uses up a
  // scripted status.
  std::vector<int> statuses = table.TakeScript(PutProc, rows.Size());
  for (size_t i = 0; i < rows.Size(); ++i) {
    int& status = statuses[i];
    // The first failure decides: a scripted status comes before the range, and the range before
    // the families. A refused row does not stop the others, so three rows with only the second
    // outside the tablet and nothing scripted answer 0, ERANGE, 0.
    if (status == 0 && !tablet.Holds(rows.KeyOf(i))) status = ERANGE;
    if (status == 0 && !table.HasFamiliesOf(rows.ChangesOf(i))) status = EINVAL;
    // With `discardRows` set, a row is still checked and answered with 0, but not stored.
    if (status == 0 && !table.discardRows) table.Apply(rows.KeyOf(i), rows.ChangesOf(i));
    table.NoteArrival(call, tablet, rows.KeyOf(i), status);
  }
  table.EndBatch();
  reply.mutable_row_status()->Add(statuses.begin(), statuses.end());
}

// The table of a request about one row.
Table& TableWithRow(const Call& call, const auto& request, auto& reply) {
  const auto [table, tablet] = Target::ForRows(call, request, reply, Access::Update);
  if (!tablet.Holds(request.key())) throw Refusal(ERANGE);
  return table;
}

// A request without a value expects the column not to be there.
void CheckAndPut(const Call& call, const CheckAndPutRequest& request, CheckAndPutResponse& reply) {
  Table& table = TableWithRow(call, request, reply);
  // Key and data arrive apart, but the checksum runs over the two joined, as it does over a put's
  // payload, which starts with its key.
  CheckChecksum(Checksum(request.key() + request.putdata(), 0), request.putcrc());
  std::vector<Change> changes;
  ReadRow(request.putisdelete() ? std::optional(kServerTime) : std::nullopt, request.putfamilies(),
          request.putdata(), changes);
  // Comes before the comparison, so an unknown family is refused even when the condition would not
  // hold.
  if (!table.HasFamily(request.family()) || !table.HasFamiliesOf(changes)) throw Refusal(EINVAL);

  const Row& row = table.RowAt(request.key());
  const Row::Cell* cell = row.Newest(request.family(), request.qualifier(), {});
  // An expected value of no bytes is not the same as none: the first needs a cell that is there
  // and empty, the second needs no cell. A condition that fails is no error, but a reply with
  // `executedput` false.
  const bool holds =
      request.has_value() ? cell && cell->value == std::string_view(request.value()) : !cell;
  if (holds) table.Apply(request.key(), changes);
  reply.set_executedput(holds);
}

// The columns that an increment or an append names, in order, all under one new version.
std::vector<Change> ColumnsToUpdate(const Table& table, const auto& request, size_t numOperands) {
  const Row& row = table.RowAt(request.key());
  std::vector<Change> columns;
  int64_t version = 0;
  for (const Qualifier& named : request.constraint().qualifiers()) {
    for (const std::string& column : named.qualifiers()) {
      columns.push_back({Change::Set, named.family(), column});
      // The highest of the columns' next versions serves them all: with 1000 and 1005, both
      // columns get 1005, above whatever either has.
      version = std::max(version, row.NextVersion(named.family(), column));
    }
  }
  // Columns count across families: two of one family and one of another need three operands.
  // Callers rely on this check when they take `columns.front()`.
  if (columns.empty() || columns.size() != numOperands || !table.HasFamiliesOf(columns)) {
    throw Refusal(EINVAL);
  }
  for (Change& column : columns) column.version = version;
  return columns;
}

// Empty when the column has no value in the request's time range.
std::string OldValue(const Table& table, const auto& request, const Change& column) {
  const Row& row = table.RowAt(request.key());
  const Row::Cell* cell = row.Newest(column.family, column.column, request.constraint());
  // A copy, since the callers go on to change the row. A stored value of no bytes and a missing
  // one look alike here, and Increment counts both as 0.
  return cell ? std::string(cell->value) : std::string();
}

// A counter is eight bytes, the most significant first. Any other value fails its cell.
void Increment(const Call& call, const IncrementRequest& request, IncrementResponse& reply) {
  Table& table = TableWithRow(call, request, reply);
  const std::vector<Change> columns = ColumnsToUpdate(table, request, request.amount_size());
  const std::vector<int> scripted = table.TakeScript(IncrementProc, columns.size());
  reply.set_timestamp(columns.front().version);

  for (size_t i = 0; i < columns.size(); ++i) {
    uint64_t counter = 0;
    const std::string old = OldValue(table, request, columns[i]);
    const bool isCounter = old.empty() || old.size() == sizeof counter;
    IncrementResponse::Cell& cell = *reply.add_cells();
    // A scripted failure wins over EINVAL. A failed cell keeps its place in the reply, and the
    // loop goes on with the next column.
    cell.set_status(scripted[i] != 0 || isCounter ? scripted[i] : EINVAL);
    if (cell.status() != 0) continue;

    if (!old.empty()) counter = be64toh(ByteReader(old).Fixed<uint64_t>());
    // Unsigned, so the sum wraps at 2^64: 5 and an amount of -2 give 3.
    counter += request.amount(i);
    cell.set_newvalue(counter);
    const uint64_t stored = htobe64(counter);
    Change change = columns[i];
    change.value = {reinterpret_cast<const char*>(&stored), sizeof stored};
    table.Apply(request.key(), {&change, 1});
  }
}

void Append(const Call& call, const AppendRequest& request, AppendResponse& reply) {
  Table& table = TableWithRow(call, request, reply);
  const std::vector<Change> columns = ColumnsToUpdate(table, request, request.values_size());
  reply.set_timestamp(columns.front().version);

  for (size_t i = 0; i < columns.size(); ++i) {
    Change change = columns[i];
    // "ab" and "c" give "abc"; without an old value the operand is stored alone.
    const std::string value = OldValue(table, request, change) + request.values(i);
    change.value = value;
    table.Apply(request.key(), {&change, 1});
    if (request.needresults()) reply.add_newvalues(value);
  }
}

}  // namespace

void RegisterRowWrites(Registry& registry) {
  registry.Serve(PutProc, Put);
  registry.Serve(CheckAndPutProc, CheckAndPut);
  registry.Serve(IncrementProc, Increment);
  registry.Serve(AppendProc, Append);
}

}  // namespace tovi::fs::test::server
