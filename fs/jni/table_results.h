// What gets and scans share: the decoded form of a row that Java reads in place, the filling of
// ToviResults, and the reading of a ToviRowConstraint.
//
// Rows and batches belong to the calling Java thread. The classes looked up on the way are kept
// for the life of the process.

#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include <jni.h>

#include "fs/common/string_ref.h"

namespace tovi::fs {

class FidMsg;
class RowConstraint;

// The class of the objects in a role that Java passes as a plain Object: that of the first one
// whose fields were found. The member ids cached from it fit no other class, so later objects must
// be of it or a subclass. Thread-safe; the class is held for the life of the process.
class RoleClass {
 public:
  // Whether `object`, whose fields are known, may be read with the cached ids.
  bool Admits(JNIEnv* env, jobject object);

 private:
  std::atomic<jclass> class_{nullptr};
};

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

// Rows whose bytes follow one another in memory, packed so that Java fills all their results at
// once: through one buffer over the bytes and one call, rather than nine objects a row made
// through JNI. Each result gets a buffer of its own row's bytes, and arrays of its own.
class ResultBatch {
 public:
  // Whether a row with these bytes can join the batch: whether they follow the last row's.
  bool Takes(StringRef bytes) const;
  // `keyLength` is written to the result unless it is negative. The row must be well formed.
  void Add(const ParsedRow& row, StringRef bytes, jint keyLength);
  size_t size() const { return rows_; }
  // Forgets the rows.
  void Clear();

  // Fills the ToviResults results[first] to results[first + size() - 1], and empties the batch.
  // Returns 0; -EINVAL when one of them is null, and those before it are filled; or ENOMEM when
  // Java could not, with its exception pending.
  [[nodiscard]] int Fill(JNIEnv* env, jobjectArray results, jsize first);

 private:
  const char* base_ = nullptr;
  size_t length_ = 0;
  size_t rows_ = 0;
  size_t columns_ = 0;
  std::vector<jint> ints_;
  std::vector<jlong> stamps_;
};

// The ToviResult class, for an array of results; null, with the exception pending, if it is not
// there.
jclass ResultClass(JNIEnv* env);

// Fills `constraint` from a ToviRowConstraint; with `setMaxVersions` its version limit too. False,
// with no exception pending, for a null object or one whose counts do not match its arrays.
[[nodiscard]] bool SetRowConstraint(JNIEnv* env, jobject object, RowConstraint* constraint,
                                    bool setMaxVersions);

}  // namespace tovi::fs
