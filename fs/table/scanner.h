#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "fs/common/string_ref.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/table/tabletentry.h"

namespace tovi::fs {

class Table;

// One row of a scan. It points into the scanner's buffers.
struct ScannedRow {
  StringRef Key() const { return {data, keyLength}; }

  // The key, then each family's block of the row and column format.
  const char* data = nullptr;
  size_t keyLength = 0;
  // Of all the blocks.
  size_t rowLength = 0;
  // The id and the length of each.
  std::span<const int> fIds;
  std::span<const int> fLengths;
};

// Memory for the data of one reply after another.
class ScanBuffer {
 public:
  size_t size() const { return size_; }
  const char* data() const { return bytes_.get(); }

  // Room for `size` bytes, in place of what was there. It grows to just that size if need be.
  std::span<char> Reserve(size_t size);

 private:
  std::unique_ptr<char[]> bytes_;
  size_t size_ = 0;
};

// Reads a range of a table's rows in key order, a batch at a time and from tablet to tablet.
//
// Its errors are negative. -EFBIG says that the next row is too large for a reply, and may be tried
// again. -EOPNOTSUPP for a table that is being bulk loaded, and -EINVAL for all else, end the scan.
//
// Used by one thread at a time. The table must stay open for Init and Next.
class Scanner {
 public:
  // Before Init.
  void SetFilter(const FilterMsg& filter) { filter_ = filter; }

  // Starts on the keys [startKey, stopKey) and fetches the first batch. An empty `stopKey` is no
  // bound, and one that equals `startKey` asks for just that row. With `shouldFlush`, the table's
  // buffered puts are written before each fetch. The whole scan is made as the calling user.
  [[nodiscard]] int Init(Table& table, StringRef startKey, StringRef stopKey,
                         const RowConstraint& constraint, bool shouldFlush);

  // Fills the first `*retRows` of `rows`, which stay valid until the next call of any kind. It
  // fetches at most once, so they may be fewer than would fit; none means that the scan is over.
  // An error comes with no rows, after all those that were fetched before it.
  [[nodiscard]] int Next(std::span<ScannedRow> rows, size_t* retRows);

  // Frees the batch before the current one, once the caller is done with the rows that it has.
  void ClearOldBuffer() { oldBatch_ = {}; }
  // Ends the scan and frees its buffers, as the destructor does.
  void Close();

 private:
  // The memory that the rows of one reply point into.
  struct Batch {
    ScanBuffer buffer;
    std::vector<int> fIds;
    std::vector<int> fLengths;
  };

  size_t TakeRows(std::span<ScannedRow> rows);
  [[nodiscard]] int FetchData(bool saveBuffer);
  void PrepareFetch(bool saveBuffer);
  // These return nothing when the server is to be asked again.
  std::optional<int> FetchOnce(bool* schemaChanged);
  std::optional<int> OnReply(StringRef data);
  std::optional<int> OnFailure(int err);
  int FailUnexpectedly(int err);
  void BuildBatch(StringRef data);

  Table* table_ = nullptr;
  bool shouldFlush_ = false;
  FilterMsg filter_;

  ScanRequest scanReq_;
  ScanResponse scanResp_;
  TabletEntry tablet_;
  size_t numScans_ = 0;
  bool scanFinished_ = true;
  // Of a fetch that failed when there were still rows to return.
  int deferredError_ = 0;

  Batch batch_;
  // Kept while the caller may have rows of it.
  Batch oldBatch_;
  // The rows of `batch_`, and how many of them have been handed out.
  std::vector<ScannedRow> rows_;
  size_t rowIterator_ = 0;
};

}  // namespace tovi::fs
