// The table rows of a soak run: their keys, and a scan that gives each row's value.

#pragma once

#include <functional>
#include <string>

namespace tovi::fs {
class Table;
}  // namespace tovi::fs

namespace tovi::fs::test {

// "bw03-00000012": the prefix, then the worker, so that a worker's rows under one prefix are a
// range of their own.
std::string RowKey(char prefix, int worker, int number);

// Scans [start, stop), or the whole table for empty keys, and gives each row's key with the value
// of its column "c" in family 1, or null when it has none. Returns 0, or the error that ended the
// scan after the rows before it.
int ScanRange(Table& table, const std::string& start, const std::string& stop,
              const std::function<void(const std::string& key, const std::string* value)>& row);

}  // namespace tovi::fs::test
