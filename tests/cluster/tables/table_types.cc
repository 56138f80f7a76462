/*
 * Prints table cells for messages and makes the fixed-width keys of generated rows.
 */
#include "tests/cluster/tables/table_types.h"

#include <ostream>

namespace tovi::fs::test {

std::ostream& operator<<(std::ostream& out, const TableCell& cell) {
  return out << cell.row << '/' << cell.family << ':' << cell.column << '@' << cell.version << '='
             << cell.value;
}

std::string GeneratedKey(uint64_t index) {
  std::string key = "row0000000000";
  // The "w" of "row" ends the loop, so an index of more than ten digits keeps its last ten.
  for (auto digit = key.rbegin(); *digit == '0' && index > 0; ++digit, index /= 10) {
    *digit += index % 10;
  }
  return key;
}

}  // namespace tovi::fs::test
