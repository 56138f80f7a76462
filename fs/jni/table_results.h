// What gets and scans share: the decoded form of a row that Java reads in place, the filling of
// ToviResults, and the reading of a ToviRowConstraint.
//
// Rows and batches belong to the calling Java thread. The classes looked up on the way are kept
// for the life of the process.

#pragma once

#include <cstdint>
#include <vector>

#include <jni.h>

#include "fs/common/string_ref.h"

namespace tovi::fs {

class FidMsg;
class RowConstraint;

// One row's cells as offsets into its bytes, which stay where the reply put them: Java reads the
// names and values through a direct buffer over those bytes.
//
// Each column has one entry in `coff`, `clen` and `versions`, and each value one in `valoff`,
// `vallen` and `ts`, as a well-formed row gives them.
struct ParsedRow {
  // Empties the row for one whose bytes start at `base`.
  void Clear(const char* base);

  // Adds the block of family `id`, which lies within the row's bytes. False for a block that is
  // malformed, holds anything but columns of values, or leaves a column unfinished; the row is
  // then unusable.
  [[nodiscard]] bool AddFamily(int id, StringRef block);

  size_t Columns() const { return coff.size(); }
  size_t Cells() const { return valoff.size(); }

  const char* baseAddr = nullptr;
  std::vector<uint32_t> coff;
  std::vector<uint32_t> clen;
  std::vector<uint32_t> valoff;
  std::vector<uint32_t> vallen;
  std::vector<int64_t> ts;
  std::vector<int32_t> versions;
  // The values of the current column so far.
  int currentVersions = 0;
  // A token out of place was met.
  bool malformed = false;
  // Each family added, and how many of the columns are its.
  std::vector<jint> familyIds;
  std::vector<jint> columnsPerFamily;
};

// The local references that SetResult makes and leaves to the caller's LocalFrame.
inline constexpr jint kSetResultLocals = 9;

// Fills `result`, a ToviResult whose member ids are known, with the row, whose `bytes` Java then
// reads in place: its buffer, its families and its per-column and per-cell arrays. False when Java
// could not make them; its exception is cleared.
[[nodiscard]] bool SetResult(JNIEnv* env, jobject result, const ParsedRow& row, StringRef bytes);

// Fills `constraint` from a ToviRowConstraint; with `setMaxVersions` its version limit too. False,
// with no exception pending, for a null object or one whose counts do not match its arrays.
[[nodiscard]] bool SetRowConstraint(JNIEnv* env, jobject object, RowConstraint* constraint,
                                    bool setMaxVersions);

}  // namespace tovi::fs
