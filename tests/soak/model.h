// What a soak worker knows of the entries and rows that it made. A call that succeeded has taken
// effect; one that failed may or may not have, so its entry may be there or not until the end, but
// whatever can be read of it must still be exact.

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tovi::fs::test {

enum class Presence { Present, Absent, Either };

// The bytes of file `id`: the same for the same id, and unlike those of any other.
std::string Contents(uint64_t id, size_t size);

struct FileRecord {
  uint64_t id = 0;
  size_t size = 0;
  // Every byte was acknowledged. Otherwise a write may have stopped anywhere, and what the file
  // holds is a part of its bytes, with holes of zeros.
  bool whole = false;
  Presence presence = Presence::Either;
  // One of the two names of a failed rename, which the end of the run checks together.
  bool renamed = false;
};

// The bytes that a read of a file may show. They are made once for all the pieces of a read, since
// making them costs as much for a piece as for the whole file.
class ExpectedBytes {
 public:
  explicit ExpectedBytes(const FileRecord& file)
      : file_(file), contents_(Contents(file.id, file.size)) {}

  // What is wrong with `data`, read from `offset` of the file, or nothing.
  std::string Mismatch(uint64_t offset, std::string_view data) const;

 private:
  const FileRecord& file_;
  const std::string contents_;
};

// One key of a worker's rows, which its puts overwrite with ever higher versions, one put at a
// time. A read must show the newest version that is known to be stored, or one above it whose put
// failed or is still in flight: never an older one, and never nothing once one is stored.
struct RowRecord {
  int worker = 0;
  int number = 0;
  // The newest version known to be stored, 0 for none.
  uint64_t stored = 0;
  // Versions above `stored`, ascending, that may or may not be stored.
  std::vector<uint64_t> maybe = {};
  // The version of the put in flight, 0 for none.
  uint64_t pending = 0;

  // The value of each version, which the version decides.
  std::string Value(uint64_t version) const;
  // The version that `value` is, among those that a read may show; 0 if none.
  uint64_t Match(std::string_view value) const;
  // Takes `version` as stored, and forgets what it hides.
  void Stored(uint64_t version);
};

// The failures of a run, each printed as it is found, under the seed that repeats the run.
class Verdict {
 public:
  explicit Verdict(uint64_t seed) : seed_(seed) {}

  void Fail(const std::string& what);
  bool Failed() const { return failures_ > 0; }
  int Failures() const { return failures_; }
  uint64_t Seed() const { return seed_; }

 private:
  const uint64_t seed_;
  std::atomic<int> failures_{0};
  std::mutex mutex_;
};

// What a thread is doing, and when it last got anywhere with it, for the watchdog that ends a run
// that hangs. An operation steps on as each of its calls returns and as each piece of what came is
// checked, so a slow machine makes an operation long without making it stall: a call that never
// returns does.
class Activity {
 public:
  using Clock = std::chrono::steady_clock;

  void Step() { stepped_ = Clock::now().time_since_epoch().count(); }

  // The operation under way, if it has not stepped on for longer than `limit`; else null.
  const char* Stalled(Clock::duration limit) const;

 private:
  friend class Doing;

  // Null between operations. A step comes before each change, so that a new operation is never
  // judged by the last step of an old one.
  std::atomic<const char*> what_{nullptr};
  std::atomic<Clock::rep> stepped_{0};
};

// Marks an operation for the watchdog, for as long as it lives. One within another is a part of the
// outer one, which goes on when the part ends.
class Doing {
 public:
  Doing(Activity& activity, const char* what) : activity_(activity) {
    activity_.Step();
    outer_ = activity_.what_.exchange(what);
  }
  ~Doing() {
    activity_.Step();
    activity_.what_ = outer_;
  }
  Doing(const Doing&) = delete;
  Doing& operator=(const Doing&) = delete;

 private:
  Activity& activity_;
  const char* outer_ = nullptr;
};

}  // namespace tovi::fs::test
