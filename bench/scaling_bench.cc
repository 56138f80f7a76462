// How the figures grow with the threads that share one client: each row sets N threads against
// one, in the same run. A perfect row shows N.

#include <string>
#include <vector>

#include "bench/bench.h"

namespace tovi::fs::bench {
namespace {

std::vector<Row> ScalingRows() {
  std::vector<Row> rows;
  for (const int threads : {2, 4, 8}) {
    const std::string n = std::to_string(threads);
    rows.push_back({"small calls, " + n + " callers on one binding", Figure::kRate,
                    "rpc/callers" + n, "rpc/small"});
    rows.push_back({"remote reads, " + n + " threads", Figure::kThroughput,
                    "files-remote/read-" + n, "files-remote/read"});
    rows.push_back(
        {"buffered puts, " + n + " threads", Figure::kRate, "tables/put-" + n, "tables/put"});
    rows.push_back({"scans, " + n + " threads", Figure::kRate, "tables/scan-" + n, "tables/scan"});
  }
  return rows;
}

const Section section(Section::kScaling, "scaling", ScalingRows());

}  // namespace
}  // namespace tovi::fs::bench
