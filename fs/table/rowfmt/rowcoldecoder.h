#pragma once

#include <cstdint>

#include "fs/common/string_ref.h"
#include "fs/table/rowfmt/rowcol.h"

namespace tovi::fs {

// Walks a block of the row and column format and reports its tokens. Names and values point into
// the block.
//
// Used by one thread at a time.
class RowColDecoder {
 public:
  // For each column StartColumn; then for each of its values StartValue and one of the other four.
  // A row delete is a value without a column. A reader leaves out the callbacks of the tokens that
  // it does not expect: a block that has one is refused.
  struct TokenCallbacks {
    void (*StartColumn)(void* arg, StringRef name) = nullptr;
    void (*StartValue)(void* arg, int64_t version, bool isLast) = nullptr;
    void (*GetDelete)(void* arg) = nullptr;
    void (*GetExtFile)(void* arg, uint32_t cid, uint32_t cinum, uint32_t uniq) = nullptr;
    void (*GetBinary)(void* arg, StringRef data) = nullptr;
    void (*GetDeleteExact)(void* arg, int64_t version) = nullptr;
  };

  // `cbs` must outlive the decoder.
  void Init(const TokenCallbacks* cbs) { cbs_ = cbs; }

  // Returns 0, or -1 for a block that is empty, malformed or refused. The callbacks up to the fault
  // have been made then.
  [[nodiscard]] int Decode(StringRef block, void* cbarg) const;

 private:
  const TokenCallbacks* cbs_ = nullptr;
};

}  // namespace tovi::fs
