// The faults of a soak run: one thread that stops and restarts servers, scripts dropped, delayed
// and damaged replies, and reshapes a table's tablets, in an order that its seed decides.

#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/cluster/cluster_control.h"
#include "tests/cluster/tables/table_control.h"

namespace tovi::fs::test {

class Chaos {
 public:
  // `table` is reshaped at keys that start with one of `keyPrefixes`' characters.
  Chaos(const ClusterControl& cluster, bool secure, std::string table, std::string keyPrefixes,
        uint64_t seed);
  ~Chaos() { Stop(); }

  void Start();
  // Ends the faults and brings every stopped server back; returns once the thread has ended.
  void Stop();

  // The latest faults, oldest first, for the report of a failure.
  std::vector<std::string> Latest() const;

 private:
  void Run();
  void Strike();
  void StopAndRestart(Node node);
  void ScriptReply();
  void Reshape();
  void Note(std::string what);
  // Sleeps, but ends at once when the run stops.
  void Pause(int milliseconds);

  const ClusterControl& cluster_;
  const TableControl tables_;
  const bool secure_;
  const std::string table_;
  const std::string keyPrefixes_;
  std::mt19937_64 random_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;

  mutable std::mutex mutex_;
  std::deque<std::string> latest_;
  std::optional<Node> down_;
};

}  // namespace tovi::fs::test
