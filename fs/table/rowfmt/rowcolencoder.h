#pragma once

#include <cstddef>
#include <cstdint>

#include "fs/common/string_ref.h"
#include "fs/table/rowfmt/rowcol.h"

namespace tovi::fs {

// Writes blocks of the row and column format, piece by piece, to a callback. It keeps no buffer.
//
//   encoder.Reset();
//   encoder.PutColumn("name");
//   encoder.PutValue(timestamp, /*isLast=*/true);
//   encoder.PutBinary("value");
//   if (!encoder.WellFormed()) return EINVAL;
//
// An operation returns 0, or -1 if it is out of turn or its bytes are too many for their length
// field. The encoder remembers a refusal, so it is enough to ask WellFormed at the end.
//
// Used by one thread at a time.
class RowColEncoder {
 public:
  // Appends the bytes to the caller's output. `len` may be 0.
  using PrinterCB = void (*)(void* arg, const char* bytes, size_t len);

  // Starts on a first block, with no refusal remembered.
  void Init(PrinterCB printCB, void* printCBArg);
  // Starts on the next block.
  void Reset();

  // Is the whole block: deletes the row's cells of this family.
  int BuildRowDelete(int64_t version);

  // Opens a column, once the one before has had its last value. At most 65535 bytes.
  int PutColumn(StringRef name);

  // Comes before each value, and says whether that is the column's last.
  int PutValue(int64_t version, bool isLast);

  // The kinds of value.
  int PutBinary(StringRef value);
  int PutDelete();
  int PutDeleteExact();
  int PutExtFile(uint32_t cid, uint32_t cinum, uint32_t uniq);

  // Of the current block.
  size_t BlockBytes() const { return blockBytes_; }

  // Since Init nothing was refused, and no column was left without its last value. Otherwise the
  // output must not be used.
  [[nodiscard]] bool WellFormed() const { return !spoiled_ && state_ != kWritingValues; }

 private:
  enum State { kInit, kWritingFields, kWritingValues, kRowDeleted };

  int Refuse();
  void Print(const void* bytes, size_t len);
  template <typename Integer>
  void PrintInteger(Integer value);
  void PrintType(RowColValType type, bool isLast);
  // Writes a value up to its payload. False, with nothing written, outside a column.
  bool StartValue(RowColValType type);
  template <typename Length>
  int PutBinaryAs(RowColValType type, StringRef value);

  PrinterCB printCB_ = nullptr;
  void* printCBArg_ = nullptr;
  State state_ = kInit;
  // Of the next value.
  int64_t version_ = kRowColDefaultVersion;
  bool isLastValue_ = false;
  size_t blockBytes_ = 0;
  bool spoiled_ = false;
};

}  // namespace tovi::fs
