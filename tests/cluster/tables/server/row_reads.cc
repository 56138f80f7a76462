// The table server's gets and scans. Filters are not evaluated.

#include <algorithm>
#include <numeric>

#include "fs/proto/dbserver.pb.h"
#include "tests/cluster/tables/server/table_services.h"

namespace tovi::fs::test::server {
namespace {

constexpr int kMaxRowsPerGet = 100;

using FamilyIndexes = google::protobuf::RepeatedPtrField<FamilyValueIndex>;

bool IsValid(const Table& table, const RowConstraint& constraint) {
  return constraint.maxversions() > 0 && table.HasFamiliesOf(constraint);
}

// Appends a block and an index for each family in which the constraint selects a cell.
void AppendCells(const Row& row, const RowConstraint& constraint, std::string& data,
                 FamilyIndexes& indexes) {
  std::optional<FamilyBlockWriter> block;
  const Row::Cell* previous = nullptr;
  int numVersions = 0;
  for (const Row::Cell& cell : row.Cells()) {
    if (!cell.Satisfies(constraint)) continue;
    if (!previous || previous->family != cell.family) {
      block.emplace(data);
      indexes.Add()->set_id(cell.family);
    }
    numVersions = previous && previous->IsOf(cell.family, cell.column) ? numVersions + 1 : 1;
    previous = &cell;
    if (numVersions > constraint.maxversions()) continue;
    block->Add(cell.column, cell.version, cell.value);
    indexes.rbegin()->set_length(block->Length());
  }
}

// How many of the table's generated rows lie below `key`.
uint64_t GeneratedRowsBelow(const Table& table, std::string_view key) {
  uint64_t low = 0;
  uint64_t high = table.generatedRows;
  while (low < high) {
    const uint64_t middle = std::midpoint(low, high);
    if (GeneratedKey(middle) < key) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

const Row& RowToGet(const Table& table, std::string_view key) {
  if (table.generatedRows == 0) return table.RowAt(key);
  const uint64_t index = GeneratedRowsBelow(table, key);
  const bool isThere = index < table.generatedRows && GeneratedKey(index) == key;
  return isThere ? table.generatedRow : Row::None();
}

// Returns the row's status.
int GetRow(const Target& target, const GetRequest::Row& asked, std::string& data,
           GetResponse::Row& answer) {
  if (!target.tablet.Holds(asked.key())) return ERANGE;
  if (!IsValid(target.table, asked.constraint())) return EINVAL;
  const size_t offset = data.size();
  const Row& row = RowToGet(target.table, asked.key());
  AppendCells(row, asked.constraint(), data, *answer.mutable_values());
  if (answer.values().empty()) return ENOENT;
  answer.set_offset(offset);
  return 0;
}

void Get(const Call& call, const GetRequest& request, GetResponse& reply) {
  const auto [table, tablet] = Target::ForRows(call, request, reply, Access::Read);
  const int numRows = request.keys_size();
  Insist(numRows > 0 && numRows <= kMaxRowsPerGet, "a get asks for no row, or for too many");

  std::string& data = call.replyData.bytes;
  const std::vector<int> scripted = table.TakeScript(GetProc, numRows);
  const int pageSize = call.cluster.tuning.PageSize(numRows);
  for (int i = 0; i < numRows; ++i) {
    GetResponse::Row& answer = *reply.add_rows();
    answer.set_row_status(scripted[i] != 0 ? scripted[i]
                          : i >= pageSize  ? EFBIG
                                          : GetRow({table, tablet}, request.keys(i), data, answer));
  }
  reply.set_respsz(data.size());
  if (call.NeedsWireSecurity(table.inode) && !data.empty()) {
    reply.set_encryptedlength(call.SealReplyData(reply.mutable_getkey()));
  }
}

// Fills the reply to one scan request.
//
// The entries of `rows` go into the reply already encoded, as unknown fields: two allocations for
// each would make the server the slower side of a scan.
class ScanPage {
 public:
  ScanPage(const Call& call, const ScanRequest& request, ScanResponse& reply)
      : request_(request),
        reply_(reply),
        data_(call.replyData.bytes),
        maxRows_(call.cluster.tuning.PageSize(SIZE_MAX)) {}

  // Both take the rows from the request's start key up to `endKey`, as far as they fit.

  void AddStored(const Table::Rows& rows, std::string_view endKey) {
    size_t numRows = 0;
    for (auto next = rows.lower_bound(std::string_view(request_.startkey()));
         next != rows.end() && (endKey.empty() || next->first < endKey); ++next) {
      const auto& [key, row] = *next;
      const size_t before = data_.size();
      if (!Encode(key, row, data_)) continue;
      if (numRows == maxRows_ || (numRows > 0 && data_.size() > request_.bufsz())) {
        data_.resize(before);
        return reply_.set_nextkey(std::string(key));
      }
      entry_.AppendToString(reply_.mutable_unknown_fields());
      ++numRows;
    }
  }

  // They differ only in their keys.
  void AddGenerated(const Table& table, std::string_view endKey) {
    const uint64_t first = GeneratedRowsBelow(table, request_.startkey());
    const uint64_t end = endKey.empty() ? table.generatedRows : GeneratedRowsBelow(table, endKey);
    std::string bytes;
    if (first >= end || !Encode(GeneratedKey(first), table.generatedRow, bytes)) return;

    const size_t fit = std::clamp<size_t>(request_.bufsz() / bytes.size(), 1, maxRows_);
    const uint64_t stop = std::min(end, first + fit);
    const std::string entry = entry_.SerializeAsString();
    std::string& entries = *reply_.mutable_unknown_fields();
    entries.reserve(entry.size() * (stop - first));
    for (uint64_t i = first; i < stop; ++i) {
      data_ += bytes;
      entries += entry;
      // Counts on in the digits that end the key.
      char* digit = &bytes[entry_.rows(0).keylength() - 1];
      for (; *digit == '9'; --digit) *digit = '0';
      ++*digit;
    }
    if (stop < end) reply_.set_nextkey(GeneratedKey(stop));
  }

 private:
  // Appends the row and describes it in `entry_`, unless the constraint selects nothing of it.
  bool Encode(std::string_view key, const Row& row, std::string& out) {
    entry_.Clear();
    ScanRow& described = *entry_.add_rows();
    described.set_keylength(key.size());
    out += key;
    AppendCells(row, request_.constraint(), out, *described.mutable_values());
    if (described.values().empty()) out.resize(out.size() - key.size());
    return !described.values().empty();
  }

  const ScanRequest& request_;
  ScanResponse& reply_;
  std::string& data_;
  const size_t maxRows_;
  // A reply that has nothing but one row.
  ScanResponse entry_;
};

void Scan(const Call& call, const ScanRequest& request, ScanResponse& reply) {
  const auto [table, tablet] = Target::ForRows(call, request, reply, Access::Read);
  Insist(request.bufsz() > 0 && request.has_clientid(), "a scan lacks its buffer size or its id");
  if (!tablet.Holds(request.startkey())) throw Refusal(ERANGE);
  if (!IsValid(table, request.constraint())) throw Refusal(EINVAL);

  const std::string_view asked = request.endkey();
  const std::string_view tabletEnd = tablet.endKey;
  const bool goesOn = !tabletEnd.empty() && (asked.empty() || tabletEnd < asked);
  const std::string_view endKey = goesOn ? tabletEnd : asked;
  // Unless the page fills up first.
  if (goesOn) reply.set_nextkey(std::string(tabletEnd));

  ScanPage page(call, request, reply);
  table.generatedRows > 0 ? page.AddGenerated(table, endKey)
                          : page.AddStored(table.AllRows(), endKey);
  if (call.NeedsWireSecurity(table.inode) && !call.replyData.bytes.empty()) {
    reply.set_encryptedlength(call.SealReplyData(reply.mutable_scankey()));
  }
}

}  // namespace

void RegisterRowReads(Registry& registry) {
  registry.Serve(GetProc, Get);
  registry.Serve(ScanProc, Scan);
}

}  // namespace tovi::fs::test::server
