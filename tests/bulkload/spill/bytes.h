#pragma once

#include <initializer_list>
#include <string>

namespace tovi::fs::test {

// Bytes written out one by one, as a test states a layout.
inline std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

}  // namespace tovi::fs::test
