// A seeded run of file, name-space and table work from many threads while the test cluster stops
// and restarts servers, drops, delays and damages replies, and moves tablets:
//
//   tovi-soak [--secure] [--seconds N] [--seed N] [--threads N]
//
// Whatever was acknowledged must be there at the end, no call may return a wrong byte, none may
// hang, and the process must hold as many descriptors, threads and as much memory afterwards as
// before. Every failure is printed with the seed, which repeats the same operations and faults in
// the same order (the timing between the threads is the machine's). The exit status is 0 when all
// held.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fs/client/client.h"
#include "fs/table/dbclient.h"
#include "fs/table/table.h"
#include "hdfs.h"
#include "tests/cluster/test_cluster.h"
#include "tests/soak/chaos.h"
#include "tests/soak/levels.h"
#include "tests/soak/rows.h"
#include "tests/soak/worker.h"
#include "tests/support/eventually.h"

namespace tovi::fs::test {
namespace {

using std::chrono::seconds;

// Longer than any call may take under a soft mount, which gives up after three tries of 30 seconds.
// A thread steps on between its calls and does little else, so a slow machine makes the run longer
// without making any thread go this long without a step: only a wait that nothing ends does.
constexpr auto kStall = seconds(120);
constexpr char kTable[] = "/soak/table";

struct Options {
  bool secure = false;
  int seconds = 20;
  int threads = 6;
  uint64_t seed = 0;
};

Options Parse(int argc, char** argv) {
  Options options;
  options.seed = std::random_device()();
  if (const char* seed = std::getenv("SOAK_SEED"); seed != nullptr && *seed != '\0') {
    options.seed = std::strtoull(seed, nullptr, 10);
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--secure") {
      options.secure = true;
    } else if (value != nullptr && arg == "--seconds") {
      options.seconds = std::atoi(argv[++i]);
    } else if (value != nullptr && arg == "--threads") {
      options.threads = std::atoi(argv[++i]);
    } else if (value != nullptr && arg == "--seed") {
      options.seed = std::strtoull(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: %s [--secure] [--seconds N] [--seed N] [--threads N]\n",
                   argv[0]);
      std::exit(2);
    }
  }
  return options;
}

void PrintLatest(const Chaos& chaos) {
  std::fprintf(stderr, "soak: the latest faults, oldest first:\n");
  for (const std::string& fault : chaos.Latest()) std::fprintf(stderr, "  %s\n", fault.c_str());
}

// Ends the process when an operation has stopped getting anywhere: a hang is reported, not waited
// out.
class Watchdog {
 public:
  Watchdog(const Verdict& verdict, const Chaos& chaos, std::vector<const Activity*> activities)
      : verdict_(verdict), chaos_(chaos), activities_(std::move(activities)) {
    thread_ = std::thread([this] { Watch(); });
  }
  ~Watchdog() {
    done_ = true;
    thread_.join();
  }

 private:
  void Watch() {
    while (!done_) {
      for (const Activity* activity : activities_) {
        if (const char* what = activity->Stalled(kStall)) {
          std::fprintf(stderr, "soak (seed %llu): hangs %s\n",
                       static_cast<unsigned long long>(verdict_.Seed()), what);
          PrintLatest(chaos_);
          std::fflush(stderr);
          _exit(1);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  const Verdict& verdict_;
  const Chaos& chaos_;
  const std::vector<const Activity*> activities_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

void RunAll(std::vector<std::unique_ptr<Worker>>& workers,
            const std::function<void(Worker&)>& work) {
  std::vector<std::thread> threads;
  for (auto& worker : workers) threads.emplace_back([&] { work(*worker); });
  for (std::thread& thread : threads) thread.join();
}

// The newest value of every row, in the servers and in a scan, is one that a read may show, and
// every row that was stored is in both.
void CheckTable(const ClusterControl& cluster, Table& table,
                const std::map<std::string, RowRecord>& rows, Verdict& verdict, Activity& own) {
  const auto check = [&](const char* where, const std::string& key, const std::string* value,
                         std::set<std::string>* seen) {
    own.Step();
    if (!seen->insert(key).second) return;
    const auto row = rows.find(key);
    if (row == rows.end()) {
      verdict.Fail(std::string(where) + " holds the row " + key + ", which nobody put");
    } else if (value == nullptr || row->second.Match(*value) == 0) {
      verdict.Fail(std::string(where) + " holds an old or unknown value of the row " + key);
    }
  };
  const auto lacks = [&](const char* where, const std::set<std::string>& seen) {
    for (const auto& [key, row] : rows) {
      if (row.stored != 0 && !seen.contains(key)) {
        verdict.Fail(std::string(where) + " lacks the acknowledged row " + key);
      }
    }
  };

  // Newest first, so the first cell of a row is the one that a read shows.
  std::set<std::string> stored;
  for (const TableCell& cell : TableControl(cluster).Cells(kTable)) {
    if (cell.family == 1 && cell.column == "c")
      check("the cluster", cell.row, &cell.value, &stored);
  }
  lacks("the cluster", stored);

  std::set<std::string> scanned;
  const int err = ScanRange(table, {}, {}, [&](const std::string& key, const std::string* value) {
    check("a scan", key, value, &scanned);
  });
  if (err != 0) {
    verdict.Fail("the last scan failed: " + std::to_string(err));
  } else {
    lacks("a scan", scanned);
  }
}

int Soak(const Options& options) {
  std::printf("soak: seed %llu, %s, %d seconds, %d threads\n",
              static_cast<unsigned long long>(options.seed), options.secure ? "secure" : "plain",
              options.seconds, options.threads);
  std::fflush(stdout);
  Verdict verdict(options.seed);

  // Reached both ways, over sockets and through shared memory, in either kind of cluster.
  TestCluster cluster({.secure = options.secure, .reach = Reach::Mixed});
  (void)TableControl(cluster).Make(kTable, {.splitKeys = {"d", "h", "m", "s"}});

  (void)hdfsSetRpcTimeout(30);
  hdfsFS fs = hdfsConnect("default", 0);
  if (fs == nullptr) {
    verdict.Fail("cannot connect: errno " + std::to_string(errno));
    return 1;
  }
  TovClient& client = *static_cast<TovClient*>(fs);
  int err = 0;
  InodeRef inode = TableClient::Of(client).OpenTable(kTable, &err);
  if (err != 0) {
    verdict.Fail("cannot open the table: " + std::to_string(err));
    return 1;
  }

  Shared shared{.fs = fs, .table = Table::Of(*inode), .cluster = cluster, .verdict = verdict};
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < options.threads; ++i) {
    workers.push_back(std::make_unique<Worker>(shared, i, options.seed));
  }
  Chaos chaos(cluster, options.secure, kTable, kKeyPrefixes, options.seed);
  Activity own;
  std::vector<const Activity*> activities = {&own};
  for (const auto& worker : workers) activities.push_back(&worker->activity());
  const Watchdog watchdog(verdict, chaos, activities);

  // The caches and pools fill as the work starts, and the levels are taken from there.
  const auto never = std::chrono::steady_clock::time_point::max();
  RunAll(workers, [&](Worker& worker) { worker.Work(never, 40); });
  const Levels before = Levels::Now();

  chaos.Start();
  const auto end = std::chrono::steady_clock::now() + seconds(options.seconds);
  RunAll(workers, [&](Worker& worker) { worker.Work(end); });
  {
    const Doing doing(own, "bringing the servers back");
    chaos.Stop();
  }

  RunAll(workers, [](Worker& worker) { worker.Settle(); });
  RunAll(workers, [](Worker& worker) { worker.Verify(); });
  std::map<std::string, RowRecord> rows;
  for (const auto& worker : workers) rows.insert(worker->rows().begin(), worker->rows().end());
  {
    const Doing doing(own, "checking the table");
    CheckTable(cluster, shared.table, rows, verdict, own);
  }
  for (const std::string& violation : cluster.TakeViolations()) {
    verdict.Fail("the cluster saw a request that no correct client sends: " + violation);
  }

  // Connections to restarted servers close, and pools shrink, a little after the work.
  std::string rise;
  if (!Eventually([&] { return (rise = Rise(before, Levels::Now())).empty(); }, seconds(20))) {
    verdict.Fail(rise);
  }
  std::printf("soak: %s before, %s after\n", before.Text().c_str(), Levels::Now().Text().c_str());

  {
    const Doing doing(own, "closing");
    (void)client.Close(std::move(inode));
    (void)hdfsDisconnect(fs);
  }
  if (verdict.Failed()) {
    PrintLatest(chaos);
    std::fprintf(stderr, "soak: %d failures; repeat with --seed %llu%s\n", verdict.Failures(),
                 static_cast<unsigned long long>(options.seed), options.secure ? " --secure" : "");
    return 1;
  }
  std::printf("soak: passed\n");
  return 0;
}

}  // namespace
}  // namespace tovi::fs::test

int main(int argc, char** argv) { return tovi::fs::test::Soak(tovi::fs::test::Parse(argc, argv)); }
