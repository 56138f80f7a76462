#pragma once

#include <map>
#include <string>
#include <vector>

#include "bench/bench.h"

namespace tovi::fs::bench {

// The best sample of each "group/case".
using Samples = std::map<std::string, Sample>;

// The table of results, laid out in columns.
class Table {
 public:
  Table();

  void AddHeading(const std::string& heading);
  // False if a case of the row has no sample; the row then says so.
  [[nodiscard]] bool AddRow(const Row& row, const Samples& samples);

  void Print() const;

 private:
  std::vector<std::vector<std::string>> lines_;
};

}  // namespace tovi::fs::bench
