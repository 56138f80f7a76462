// A file server on this host reads a local write's data from the page pool, and writes a local
// read's data into it, when it gets to the request. A try that ends without a reply leaves it free
// to do that later, so the pages that the request names must never be handed out again, though
// the call is tried once more and succeeds.

#include <sys/uio.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs/client/file_attr.h"
#include "fs/client/io/file_layout.h"
#include "fs/client/location/cidcache.h"
#include "fs/client/process/settings.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/rpc/binding_table.h"
#include "fs/rpc/channel.h"
#include "fs/rpc/connection.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcthr.h"
#include "tests/client/io/file_io_fixture.h"
#include "tests/support/eventually.h"

namespace tovi::fs::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kRpcTimeout = 30s;
constexpr size_t kCluster = 64 << 10;

// What another call at the server does while a request is held there.
enum class Ending { Nothing, ServerClosesTheConnection, CallTimesOut, StreamCannotBeTrusted };

struct Case {
  const char* name;
  Ending ending;
};

const Case kCases[] = {
    // The pages go back to the pool once the reply is in.
    {"nothing: the server is only slow", Ending::Nothing},
    {"the server closes the connection", Ending::ServerClosesTheConnection},
    {"another call times out", Ending::CallTimesOut},
    // Its reply's length is damaged, so that the client takes what follows for a part of it.
    {"the client cannot trust the connection", Ending::StreamCannotBeTrusted},
};

class SharedPages : public FileIoFixture, public testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    Start({.cluster = {.secure = GetParam()}});
    ASSERT_EQ(SetRpcTimeout(kRpcTimeout / 1s), 0);
    other_ = cluster().MakeFile("/other", "other");
  }

  // A status call, at the server that holds the request, meets `ending`, and then succeeds.
  void EndWith(Ending ending) {
    const FaultScript status = cluster().On(GetattrProc).At(Node::Fs0);
    switch (ending) {
      case Ending::Nothing:
        return;
      case Ending::ServerClosesTheConnection:
        status.Disconnect();
        break;
      case Ending::CallTimesOut:
        status.Delay(5s);
        break;
      case Ending::StreamCannotBeTrusted:
        status.Lengthen(1u << 31);
        break;
    }
    const uint32_t connection = ConnectionId();
    ASSERT_NE(connection, 0u);
    std::future<int> asked = std::async(std::launch::async, [&] {
      TovClntFileAttr attr;
      return client().GetAttr(other_, &attr);
    });
    // The clock moves on only once the call is out.
    ASSERT_TRUE(Eventually([&] { return cluster().Count(GetattrProc, Node::Fs0) > 0; }));
    // Only a time-out needs it. Otherwise the clock stays, or the calls that the held request's
    // retry makes meanwhile, to the DUDA among them, might time out.
    while (asked.wait_for(100ms) != std::future_status::ready) {
      if (ending == Ending::CallTimesOut) clock().Advance(kRpcTimeout);
    }
    EXPECT_EQ(asked.get(), 0);
    EXPECT_EQ(cluster().Calls(GetattrProc).at(0).node, Node::Fs0);
    if (ending != Ending::StreamCannotBeTrusted) return;
    // The data that the call did not take closed the connection at once, and the call was tried
    // again.
    EXPECT_TRUE(Eventually([&] { return ConnectionId() != connection; }));
  }

  // Of the connection to Fs0.
  uint32_t ConnectionId() const {
    RpcBinding* server = client().cidCache().GetBinding(other_.cid(), Route::kReplica);
    // The RPC thread's to change, and so to read.
    uint32_t id = 0;
    RpcThr::RunOnRpcThread([&] { id = server->GetChannel().Peers()[0].MyConnId(); });
    return id;
  }

  // Whether the client has a connection to `node`, made or being made.
  bool ConnectedTo(Node node) const {
    const NodeAddress address = cluster().AddressOf(node);
    bool connected = false;
    RpcThr::RunOnRpcThread([&] {
      for (const Connection* connection : BindingTable::Instance().WellKnownConnections()) {
        connected |= connection->Ip() == address.ip &&
                     connection->GetChannel().Traits().port == address.port &&
                     connection->Socket() != nullptr;
      }
    });
    return connected;
  }

  // Once the server has answered the held call, its reply unsent or not.
  bool HeldCallIsDone(Procedure procedure) const {
    return cluster().Calls(procedure).at(0).status.has_value();
  }

  static bool PoolAddsUp() {
    return shmem->NumFreePages() + shmem->NumWithheldPages() == shmem->TotalPages();
  }

  FidMsg other_;
};

TEST_P(SharedPages, AHeldWriteStillFindsItsDataWhenTheServerGetsToIt) {
  // Bytes of one value have the same checksums whatever the value, so the server cannot tell what
  // came into the pages later from the data.
  const std::string a(kCluster, 'A');
  const std::string b(8 * kCluster, 'B');
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/f" + std::to_string(&c - kCases);
    cluster().MakeFile(path);
    // A client that has not dropped Fs0 for the last case's failure.
    Reconnect();
    InodeRef inode = Open(path);
    cluster().ForgetCalls();
    const int withheld = shmem->NumWithheldPages();
    cluster().On(FileWriteMCProc).At(Node::Fs0).Times(1).Stall();
    ASSERT_EQ(Write(*inode, 0, a), static_cast<int>(a.size()));
    std::future<int> flushed =
        std::async(std::launch::async, [&] { return inode->FlushBuffers(0, /*wait=*/true); });
    ASSERT_TRUE(Eventually([&] { return cluster().Count(FileWriteMCProc, Node::Fs0) == 1; }));

    EndWith(c.ending);
    // The write may have been sent again and have succeeded, and its buffer have been freed.
    flushed.wait_for(1s);
    for (size_t offset = 0; offset < b.size(); offset += kCluster) {
      ASSERT_EQ(Write(*inode, a.size() + offset, b.substr(offset, kCluster)),
                static_cast<int>(kCluster));
    }
    client().FlushBuffersNoWait(*inode);
    ASSERT_TRUE(Eventually([&] { return cluster().Read(path, a.size()) == b; }));

    cluster().Release();
    EXPECT_EQ(flushed.get(), 0);
    ASSERT_TRUE(Eventually([&] { return HeldCallIsDone(FileWriteMCProc); }));
    EXPECT_EQ(client().Close(std::move(inode)), 0);
    EXPECT_TRUE(cluster().Read(path) == a + b);
    if (c.ending == Ending::Nothing) {
      EXPECT_EQ(shmem->NumWithheldPages(), withheld);
    }
  }
  EXPECT_TRUE(Eventually(PoolAddsUp));
}

TEST_P(SharedPages, AHeldReadLeavesThePagesHandedOutNextAlone) {
  const std::string a(kCluster, 'A');
  cluster().MakeFile("/f", a);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Reconnect();
    InodeRef inode = Open("/f");
    cluster().ForgetCalls();
    const int withheld = shmem->NumWithheldPages();
    cluster().On(FileReadMCProc).At(Node::Fs0).Times(1).Stall();
    // The caller's buffer is no pool page, so the server fills staging pages of the pool.
    std::future<ReadResult> read =
        std::async(std::launch::async, [&] { return Read(*inode, 0, a.size()); });
    ASSERT_TRUE(Eventually([&] { return cluster().Count(FileReadMCProc, Node::Fs0) == 1; }));

    EndWith(c.ending);
    read.wait_for(1s);
    // Every page that the pool would hand out next.
    std::vector<iovec> next(shmem->NumFreePages());
    ASSERT_TRUE(shmem->AllocIov(next));
    for (const iovec& page : next) {
      std::fill_n(static_cast<char*>(page.iov_base), page.iov_len, 'B');
    }

    cluster().Release();
    EXPECT_TRUE(read.get().bytes == a);
    ASSERT_TRUE(Eventually([&] { return HeldCallIsDone(FileReadMCProc); }));
    const auto isIntact = [](const iovec& page) {
      const char* bytes = static_cast<const char*>(page.iov_base);
      return std::all_of(bytes, bytes + page.iov_len, [](char byte) { return byte == 'B'; });
    };
    EXPECT_TRUE(std::ranges::all_of(next, isIntact));
    shmem->FreeIov(next);
    EXPECT_EQ(client().Close(std::move(inode)), 0);
    if (c.ending == Ending::Nothing) {
      EXPECT_EQ(shmem->NumWithheldPages(), withheld);
    }
  }
  EXPECT_TRUE(Eventually(PoolAddsUp));
}

// A caller that reads into pool pages of its own has the server write there in place. Once a try
// that named them has gone unanswered, the retry names pages of the pool that no request has named,
// and the data is copied over from there.
TEST_P(SharedPages, ARetryNamesNoneOfTheCallersPagesThatAHeldTryNamed) {
  const std::string a(2 * BlockSize, 'A');
  cluster().MakeFile("/f", a);
  for (const Ending ending : {Ending::Nothing, Ending::ServerClosesTheConnection}) {
    SCOPED_TRACE(ending == Ending::Nothing ? "slow" : "connection closed");
    Reconnect();
    InodeRef inode = Open("/f");
    cluster().ForgetCalls();
    std::vector<iovec> caller(2);
    ASSERT_TRUE(shmem->AllocIov(caller));
    std::vector<uint32_t> callerPages;
    for (const iovec& page : caller) callerPages.push_back(shmem->GetPageIndex(page.iov_base));
    cluster().On(FileReadMCProc).At(Node::Fs0).Times(1).Stall();
    std::future<int> read = std::async(std::launch::async, [&] {
      ReadOutcome outcome;
      return client().ReadRPC(*inode, {.startOff = 0, .iov = caller}, &outcome);
    });
    ASSERT_TRUE(Eventually([&] { return cluster().Count(FileReadMCProc, Node::Fs0) == 1; }));

    EndWith(ending);
    if (ending == Ending::Nothing) cluster().Release();
    ASSERT_EQ(read.get(), static_cast<int>(a.size()));
    const auto isA = [](const iovec& page) {
      const char* bytes = static_cast<const char*>(page.iov_base);
      return std::all_of(bytes, bytes + page.iov_len, [](char byte) { return byte == 'A'; });
    };
    EXPECT_TRUE(std::ranges::all_of(caller, isA));
    const auto reads = cluster().Requests<ReadFileRequest>(FileReadMCProc);
    ASSERT_EQ(reads.size(), ending == Ending::Nothing ? 1u : 2u);
    const auto named = [&](size_t k) {
      const auto& indexes = reads[k].request.shmindex();
      return std::vector<uint32_t>(indexes.begin(), indexes.end());
    };
    EXPECT_EQ(named(0), callerPages);
    EXPECT_EQ(shmem->IsWithheld(caller[0].iov_base), ending != Ending::Nothing);
    if (reads.size() == 2) {
      EXPECT_FALSE(reads[1].request.isremote());
      for (const uint32_t index : named(1)) {
        EXPECT_EQ(std::ranges::count(callerPages, index), 0) << "page " << index;
      }
    }

    cluster().Release();
    ASSERT_TRUE(Eventually([&] { return HeldCallIsDone(FileReadMCProc); }));
    shmem->FreeIov(caller);
    EXPECT_EQ(client().Close(std::move(inode)), 0);
  }
  EXPECT_TRUE(Eventually(PoolAddsUp));
}

// A try whose request never left cannot be held by its server: one at a server that has stopped is
// refused its connection, and withholds nothing, whether the read goes on to another server or
// fails. Nor does a server that has been restarted get fewer pages. (That a try whose request left
// before its connection was lost withholds its pages is shown above.)
TEST_P(SharedPages, TriesAtAStoppedServerWithholdNoPage) {
  const std::string a(kCluster, 'A');
  const uint32_t container = cluster().VolumeNamed(kRootVolume).dataContainers.at(1);
  cluster().MakeFile("/f", a, {.container = container});
  cluster().Place(container, {Node::Fs1, Node::Fs2});
  InodeRef inode = Open("/f");
  const int withheld = shmem->NumWithheldPages();
  const auto stop = [&](Node node) {
    cluster().Stop(node);
    // So that the next try connects anew.
    ASSERT_TRUE(Eventually([&] { return !ConnectedTo(node); }));
  };
  const auto lastReadWasLocal = [&] {
    return !cluster().Requests<ReadFileRequest>(FileReadMCProc).back().request.isremote();
  };

  stop(Node::Fs1);
  EXPECT_TRUE(Read(*inode, 0, a.size()).bytes == a);
  EXPECT_TRUE(lastReadWasLocal());
  EXPECT_EQ(cluster().Count(FileReadMCProc, Node::Fs2), 1u);
  EXPECT_EQ(shmem->NumWithheldPages(), withheld);

  stop(Node::Fs2);
  for (int i = 0; i < 2; ++i) EXPECT_LT(Read(*inode, 0, a.size()).result, 0);
  EXPECT_EQ(shmem->NumWithheldPages(), withheld);

  cluster().Restart(Node::Fs1);
  cluster().Restart(Node::Fs2);
  EXPECT_TRUE(Read(*inode, 0, a.size()).bytes == a);
  EXPECT_TRUE(lastReadWasLocal());
  EXPECT_EQ(shmem->NumWithheldPages(), withheld);
  EXPECT_EQ(client().Close(std::move(inode)), 0);
  EXPECT_TRUE(Eventually(PoolAddsUp));
}

// A server that answered a try is done with its pages, even if the reply could not be taken: the
// try withholds none, and the retry goes in place again. A try whose connection was lost once the
// request had gone may still be held there, and withholds its pages; the retry goes through the
// socket.
TEST_P(SharedPages, OnlyATryLeftUnansweredWithholdsItsPages) {
  const std::string a(kCluster, 'A');
  const uint32_t container = cluster().VolumeNamed(kRootVolume).dataContainers.at(1);
  cluster().MakeFile("/f", a, {.container = container});
  // One server, so that the retry goes to the server of the first try.
  cluster().Place(container, {Node::Fs1});
  const struct {
    const char* name;
    std::function<void(const FaultScript&)> install;
    bool withholds;
  } cases[] = {
      // It lacks the status that every reply must have.
      {"a reply that does not parse",
       [](const FaultScript& fault) { fault.Reply(ReadFileResponse()); }, false},
      {"the connection lost after the request",
       [](const FaultScript& fault) { fault.Disconnect(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InodeRef inode = Open("/f");
    cluster().ForgetCalls();
    const int withheld = shmem->NumWithheldPages();
    c.install(cluster().On(FileReadMCProc).At(Node::Fs1));
    EXPECT_TRUE(Read(*inode, 0, a.size()).bytes == a);
    const auto reads = cluster().Requests<ReadFileRequest>(FileReadMCProc);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_FALSE(reads[0].request.isremote());
    EXPECT_EQ(reads[1].request.isremote(), c.withholds);
    EXPECT_EQ(shmem->NumWithheldPages() > withheld, c.withholds);
    EXPECT_EQ(client().Close(std::move(inode)), 0);
  }
  EXPECT_TRUE(Eventually(PoolAddsUp));
}

INSTANTIATE_TEST_SUITE_P(, SharedPages, testing::Bool(), PlainOrSecure);

}  // namespace
}  // namespace tovi::fs::test
