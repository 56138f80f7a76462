#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fs/bulkload/bulkload_row.h"
#include "fs/bulkload/bulkload_spill.h"
#include "fs/common/thread.h"
#include "fs/proto/common.pb.h"

namespace tovi::fs {

class Inode;
class TovClient;

// The process's bulk load settings.
struct BulkLoadSettings {
  // In bytes; a multiple of 64 MiB gives an incremental load one worker, and one waiting spill, per
  // 64 MiB.
  static inline std::atomic<uint32_t> BLQueueSizeMB{128u << 20};
  // Bit 0 prints the statistics of the load.
  static inline std::atomic<uint32_t> BLflags{0};
  static inline std::atomic<uint32_t> NumWorkerThreadsForFullBulkLoad{8};
  static inline std::atomic<uint32_t> NumWorkerThreadsForIncrementalBulkLoad{1};
};

using SpillList = std::deque<std::unique_ptr<BulkLoadSpill>>;

// Loads a stream of rows into one table without the put path. The rows, in strictly ascending key
// order, are cut into spills by tablet (in an incremental load, by partition); workers write each
// spill into a file in the tablet's container and have the table server import it.
//
//   BulkLoader loader;
//   int err = loader.Init(client, *tableInode);
//   while (!err && more) err = loader.AppendRow(row);
//   err = loader.FinishBulkLoad();  // the first error of any step
//
// A table with the bulk load attribute takes whole spills as segments; any other takes each spill
// as a sorted bucket into a live partition. Whole-row deletes are not carried by a load.
//
// One thread appends and finishes; the workers run beside it.
class BulkLoader {
 public:
  static constexpr uint32_t kMaxWorkerThreads = 32;
  // A spill map entry leaves room for no more.
  static constexpr size_t kMaxSpillFamilies = Spill::kMaxFamilies;
  // A spill sent back more often than this, with no split that made it smaller in between, fails
  // the load with the last answer.
  static constexpr int kMaxRetries = 16;

  BulkLoader() = default;
  BulkLoader(const BulkLoader&) = delete;
  BulkLoader& operator=(const BulkLoader&) = delete;
  virtual ~BulkLoader();

  // Reads the table's mode and families and starts the workers. EINVAL when called twice, or for a
  // table whose attributes cannot be read or which has too many families.
  [[nodiscard]] int Init(TovClient& client, Inode& table);
  // EINVAL for a key not above the previous one, or for a family that is not the table's or comes
  // twice. Once the load has failed, rows are taken without effect.
  [[nodiscard]] int AppendRow(const BulkLoadRow& row);
  // Queues the last spill, waits for the workers and returns the load's first error.
  [[nodiscard]] int FinishBulkLoad();
  // Frees the spills; a second call does nothing.
  void ReleaseMem();

  int GetSavedError() const { return svderr_.load(std::memory_order_acquire); }
  void UpdateSavedError(int err);

  // Takes the spill for the workers, waiting while the list is full; frees it once the load failed.
  void AppendToFlushPendingList(std::unique_ptr<BulkLoadSpill> spill);

  bool IsIncrBulkLoad() const { return isIncrBulkLoad_; }
  const CredentialsMsg& Credentials() const { return creds_; }
  const std::vector<int>& SchemaFamilyIds() const { return schemaFamilyIds_; }
  uint32_t NumWorkerThreads() const { return numWorkerThreads_; }
  uint32_t MaxFlushPendingListSize() const { return MaxFlushPendingListSize_; }
  std::string TableName() const;

  // Counted by the spills as they create their files.
  void CountCreate(uint64_t millis) {
    numCreates_ += 1;
    totalCreateTimeMillis_ += millis;
  }

 protected:
  // Runs `body` on `worker`; 0 or the error of a thread that could not start.
  [[nodiscard]] virtual int StartWorker(Thread& worker, std::function<void()> body);

 private:
  void StopWorkers();
  void WorkerThread();
  void ImportSpillsFromList(SpillList batch);
  // 0, or the error that fails the import.
  int HandleStatus(int status, std::unique_ptr<BulkLoadSpill> spill, StringRef splitKey,
                   SpillList* retry);
  // Writes the rows of `spill` below and from `splitKey` into new spills, put on `retry`.
  int SplitAndRewrite(int status, std::unique_ptr<BulkLoadSpill> spill, StringRef splitKey,
                      SpillList* retry);
  int SplitSpill(StringRef splitKey, const BulkLoadSpill& source,
                 std::unique_ptr<BulkLoadSpill>* lower, std::unique_ptr<BulkLoadSpill>* upper);
  int CheckRow(const BulkLoadRow& row) const;
  void PrintPerfStats();
  void ResetPerfStats();

  Inode* table_ = nullptr;
  TovClient* client_ = nullptr;
  std::mutex lock_;
  bool isInited_ = false;
  bool firstSpillQueued_ = false;
  bool isEndCalled_ = false;
  bool isIncrBulkLoad_ = false;
  uint32_t numSpillsToLoad_ = 0;
  uint32_t flushSize_ = 0;
  uint32_t MaxFlushPendingListSize_ = 0;
  std::unique_ptr<BulkLoadSpill> currentSpill_;
  SpillList flushPendingList_;
  SpillList loadPendingList_;
  CredentialsMsg creds_;
  std::string prevRowKey_;
  bool hasPrevRowKey_ = false;
  std::atomic<int> svderr_{0};
  uint32_t numActiveRpcs_ = 0;
  uint32_t numWorkerThreads_ = 0;
  Thread workerTid_[kMaxWorkerThreads];
  std::condition_variable flushPendingListEmptyCV_;
  std::condition_variable flushPendingListFullCV_;
  std::vector<int> schemaFamilyIds_;
  bool perfStatsEnabled_ = false;

  std::atomic<uint64_t> numCreates_{0};
  std::atomic<uint64_t> numImportRpcs_{0};
  std::atomic<uint64_t> numImportSpills_{0};
  std::atomic<uint64_t> totalCreateTimeMillis_{0};
  std::atomic<uint64_t> totalImportRpcTimeMillis_{0};
  std::atomic<uint64_t> totalImportDataSize_{0};
  std::atomic<uint64_t> numRetries_{0};
  uint64_t lastPrintTimeMillis_ = 0;
};

}  // namespace tovi::fs
