// The C interface over the test cluster: calls of 128 KiB on a plain file, set against a bare TCP
// request and reply of the same size, and small calls on names.
//
//   hdfs/read, hdfs/write                 servers reached through sockets
//   hdfs/read4                            four threads, each with a stream of its own
//   hdfs/read-lz4, hdfs/write-lz4         a file stored compressed
//   hdfs/path-info                        hdfsGetPathInfo of a file
//   hdfs-local/read, hdfs-local/write     servers on this host, through shared memory
//   hdfs-secure/read, hdfs-secure/write   encrypted on the wire
//   hdfs-stream/256m, hdfs-stream/2g      the peak memory of writing that much in one stream

#include <fcntl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "fs/proto/common.pb.h"
#include "hdfs.h"
#include "tests/cluster/cluster_control.h"

namespace tovi::fs::bench {
namespace {

constexpr tSize kCallBytes = 128 << 10;
// Large enough that reads come from the servers, small enough to write in a moment.
constexpr tOffset kFileBytes = 64 << 20;
// Writes are sent in the background: waiting for them now and then makes the figure theirs.
constexpr int kCallsPerFlush = 32;

hdfsFS Connect() {
  test::ClusterControl::Attach().Tune({.record = false});
  hdfsFS fs = hdfsConnect("default", 0);
  Require(fs != nullptr, "connecting");
  return fs;
}

std::string Text(size_t size) {
  static constexpr std::string_view kWords = "the quick brown fox jumps over a lazy dog and ";
  std::string text;
  text.reserve(size);
  for (uint32_t i = 0; text.size() < size; ++i) {
    text.append(kWords.substr(i % 7, kWords.size() - i % 7)).append(std::to_string(i));
  }
  text.resize(size);
  return text;
}

void MakeFile(hdfsFS fs, const char* path, const std::string& block) {
  hdfsFile file = hdfsOpenFile(fs, path, O_WRONLY, 0, 0, 0);
  Require(file != nullptr, "creating a file");
  for (tOffset done = 0; done < kFileBytes; done += kCallBytes) {
    Require(hdfsWrite(fs, file, block.data(), kCallBytes) == kCallBytes, "writing a file");
  }
  Require(hdfsCloseFile(fs, file) == 0, "closing a file");
}

hdfsFile OpenForReading(hdfsFS fs, const char* path) {
  hdfsFile file = hdfsOpenFile(fs, path, O_RDONLY, 0, 0, 0);
  Require(file != nullptr, "opening a file");
  return file;
}

// One call of kCallBytes, starting again at the end of the file.
void ReadCall(hdfsFS fs, hdfsFile file, std::vector<char>& buffer) {
  if (hdfsTell(fs, file) >= kFileBytes) Require(hdfsSeek(fs, file, 0) == 0, "a seek");
  Require(hdfsRead(fs, file, buffer.data(), kCallBytes) == kCallBytes, "a read");
}

void MeasureReads(Runner& runner, hdfsFS fs, const std::string& name, const char* path) {
  std::vector<char> buffer(kCallBytes);
  hdfsFile file = OpenForReading(fs, path);
  runner.Measure(name, {.bytes = kCallBytes}, [&](benchmark::State& state) {
    for (auto _ : state) ReadCall(fs, file, buffer);
  });
  Require(hdfsCloseFile(fs, file) == 0, "closing a file");
}

void MeasureWrites(Runner& runner, hdfsFS fs, const std::string& name, const char* path) {
  // Overwritten in place, so that the servers' store does not grow.
  const std::string block = Text(kCallBytes);
  hdfsFile file = hdfsOpenFile(fs, path, O_WRONLY | O_APPEND, 0, 0, 0);
  Require(file != nullptr, "opening a file for writing");
  tOffset offset = 0;
  int calls = 0;
  runner.Measure(name, {.bytes = kCallBytes}, [&](benchmark::State& state) {
    for (auto _ : state) {
      Require(hdfsPwrite(fs, file, offset, block.data(), kCallBytes) == kCallBytes, "a write");
      offset = (offset + kCallBytes) % kFileBytes;
      if (++calls % kCallsPerFlush == 0) Require(hdfsFlush(fs, file) == 0, "a flush");
    }
  });
  Require(hdfsCloseFile(fs, file) == 0, "closing a file");
}

// Reads and writes of a plain file: the same in every kind of cluster.
hdfsFS MeasureDataPath(Runner& runner) {
  hdfsFS fs = Connect();
  MakeFile(fs, "/bench/plain", Text(kCallBytes));
  MeasureReads(runner, fs, "read", "/bench/plain");
  MeasureWrites(runner, fs, "write", "/bench/plain");
  return fs;
}

const Group remote("hdfs", UnderCluster({"--remote"}), [](Runner& runner) {
  hdfsFS fs = MeasureDataPath(runner);

  if (runner.Wants("read4")) {
    constexpr int kThreads = 4;
    std::vector<hdfsFile> files;
    std::vector<std::vector<char>> buffers(kThreads, std::vector<char>(kCallBytes));
    for (int i = 0; i < kThreads; ++i) files.push_back(OpenForReading(fs, "/bench/plain"));
    runner.Measure("read4", {.bytes = kCallBytes, .threads = kThreads},
                   [&](benchmark::State& state) {
                     const int i = state.thread_index();
                     for (auto _ : state) ReadCall(fs, files[i], buffers[i]);
                   });
    for (hdfsFile file : files) Require(hdfsCloseFile(fs, file) == 0, "closing a file");
  }

  if (runner.Wants("read-lz4") || runner.Wants("write-lz4")) {
    test::ClusterControl::Attach().MakeDir("/lz4", {.codec = FCT_LZ4});
    MakeFile(fs, "/lz4/file", Text(kCallBytes));
    MeasureReads(runner, fs, "read-lz4", "/lz4/file");
    MeasureWrites(runner, fs, "write-lz4", "/lz4/file");
  }

  if (runner.Wants("path-info")) {
    test::ClusterControl::Attach().MakeFile("/bench/small", "x");
    runner.Measure("path-info", {}, [&](benchmark::State& state) {
      for (auto _ : state) {
        hdfsFileInfo* info = hdfsGetPathInfo(fs, "/bench/small");
        Require(info != nullptr, "path information");
        hdfsFreeFileInfo(info, 1);
      }
    });
  }
});

const Group local("hdfs-local", UnderCluster(), [](Runner& runner) { MeasureDataPath(runner); });

const Group secure("hdfs-secure", UnderCluster({"--secure", "--remote"}),
                   [](Runner& runner) { MeasureDataPath(runner); });

// The servers keep none of it, so that only the client's memory is measured.
void MeasureStream(Runner& runner, hdfsFS fs, const std::string& name, int64_t bytes) {
  if (!runner.Wants(name)) return;
  const std::string block = Text(kCallBytes);
  hdfsFile file = hdfsOpenFile(fs, ("/stream/" + name).c_str(), O_WRONLY, 0, 0, 0);
  Require(file != nullptr, "creating a file");
  runner.Measure(
      name, {.bytes = bytes, .passes = 1, .repetitions = 1}, [&](benchmark::State& state) {
        for (auto _ : state) {
          for (int64_t done = 0; done < bytes; done += kCallBytes) {
            Require(hdfsWrite(fs, file, block.data(), kCallBytes) == kCallBytes, "a write");
          }
          Require(hdfsFlush(fs, file) == 0, "a flush");
        }
      });
  Require(hdfsCloseFile(fs, file) == 0, "closing a file");
}

const Group stream("hdfs-stream", UnderCluster({"--remote"}), [](Runner& runner) {
  hdfsFS fs = Connect();
  test::ClusterControl::Attach().Tune({.discardWrites = true});
  MeasureStream(runner, fs, "256m", int64_t{256} << 20);
  MeasureStream(runner, fs, "2g", int64_t{2} << 30);
});

const Section section(
    Section::kFiles, "c-interface",
    {
        {"read, remote", Figure::kThroughput, "hdfs/read", "tcp/read", AtLeast(0.45)},
        {"write, remote", Figure::kThroughput, "hdfs/write", "tcp/write", AtLeast(0.6)},
        {"read, local", Figure::kThroughput, "hdfs-local/read", "hdfs/read", AtLeast(1.0)},
        {"write, local", Figure::kThroughput, "hdfs-local/write", "hdfs/write", AtLeast(1.0)},
        {"read, 4 threads", Figure::kThroughput, "hdfs/read4", "hdfs/read", AtLeast(1.5)},
        {"read, encrypted", Figure::kThroughput, "hdfs-secure/read", "hdfs/read", AtLeast(0.5)},
        {"write, encrypted", Figure::kThroughput, "hdfs-secure/write", "hdfs/write", AtLeast(0.5)},
        {"read, lz4 file", Figure::kThroughput, "hdfs/read-lz4", "hdfs/read"},
        {"write, lz4 file", Figure::kThroughput, "hdfs/write-lz4", "hdfs/write"},
        {"read, remote", Figure::kCpuTime, "hdfs/read", "tcp/read"},
        {"path information", Figure::kTime, "hdfs/path-info", "tcp/small"},
        {"peak memory, 256 MiB written", Figure::kPeakMemory, "hdfs-stream/256m"},
        {"peak memory, 2 GiB written", Figure::kPeakMemory, "hdfs-stream/2g", "hdfs-stream/256m",
         AtMost(1.05)},
    });

}  // namespace
}  // namespace tovi::fs::bench
