// Shortening of the keys that the key index's index block holds: any key that still sorts between
// two blocks will do, and a shorter one costs less.

#pragma once

#include <string>

#include "fs/common/string_ref.h"

namespace tovi::fs {

// Keys sort by their unsigned bytes, a prefix before the longer key: -1, 0 or 1.
inline int Compare(StringRef a, StringRef b) { return a.cmp(b); }

// Shortens `start` to a key that is not below it and is below `limit`, when `start` < `limit`.
void FindShortestSeparator(std::string* start, StringRef limit);

// Shortens `key` to a key that is not below it.
void FindShortSuccessor(std::string* key);

}  // namespace tovi::fs
