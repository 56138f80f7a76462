// The rows that wait in a put buffer, and who is told what became of them. A face of the library
// derives its rows from CellRow and has one RowOwner for them all.

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "fs/common/string_ref.h"

namespace tovi::fs {

class CompressedRow;
class RowColEncoder;
class RowInfo;
class RowPages;
class Table;

// Stands for one kind of row; a buffer holds rows of one kind. It lives as long as the process.
//
// Called on the writer threads, several at once. The buffer is in flight meanwhile, so an owner
// must not wait for the table's puts.
class RowOwner {
 public:
  // Comes before a buffer's rows are encoded. An error fails the buffer, which is still reported.
  [[nodiscard]] virtual int PrepareThread() { return 0; }

  // Comes once for each buffer, with its one result, 0 or a positive errno value, and its rows in
  // key order. Some of the rows may have been written in spite of an error, and some not even
  // encoded. They are destroyed next, on the same thread.
  virtual void Report(Table& table, std::span<const std::unique_ptr<RowInfo>> rows, int result) = 0;

 protected:
  ~RowOwner() = default;
};

// One row of a put. It is made on the caller's thread and encoded, once, on a writer thread.
class RowInfo {
 public:
  RowInfo(const RowInfo&) = delete;
  RowInfo& operator=(const RowInfo&) = delete;
  virtual ~RowInfo() = default;

  RowOwner& owner() const { return owner_; }
  StringRef key() const { return key_; }
  // About how many bytes it will take. This decides when buffers are sent, and limits nothing else.
  size_t rowSize() const { return rowSize_; }

  // Only the rows that arrive encoded belong to a stream.
  virtual std::optional<uint64_t> StreamId() const { return std::nullopt; }

  // Appends the key and the cells to `pages`, and describes them in `header`. A checksum that it
  // leaves 0 is filled in. An error fails the buffer.
  [[nodiscard]] virtual int Encode(CompressedRow* header, RowPages& pages) = 0;

 protected:
  RowInfo(RowOwner& owner, size_t rowSize) : owner_(owner), rowSize_(rowSize) {}

  // The bytes must last as long as the row.
  void SetKey(StringRef key) { key_ = key; }

 private:
  RowOwner& owner_;
  const size_t rowSize_;
  StringRef key_;
};

// A row that gives its cells to the encoder.
class CellRow : public RowInfo {
 public:
  // EINVAL if the encoder refused something, or if the families' lengths are not what was written.
  [[nodiscard]] int Encode(CompressedRow* header, RowPages& pages) final;

 protected:
  // An empty `tableUuid` is not sent.
  CellRow(RowOwner& owner, size_t rowSize, std::string key, std::string tableUuid = {});

  // Sets `isDelete` in `header`, and for a delete its `timestamp`. For each family it resets the
  // encoder, writes the cells, and adds the id and the encoder's BlockBytes to `families`.
  [[nodiscard]] virtual int EncodeCells(CompressedRow* header, RowColEncoder& encoder) = 0;

 private:
  const std::string keyBytes_;
  const std::string tableUuid_;
};

}  // namespace tovi::fs
