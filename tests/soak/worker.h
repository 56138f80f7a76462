// One thread of a soak run: files, directories and table rows of its own, made, read, renamed and
// removed at random through the C interface and the table client, and checked against its model.

#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "hdfs.h"
#include "tests/soak/model.h"
#include "tests/table/table_fixture.h"

namespace tovi::fs::test {

// Rows start with one of these, so that they spread over the tablets that split at them.
inline constexpr char kKeyPrefixes[] = "bdfhkmpsuw";

// Hands the put buffers' reports to the worker, which takes them on its own thread.
class Reports final : public RowOwner {
 public:
  void Report(Table& table, std::span<const std::unique_ptr<RowInfo>> rows, int result) override;
  // Each row's key with its result, since the last call.
  std::vector<std::pair<std::string, int>> Take();

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, int>> reports_;
};

// What the workers of a run share. All of it is thread-safe.
struct Shared {
  hdfsFS fs;
  Table& table;
  const ClusterControl& cluster;
  Verdict& verdict;
};

class Worker {
 public:
  Worker(Shared& shared, int index, uint64_t seed);

  // Works at random until `end` or until `operations` are done.
  void Work(std::chrono::steady_clock::time_point end, int operations = INT32_MAX);
  // Once the faults have ended: flushes, and waits for every put to report.
  void Settle();
  // Checks every entry against the cluster.
  void Verify();
  // What the thread knows of its rows, for the table's check.
  const std::map<std::string, RowRecord>& rows() const { return rows_; }

  const Activity& activity() const { return activity_; }

 private:
  void WriteFile();
  void ReadFile();
  void RenameFile();
  void RemoveFile();
  void MakeDir();
  void ListDir();
  void PutRows();
  void ScanRows();
  void Flush();
  void TakeReports();

  enum class Pick {
    kAny,
    // Certainly there and whole.
    kMovable,
    // Also one that may or may not be there, unless a failed rename left it.
    kRemovable,
  };
  // A file of the model, chosen at random, or null.
  const std::string* PickFile(Pick pick);
  // Drops the removed files, which a listing still shows if they come back.
  void ForgetRemoved();
  // A directory that is certainly there.
  std::string PickDir();
  std::string NewFileName();
  // Reads the whole file and checks what it gets. Returns 0, ENOENT, or another error.
  int CheckRead(const std::string& path, const FileRecord& file);
  // Scans a worker's rows under one prefix; returns the error, after checking what came.
  int CheckScan(char prefix, std::map<std::string, bool>* seen);
  // Whether the servers hold what the client read.
  void CheckStored(const std::string& path, const FileRecord& file);
  // Whether the path names an entry now; -1 when the cluster cannot say.
  int ExistsNow(const std::string& path);
  void Fail(const std::string& what) const;

  Shared& shared_;
  const int index_;
  const std::string dir_;
  std::mt19937_64 random_;
  Activity activity_;
  int made_ = 0;

  std::map<std::string, FileRecord> files_;
  std::vector<std::string> filePaths_;
  std::map<std::string, Presence> dirs_;
  // Renames that failed, each of which leaves the file under exactly one of the names.
  std::vector<std::pair<std::string, std::string>> renames_;

  Reports reports_;
  std::map<std::string, RowRecord> rows_;
  std::vector<std::string> rowKeys_;
};

}  // namespace tovi::fs::test
