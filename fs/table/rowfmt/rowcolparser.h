// Reads a block of the row and column format one token at a time, without copying.

#pragma once

#include <cstdint>

#include "fs/common/string_ref.h"
#include "fs/table/rowfmt/rowcol.h"

namespace tovi::fs {

// The cursor, and the token that it has just passed. Used by one thread at a time.
struct RowColParseCtx {
  enum State { kInit, kFoundField, kFoundValue, kFinished };

  struct Value {
    RowColValType type = kRowColMap;
    bool isLast = false;
    int64_t version = 0;
    // The payload, without the length of a binary value.
    StringRef data = {};
  };

  // What is unread of the block.
  StringRef buf;
  // Reported in place of kRowColDefaultVersion.
  int64_t defaultV = kRowColDefaultVersion;

  State state = kInit;
  // The column's name, in kFoundField.
  StringRef field = {};
  // In kFoundValue. The map token counts as a value.
  Value value = {};
};

// Moves to the next token, or to kFinished where the block ends as it may. Returns 0, or -1 for
// malformed bytes, after which the context is of no further use.
[[nodiscard]] int RowColParseNext(RowColParseCtx* ctx);

}  // namespace tovi::fs
