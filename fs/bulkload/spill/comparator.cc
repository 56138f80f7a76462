/*
 * Shortens keys while keeping their order, comparing bytes as unsigned.
 */
#include "fs/bulkload/spill/comparator.h"

#include <algorithm>
#include <cstdint>

namespace tovi::fs {

void FindShortestSeparator(std::string* start, StringRef limit) {
  const size_t common = std::min(start->size(), limit.size());
  size_t i = 0;
  while (i < common && (*start)[i] == limit[i]) ++i;
  if (i == common) return;  // one is a prefix of the other

  const uint8_t byte = static_cast<uint8_t>((*start)[i]);
  // "abcf" before "abz" becomes "abd", but "abc" before "abd" stays, as the raised byte would
  // reach the limit.
  if (byte == 0xFF || byte + 1 >= static_cast<uint8_t>(limit[i])) return;
  (*start)[i] = static_cast<char>(byte + 1);
  start->resize(i + 1);
}

// FF 61 62 becomes FF 62; an empty key or one of only FF bytes stays unchanged.
void FindShortSuccessor(std::string* key) {
  for (size_t i = 0; i < key->size(); ++i) {
    const uint8_t byte = static_cast<uint8_t>((*key)[i]);
    if (byte != 0xFF) {
      (*key)[i] = static_cast<char>(byte + 1);
      key->resize(i + 1);
      return;
    }
  }
}

}  // namespace tovi::fs
