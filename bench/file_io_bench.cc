// Reading and writing a file through a client, against a server on this host (the page pool), on
// another (the socket), and on another with encryption.
//
//   files*/read   1 MiB a call, in 8 KiB vectors, from a file of 16 MiB
//   files*/read-N the same from N threads at once (2, 4 or 8), each in its own part of the file
//   files*/write  1 MiB a call, written out before the call returns
//   files-stream/write-256m, write-2g
//                 a file written from start to end in calls of 128 KiB, as a program streams one,
//                 and written out at the end; the server checks the data and forgets it

#include <sys/uio.h>

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench.h"
#include "fs/client/cache/inode.h"
#include "fs/client/client.h"
#include "fs/client/io/file_io.h"
#include "fs/client/process/startup.h"
#include "fs/security/clusterconf.h"
#include "tests/cluster/cluster_control.h"
#include "tests/support/sample_data.h"

namespace tovi::fs::bench {
namespace {

constexpr size_t kCallBytes = 1 << 20;
constexpr size_t kFileBytes = 16 * kCallBytes;
constexpr size_t kPage = 8192;
constexpr size_t kStreamCallBytes = 128 << 10;

// The buffer of one call, in 8 KiB vectors. A reader needs one of its own.
struct CallBuffer {
  explicit CallBuffer(uint32_t seed) : bytes(test::SampleNoise(kCallBytes, seed)) {
    for (size_t done = 0; done < kCallBytes; done += kPage) {
      iov.push_back({bytes.data() + done, kPage});
    }
  }

  std::string bytes;
  std::vector<iovec> iov;
};

// A client of the cluster that the process runs under, with one file open.
class OpenFile {
 public:
  explicit OpenFile(bool discardWrites = false) {
    const test::ClusterControl cluster = test::ClusterControl::Attach();
    cluster.Tune({.record = false, .discardWrites = discardWrites});
    cluster.MakeFile("/bench", test::SampleNoise(kFileBytes));
    Require(InitializeClient({.memPoolSize = 4 * 2560, .numWriterThreads = 4}) == 0, "start-up");
    // Reading the file is what tells the library whether the cluster is secure.
    std::vector<ClusterConfEntry> clusters;
    Require(ReadClusterList(ClusterConfLocation(), &clusters) == 0, "the clusters file");
    int err = 0;
    client_ = TovClient::GetClient(
        {.clusterName = cluster.Name(), .dudaIps = cluster.DudaAddresses()}, &err);
    Require(err == 0 && client_->Open("/bench", &inode_) == 0, "opening the file");
  }
  ~OpenFile() { Require(client_->Close(std::move(inode_)) == 0, "closing the file"); }

  bool Read(size_t call, CallBuffer& into) {
    ReadOutcome outcome;
    return client_->ReadRPC(*inode_, {.startOff = Offset(call), .iov = into.iov}, &outcome) ==
           static_cast<int>(kCallBytes);
  }
  bool Read(size_t call) { return Read(call, buffer_); }

  bool Write(size_t call) {
    return client_->WriteBuffered(*inode_, Offset(call), buffer_.iov) ==
               static_cast<int>(kCallBytes) &&
           inode_->FlushBuffers(0, /*wait=*/true) == 0;
  }

  // Writes `bytes` from offset 0 on, and then waits until all of it is written.
  bool Stream(uint64_t bytes) {
    const std::span<const iovec> call = std::span(buffer_.iov).first(kStreamCallBytes / kPage);
    for (uint64_t offset = 0; offset < bytes; offset += kStreamCallBytes) {
      if (client_->WriteBuffered(*inode_, offset, call) != static_cast<int>(kStreamCallBytes)) {
        return false;
      }
    }
    return inode_->FlushBuffers(0, /*wait=*/true) == 0;
  }

 private:
  static uint64_t Offset(size_t call) { return call % (kFileBytes / kCallBytes) * kCallBytes; }

  std::unique_ptr<TovClient> client_;
  InodeRef inode_;
  CallBuffer buffer_{2};
};

void MeasureFile(Runner& runner) {
  OpenFile file;
  const Workload workload = {.bytes = kCallBytes};
  size_t call = 0;
  runner.Measure("read", workload, [&](benchmark::State& state) {
    for (auto _ : state) Require(file.Read(call++), "a read");
  });
  // Each reader keeps to its own part of the file.
  for (const int readers : {2, 4, 8}) {
    runner.Measure("read-" + std::to_string(readers), {.bytes = kCallBytes, .threads = readers},
                   [&, readers](benchmark::State& state) {
                     CallBuffer buffer(state.thread_index() + 3);
                     const size_t first =
                         state.thread_index() * (kFileBytes / kCallBytes / readers);
                     for (size_t next = first; auto _ : state) {
                       Require(file.Read(next++, buffer), "a read");
                     }
                   });
  }
  runner.Measure("write", workload, [&](benchmark::State& state) {
    for (auto _ : state) Require(file.Write(call++), "a write");
  });
}

// Peak memory is measured for each case on its own, so the two lengths show whether it grows with
// the stream.
void MeasureStream(Runner& runner) {
  OpenFile file(/*discardWrites=*/true);
  for (const auto& [name, bytes] :
       {std::pair{"write-256m", uint64_t{256} << 20}, std::pair{"write-2g", uint64_t{2} << 30}}) {
    runner.Measure(name, {.bytes = static_cast<int64_t>(bytes), .passes = 1, .repetitions = 3},
                   [&, bytes = bytes](benchmark::State& state) {
                     for (auto _ : state) Require(file.Stream(bytes), "a stream");
                   });
  }
}

const Group local("files", UnderCluster(), MeasureFile);
const Group remote("files-remote", UnderCluster({"--remote"}), MeasureFile);
const Group secure("files-secure", UnderCluster({"--secure", "--remote"}), MeasureFile);
const Group stream("files-stream", UnderCluster({"--remote"}), MeasureStream);

const Section section(
    Section::kFiles, "files",
    {
        {"read, local", Figure::kThroughput, "files/read", "tcp/read"},
        {"read, remote", Figure::kThroughput, "files-remote/read", "tcp/read", AtLeast(0.45)},
        {"read, 4 threads", Figure::kThroughput, "files-remote/read-4", "files-remote/read",
         AtLeast(1.5)},
        {"read, encrypted", Figure::kThroughput, "files-secure/read", "files-remote/read",
         AtLeast(0.5)},
        {"write, local", Figure::kThroughput, "files/write", "tcp/write"},
        {"write, local", Figure::kThroughput, "files/write", "files-remote/write", AtLeast(1.0)},
        {"write, remote", Figure::kThroughput, "files-remote/write", "tcp/write", AtLeast(0.6)},
        {"write, encrypted", Figure::kThroughput, "files-secure/write", "files-remote/write",
         AtLeast(0.5)},
        {"stream, remote", Figure::kThroughput, "files-stream/write-2g", "tcp/write"},
        {"stream, peak memory", Figure::kPeakMemory, "files-stream/write-2g",
         "files-stream/write-256m", AtMost(1.1)},
    });

}  // namespace
}  // namespace tovi::fs::bench
