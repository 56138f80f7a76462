// Reading and writing a file through a client, against a server on this host (the page pool), on
// another (the socket), and on another with encryption.
//
//   files*/read   1 MiB a call, in 8 KiB vectors, from a file of 16 MiB
//   files*/write  1 MiB a call, written out before the call returns

#include <sys/uio.h>

#include <memory>
#include <string>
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

// A client of the cluster that the process runs under, with one file open.
class OpenFile {
 public:
  OpenFile() {
    const test::ClusterControl cluster = test::ClusterControl::Attach();
    cluster.Tune({.record = false});
    cluster.MakeFile("/bench", test::SampleNoise(kFileBytes));
    Require(InitializeClient({.memPoolSize = 4 * 2560, .numWriterThreads = 4}) == 0, "start-up");
    // Reading the file is what tells the library whether the cluster is secure.
    std::vector<ClusterConfEntry> clusters;
    Require(ReadClusterList(ClusterConfLocation(), &clusters) == 0, "the clusters file");
    int err = 0;
    client_ = TovClient::GetClient(
        {.clusterName = cluster.Name(), .dudaIps = cluster.DudaAddresses()}, &err);
    Require(err == 0 && client_->Open("/bench", &inode_) == 0, "opening the file");

    buffer_ = test::SampleNoise(kCallBytes, 2);
    for (size_t done = 0; done < kCallBytes; done += kPage) {
      iov_.push_back({buffer_.data() + done, kPage});
    }
  }
  ~OpenFile() { Require(client_->Close(std::move(inode_)) == 0, "closing the file"); }

  bool Read(size_t call) {
    ReadOutcome outcome;
    return client_->ReadRPC(*inode_, {.startOff = Offset(call), .iov = iov_}, &outcome) ==
           static_cast<int>(kCallBytes);
  }

  bool Write(size_t call) {
    return client_->WriteBuffered(*inode_, Offset(call), iov_) == static_cast<int>(kCallBytes) &&
           inode_->FlushBuffers(0, /*wait=*/true) == 0;
  }

 private:
  static uint64_t Offset(size_t call) { return call % (kFileBytes / kCallBytes) * kCallBytes; }

  std::unique_ptr<TovClient> client_;
  InodeRef inode_;
  std::string buffer_;
  std::vector<iovec> iov_;
};

void MeasureFile(Runner& runner) {
  OpenFile file;
  const Workload workload = {.bytes = kCallBytes};
  size_t call = 0;
  runner.Measure("read", workload, [&](benchmark::State& state) {
    for (auto _ : state) Require(file.Read(call++), "a read");
  });
  runner.Measure("write", workload, [&](benchmark::State& state) {
    for (auto _ : state) Require(file.Write(call++), "a write");
  });
}

const Group local("files", UnderCluster(), MeasureFile);
const Group remote("files-remote", UnderCluster({"--remote"}), MeasureFile);
const Group secure("files-secure", UnderCluster({"--secure", "--remote"}), MeasureFile);

const Section section(
    Section::kFiles, "files",
    {
        {"read, local", Figure::kThroughput, "files/read", "tcp/read"},
        {"read, remote", Figure::kThroughput, "files-remote/read", "tcp/read"},
        {"read, encrypted", Figure::kThroughput, "files-secure/read", "files-remote/read"},
        {"write, local", Figure::kThroughput, "files/write", "tcp/write"},
        {"write, remote", Figure::kThroughput, "files-remote/write", "tcp/write"},
        {"write, encrypted", Figure::kThroughput, "files-secure/write", "files-remote/write"},
    });

}  // namespace
}  // namespace tovi::fs::bench
