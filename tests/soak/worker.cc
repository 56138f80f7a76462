/*
 * Drives one thread's random mix of file, directory and row operations, and keeps a model of what
 * they must have left behind, against which reads, listings and scans are checked. A call that
 * succeeds makes its entry in the model certain; one that fails leaves it uncertain. Put results
 * come in through a locked list, which the worker empties between operations, so the model itself
 * needs no lock as long as one thread at a time uses the worker. The phases have an order: the
 * work, then settling the outstanding puts, then, with the faults over, the check of what the
 * model still holds.
 */
#include "tests/soak/worker.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <utility>

#include "fs/table/scanner.h"
#include "fs/table/table.h"
#include "tests/soak/rows.h"
#include "tests/support/eventually.h"

namespace tovi::fs::test {
namespace {

using std::chrono::milliseconds;

constexpr int kTries = 3;
// What a worker keeps of each kind, so that its model, and the cluster's store, stay bounded.
constexpr size_t kMaxFiles = 300;
constexpr int kRowsEach = 2000;

std::string ParentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Sizes that cross the pages of a write now and then, and the stream's buffers now and then.
size_t FileSize(std::mt19937_64& random) {
  // Three in ten sizes are 0 to 4096 bytes and half are 4096 to 266,239; the rest run from 262,144
  // to just under 1.5 MiB (262,144 + 1,310,719 = 1,572,863).
  switch (random() % 10) {
    case 0:
    case 1:
    case 2:
      return random() % 4097;
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
      return 4096 + random() % (256 << 10);
    default:
      return (256 << 10) + random() % (5 << 18);
  }
}

}  // namespace

// Only queues the results, so that a thread other than the worker's may call it: the rows' records
// are changed when the worker takes the list.
void Reports::Report(Table&, std::span<const std::unique_ptr<RowInfo>> rows, int result) {
  const std::lock_guard lock(mutex_);
  for (const auto& row : rows) reports_.emplace_back(row->key(), result);
}

std::vector<std::pair<std::string, int>> Reports::Take() {
  const std::lock_guard lock(mutex_);
  return std::exchange(reports_, {});
}

// Each worker draws its own sequence from the one seed. With `index` in place of `index + 1`,
// worker 0 would start from the bare seed, which the fault thread is given too.
Worker::Worker(Shared& shared, int index, uint64_t seed)
    : shared_(shared),
      index_(index),
      dir_("/soak/w" + std::to_string(index)),
      random_(seed ^ (0x9e3779b97f4a7c15ull * (index + 1))) {
  if (hdfsCreateDirectory(shared_.fs, dir_.c_str()) != 0) {
    Fail("cannot make " + dir_ + ": errno " + std::to_string(errno));
  }
  dirs_[dir_] = Presence::Present;
  for (int number = 0; number < kRowsEach; ++number) {
    // The prefixes take turns, so a worker's rows are spread over all of them; the `- 1` leaves
    // out the array's closing null.
    const std::string key =
        RowKey(kKeyPrefixes[number % (sizeof(kKeyPrefixes) - 1)], index_, number);
    rows_[key] = {.worker = index_, .number = number};
    rowKeys_.push_back(key);
  }
}

void Worker::Work(std::chrono::steady_clock::time_point end, int operations) {
  // The time is looked at only between operations, so the last one may run past `end`.
  for (int done = 0; done < operations && std::chrono::steady_clock::now() < end; ++done) {
    TakeReports();
    // The bounds below add up: of 100 draws, about 18 write a file, 18 read, 8 rename, 6 remove, 3
    // make a directory, 7 list, 22 put rows, 13 scan and 5 flush.
    const int choice = static_cast<int>(random_() % 100);
    if (choice < 18) {
      WriteFile();
    } else if (choice < 36) {
      ReadFile();
    } else if (choice < 44) {
      RenameFile();
    } else if (choice < 50) {
      RemoveFile();
    } else if (choice < 53) {
      MakeDir();
    } else if (choice < 60) {
      ListDir();
    } else if (choice < 82) {
      PutRows();
    } else if (choice < 95) {
      ScanRows();
    } else {
      Flush();
    }
  }
}

void Worker::WriteFile() {
  // Records of removed files are dropped first. If 300 are still left, this turn removes a file
  // instead of adding one.
  if (files_.size() >= kMaxFiles) ForgetRemoved();
  if (files_.size() >= kMaxFiles) return RemoveFile();
  const std::string path = NewFileName();
  FileRecord& file = files_[path];
  filePaths_.push_back(path);
  // The record is there before the first call, not whole and with its presence open, so every
  // early way out leaves it right. The worker in the upper half of the id keeps the contents of
  // different workers' files apart: worker 3 at count 17 gives 3 * 2^32 + 17.
  file = {.id = (static_cast<uint64_t>(index_) << 32) | static_cast<uint64_t>(made_),
          .size = FileSize(random_)};
  const std::string bytes = Contents(file.id, file.size);

  const Doing doing(activity_, "writing a file");
  hdfsFile stream = hdfsOpenFile(shared_.fs, path.c_str(), O_WRONLY, 0, 0, 0);
  if (stream == nullptr) return;
  bool written = true;
  for (size_t offset = 0; offset < bytes.size() && written;) {
    activity_.Step();
    const size_t piece = std::min(bytes.size() - offset, 1 + random_() % (300 << 10));
    // A short write counts as a failed one and ends the loop, but the stream is still closed
    // below.
    written = hdfsWrite(shared_.fs, stream, bytes.data() + offset, static_cast<tSize>(piece)) ==
              static_cast<tSize>(piece);
    offset += piece;
  }
  activity_.Step();
  if (random_() % 4 == 0 && written) written = hdfsFlush(shared_.fs, stream) == 0;
  activity_.Step();
  const bool closed = hdfsCloseFile(shared_.fs, stream) == 0;
  // The close has to succeed as well: until then the bytes are not all acknowledged, and the
  // record stays as it was made.
  if (written && closed) {
    file.whole = true;
    file.presence = Presence::Present;
  }
}

void Worker::ReadFile() {
  const std::string* path = PickFile(Pick::kAny);
  if (path == nullptr) return;
  (void)CheckRead(*path, files_.at(*path));
}

void Worker::RenameFile() {
  const std::string* from = PickFile(Pick::kMovable);
  if (from == nullptr) return;
  // A copy, because `from` points into `filePaths_`, and the push below may move its strings.
  const std::string source = *from;
  // Puts the new name under any known directory: "/soak/w3/f17" is cut to "f17" and may become
  // "/soak/w3/d5/f17". The count in it is new, so the target never existed.
  std::string target = PickDir() + "/" + NewFileName().substr(dir_.size() + 1);
  FileRecord& moved = files_[target];
  filePaths_.push_back(target);
  moved = files_.at(source);

  const Doing doing(activity_, "renaming a file");
  const bool renamed = hdfsRename(shared_.fs, source.c_str(), target.c_str()) == 0;
  // After a failure either name may be the one that exists, so both stay open and the pair is kept
  // for the final check.
  files_.at(source).presence = renamed ? Presence::Absent : Presence::Either;
  moved.presence = renamed ? Presence::Present : Presence::Either;
  if (!renamed) {
    renames_.emplace_back(source, target);
    files_.at(source).renamed = moved.renamed = true;
  }
}

void Worker::RemoveFile() {
  const std::string* path = PickFile(Pick::kRemovable);
  if (path == nullptr) return;
  const Doing doing(activity_, "removing a file");
  const bool removed = hdfsDelete(shared_.fs, path->c_str(), 0) == 0;
  files_.at(*path).presence = removed ? Presence::Absent : Presence::Either;
}

void Worker::MakeDir() {
  const std::string path = dir_ + "/d" + std::to_string(++made_);
  const Doing doing(activity_, "making a directory");
  dirs_[path] =
      hdfsCreateDirectory(shared_.fs, path.c_str()) == 0 ? Presence::Present : Presence::Either;
}

void Worker::ListDir() {
  const std::string dir = PickDir();
  int count = 0;
  const Doing doing(activity_, "listing a directory");
  hdfsFileInfo* infos = hdfsListDirectory(shared_.fs, dir.c_str(), &count);
  // Under the faults a listing may fail, which says nothing about the entries.
  if (infos == nullptr) return;
  std::map<std::string, tOffset> listed;
  for (int i = 0; i < count; ++i) listed[infos[i].mName] = infos[i].mSize;
  // With no entries there is only the array itself to release.
  if (count > 0) {
    hdfsFreeFileInfo(infos, count);
  } else {
    std::free(infos);
  }

  // Each entry that the model knows is struck off the listing, also when its presence is open and
  // nothing can be said of it. What is left at the end is a name that was never made here, or one
  // forgotten as removed.
  for (const auto& [path, file] : files_) {
    if (ParentOf(path) != dir) continue;
    const auto entry = listed.find(path);
    // A present file without an entry is caught here, so the size check further down can use
    // `entry` without looking again.
    if (file.presence == Presence::Present && entry == listed.end()) {
      Fail("the listing of " + dir + " lacks " + path);
    } else if (file.presence == Presence::Absent && entry != listed.end()) {
      Fail("the listing of " + dir + " shows the removed " + path);
    } else if (file.whole && file.presence == Presence::Present &&
               entry->second != static_cast<tOffset>(file.size)) {
      Fail("the listing gives " + path + " " + std::to_string(entry->second) + " bytes, not " +
           std::to_string(file.size));
    }
    listed.erase(path);
  }
  for (const auto& [path, presence] : dirs_) {
    if (ParentOf(path) != dir) continue;
    if (presence == Presence::Present && !listed.contains(path)) {
      Fail("the listing of " + dir + " lacks the directory " + path);
    }
    listed.erase(path);
  }
  for (const auto& [path, size] : listed) Fail("the listing of " + dir + " shows " + path);
}

void Worker::PutRows() {
  const int count = 1 + static_cast<int>(random_() % 20);
  const Doing doing(activity_, "putting rows");
  for (int i = 0; i < count; ++i) {
    activity_.Step();
    const std::string& key = rowKeys_[random_() % rowKeys_.size()];
    RowRecord& row = rows_.at(key);
    // One put of a row at a time, so that its report says which version it was.
    if (row.pending != 0) continue;
    const uint64_t version = ++made_;
    // Noted before the put is handed over, and kept even if it is refused, so that a read which
    // shows this version is not taken for a wrong one.
    row.maybe.push_back(version);
    const int err = shared_.table.puts().PutRow(std::make_unique<TestRow>(
        reports_, key,
        std::vector<TestCell>{
            {.value = row.Value(version), .version = static_cast<int64_t>(version)}}));
    // A refused row is never reported.
    if (err == 0) row.pending = version;
  }
}

void Worker::ScanRows() {
  std::map<std::string, bool> seen;
  const Doing doing(activity_, "scanning rows");
  (void)CheckScan(kKeyPrefixes[random_() % (sizeof(kKeyPrefixes) - 1)], &seen);
}

void Worker::Flush() {
  const Doing doing(activity_, "flushing puts");
  // The rows' reports say what became of them.
  (void)shared_.table.puts().FlushPutBuffers();
}

void Worker::TakeReports() {
  for (const auto& [key, result] : reports_.Take()) {
    const auto row = rows_.find(key);
    if (row == rows_.end()) {
      Fail("a report for the row " + key + ", which this thread did not put");
    } else if (row->second.pending == 0) {
      Fail("a second report for the row " + key);
    } else {
      // With 4 stored and 5 and 7 possible, a good report for 7 makes 7 the stored version and
      // clears the others. A bad one changes neither, as the put may still have taken effect; only
      // the row becomes free for its next put.
      if (result == 0) row->second.Stored(row->second.pending);
      row->second.pending = 0;
    }
  }
}

void Worker::Settle() {
  const Doing doing(activity_, "settling the puts");
  // A failed flush may be tried again at once; puts that are still unreported after the last try
  // are caught by the wait below.
  for (int tries = 0; tries < kTries && shared_.table.puts().FlushPutBuffers() != 0; ++tries) {
    activity_.Step();
  }
  const auto unreported = [this] {
    TakeReports();
    size_t count = 0;
    for (const auto& [key, row] : rows_) count += row.pending != 0 ? 1 : 0;
    return count;
  };
  // The reports come at the pace of the writer threads, however slow: only a wait in which none
  // comes is a failure.
  for (size_t left = unreported(); left > 0; left = unreported()) {
    // Each round needs just one more report. Its 60 seconds must stay below the watchdog's 120,
    // since nothing steps on during the wait.
    if (!Eventually([&] { return unreported() < left; }, std::chrono::seconds(60))) {
      return Fail(std::to_string(left) + " puts never reported");
    }
    activity_.Step();
  }
}

void Worker::Verify() {
  const Doing doing(activity_, "checking the files");
  for (const auto& [path, file] : files_) {
    activity_.Step();
    const int exists = ExistsNow(path);
    if (exists < 0) {
      Fail("cannot tell whether " + path + " exists");
    } else if (file.presence == Presence::Absent && exists == 1) {
      Fail("the removed " + path + " is back");
    } else if (file.presence == Presence::Present && exists == 0) {
      Fail("the acknowledged " + path + " is lost");
    } else if (exists == 1) {
      int err = 0;
      // Only an error is worth another try. Wrong bytes are reported inside the read itself and do
      // not count as an error here.
      for (int tries = 0; tries < kTries && (err = CheckRead(path, file)) != 0; ++tries) {
      }
      if (err != 0) Fail("cannot read " + path + ": errno " + std::to_string(err));
      // What the servers hold, as well as what the client shows.
      if (file.whole) CheckStored(path, file);
    }
  }
  for (const auto& [source, target] : renames_) {
    activity_.Step();
    // Exactly one name must be left: 0 means that the file is lost, 2 that it was doubled. An
    // unknown answer adds -1, so the sum cannot reach 1 and the pair is reported.
    const int there = ExistsNow(source) + ExistsNow(target);
    if (there != 1) {
      Fail("after a failed rename, " + std::to_string(there) + " of " + source + " and " + target +
           " exist");
    }
  }
  for (const auto& [path, presence] : dirs_) {
    activity_.Step();
    if (presence == Presence::Present && ExistsNow(path) != 1)
      Fail("the directory " + path + " is lost");
  }
}

void Worker::CheckStored(const std::string& path, const FileRecord& file) {
  try {
    // An exception that left the worker's thread would end the whole process, so a refused read is
    // turned into a failure of the run.
    const std::string stored = shared_.cluster.Read(path);
    // The sizes are compared first, because the comparison of bytes accepts data that stops short
    // of the file's end.
    if (stored.size() != file.size || !ExpectedBytes(file).Mismatch(0, stored).empty()) {
      Fail("the cluster holds other bytes for " + path);
    }
  } catch (const std::runtime_error& refused) {
    Fail("the cluster cannot read " + path + ": " + refused.what());
  }
}

const std::string* Worker::PickFile(Pick pick) {
  if (filePaths_.empty()) return nullptr;
  // Eight draws and then null, for which the callers skip their turn, so that a list with hardly
  // any fitting file cannot hold the worker up. The result points into `filePaths_` and is good
  // only until that list changes.
  for (int tries = 0; tries < 8; ++tries) {
    const std::string& path = filePaths_[random_() % filePaths_.size()];
    const FileRecord& file = files_.at(path);
    const bool movable = file.whole && file.presence == Presence::Present;
    // The names of a failed rename are never picked for removal: deleting one could leave neither,
    // and the final check would take that for a loss.
    if (pick == Pick::kAny || movable ||
        (pick == Pick::kRemovable && file.presence == Presence::Either && !file.renamed)) {
      return &path;
    }
  }
  return nullptr;
}

void Worker::ForgetRemoved() {
  // The paths go before the records, since the test looks each path up in `files_` and would throw
  // for one already erased.
  std::erase_if(filePaths_, [&](const std::string& path) {
    return files_.at(path).presence == Presence::Absent;
  });
  std::erase_if(files_, [](const auto& file) { return file.second.presence == Presence::Absent; });
}

std::string Worker::PickDir() {
  for (int tries = 0; tries < 4; ++tries) {
    // There is always something to draw from, as the constructor enters the worker's own
    // directory, which is also the answer when four draws find none that is certain.
    auto dir = dirs_.begin();
    std::advance(dir, random_() % dirs_.size());
    if (dir->second == Presence::Present) return dir->first;
  }
  return dir_;
}

std::string Worker::NewFileName() { return dir_ + "/f" + std::to_string(++made_); }

int Worker::CheckRead(const std::string& path, const FileRecord& file) {
  const Doing doing(activity_, "reading a file");
  hdfsFile stream = hdfsOpenFile(shared_.fs, path.c_str(), O_RDONLY, 0, 0, 0);
  // ENOENT is also the answer when no server is known, so a lost file shows only once the faults
  // have ended.
  if (stream == nullptr) return errno;
  // Checked only once the open has succeeded, so a removed file that fails to open passes, as it
  // should.
  if (file.presence == Presence::Absent) Fail("the removed " + path + " opens");

  // Small reads now and then, but not so many that a large file takes minutes under the faults.
  std::string buffer(std::max<size_t>(file.size / 32, 1 + random_() % (300 << 10)), '\0');
  const ExpectedBytes expected(file);
  uint64_t offset = 0;
  tSize count = 0;
  while ((count = hdfsRead(shared_.fs, stream, buffer.data(), static_cast<tSize>(buffer.size()))) >
         0) {
    activity_.Step();
    if (std::string wrong = expected.Mismatch(offset, std::string_view(buffer.data(), count));
        !wrong.empty()) {
      Fail(path + " " + wrong);
      break;
    }
    offset += count;
  }
  activity_.Step();
  int err = count < 0 ? errno : 0;
  // Only a whole file has a known end; an unfinished one may stop anywhere before its size.
  if (err == 0 && file.whole && offset != file.size) {
    Fail(path + " ends at " + std::to_string(offset) + " of " + std::to_string(file.size));
  }
  // An empty file is left out, as there is no place in it to draw and the remainder by zero is
  // undefined.
  if (err == 0 && file.size > 0) {
    const uint64_t at = random_() % file.size;
    // The length of the answer is not checked, only that it fits: from 90 in a file of 100 bytes,
    // 10 or fewer may match, while 11 would be reported as too many.
    count = hdfsPread(shared_.fs, stream, static_cast<tOffset>(at), buffer.data(),
                      static_cast<tSize>(buffer.size()));
    if (count < 0) {
      err = errno;
    } else if (std::string wrong = expected.Mismatch(at, std::string_view(buffer.data(), count));
               !wrong.empty()) {
      Fail(path + " " + wrong + ", by a positioned read");
    }
  }
  (void)hdfsCloseFile(shared_.fs, stream);
  return err;
}

int Worker::CheckScan(char prefix, std::map<std::string, bool>* seen) {
  // Rows stored later may have been stored after the scan passed their keys.
  std::vector<std::string> due;
  // Cuts "bw03-00000000" to "bw03-". The scan stops before "bw03.", as '.' comes right after '-'
  // in ASCII, so the range holds this worker's rows under the prefix and no others. The cut relies
  // on a worker index of at most two digits.
  const std::string start = RowKey(prefix, index_, 0).substr(0, 5);
  for (const auto& [key, row] : rows_) {
    if (key.starts_with(start) && row.stored != 0) due.push_back(key);
  }
  const int err = ScanRange(
      shared_.table, start, start.substr(0, 4) + ".",
      [&](const std::string& key, const std::string* value) {
        activity_.Step();
        const auto row = rows_.find(key);
        if (row == rows_.end()) {
          Fail("a scan shows the row " + key + ", which nobody put");
        } else if (const uint64_t version = value == nullptr ? 0 : row->second.Match(*value)) {
          // What a scan has shown is stored, even if its put failed or is not yet reported, so
          // from here on an older version counts as wrong.
          row->second.Stored(version);
        } else {
          Fail("a scan shows an old or unknown value of the row " + key);
        }
        (*seen)[key] = true;
      });
  // A scan that broke off may not have reached every due row, so missing ones are looked for only
  // after a complete scan.
  if (err != 0) return err;
  for (const std::string& key : due) {
    if (!seen->contains(key)) Fail("a scan lacks the acknowledged row " + key);
  }
  return 0;
}

int Worker::ExistsNow(const std::string& path) {
  for (int tries = 0; tries < kTries; ++tries) {
    hdfsFileInfo* info = hdfsGetPathInfo(shared_.fs, path.c_str());
    if (info != nullptr) {
      hdfsFreeFileInfo(info, 1);
      return 1;
    }
    // Only ENOENT is taken as an answer; after any other error the question is asked again, and -1
    // in the end means that it stayed open.
    if (errno == ENOENT) return 0;
    std::this_thread::sleep_for(milliseconds(200));
  }
  return -1;
}

void Worker::Fail(const std::string& what) const {
  // Workers may fail at the same time: the verdict takes its own lock, and the index tells their
  // lines apart.
  shared_.verdict.Fail("thread " + std::to_string(index_) + ": " + what);
}

}  // namespace tovi::fs::test
