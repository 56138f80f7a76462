// Sends the bytes to the process's own RPC runtime over a loopback connection, as a peer would,
// and waits until the runtime has closed it. Frames are found, checked and taken apart by the
// runtime's reader on its own thread, which serves a program that reads each call's data, into
// buffers that may be too small, and then rejects the call.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <list>
#include <vector>

#include "fs/common/immortal.h"
#include "fs/common/unique_fd.h"
#include "fs/rpc/dispatch.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpccallcontext.h"
#include "fs/rpc/rpcprogram.h"
#include "fs/rpc/rpcserver.h"
#include "fs/rpc/rpcthr.h"
#include "fs/rpc/rpcworkarea.h"

namespace tovi::fs::fuzz {
namespace {

// What the seeds call.
constexpr uint32_t kReadingProgramId = 4242;
// A runtime that takes longer than this to close a connection whose peer hung up is stuck.
constexpr auto kCloseDeadline = std::chrono::seconds(10);
// Data beyond this does not fit, and is dropped.
constexpr size_t kMaxDataRead = 1 << 20;

// One call of the reading program, on the RPC thread.
struct DataRead {
  RpcBinding* binding = nullptr;
  RpcCallContext* context = nullptr;
  std::vector<uint8_t> data;
  iovec iov = {};
  RpcWorkArea workArea;
};

// Reads are reused, and outlive the exit handlers, since the RPC thread goes on.
struct DataReads {
  std::list<DataRead> all;
  std::vector<DataRead*> idle;
};

DataReads& Pool() {
  static Immortal<DataReads> pool;
  return *pool;
}

void ReadThenReject(RpcBinding* binding, RpcCallContext* context) {
  if (context->DataLen() == 0) return binding->RejectCall(context);
  DataReads& pool = Pool();
  if (pool.idle.empty()) pool.idle.push_back(&pool.all.emplace_back());
  DataRead* read = pool.idle.back();
  pool.idle.pop_back();
  read->binding = binding;
  read->context = context;
  read->data.resize(std::min(context->DataLen(), kMaxDataRead));
  read->iov = {read->data.data(), read->data.size()};
  const auto afterData = [](void* arg, int /*err*/) {
    auto* read = static_cast<DataRead*>(arg);
    read->binding->RejectCall(read->context);
    Pool().idle.push_back(read);
  };
  binding->GetData(context, {&read->iov, 1}, afterData, read, &read->workArea);
}

uint16_t StartRuntime() {
  static Immortal<RpcProgram> program(kReadingProgramId);
  program->SetDispatcher(ReadThenReject);
  RpcServer::Instance().ExportProgram(&*program, GlobalDispatch::CpuQ_Rpc);
  const int port = RpcThr::Initialize(0);
  if (port <= 0) std::abort();
  return static_cast<uint16_t>(port);
}

// From a loopback address of its own each time, round the 127.0.0.0/24 block: every closed
// connection ties up its pair of ports for a minute, and a single address runs out of them.
UniqueFd Connect(uint16_t port) {
  static uint32_t next = 0;
  for (int tries = 0; tries < 100; ++tries) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in from = {.sin_family = AF_INET};
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + next++ % 250);
    sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons(port)};
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&from), sizeof(from)) == 0 &&
        connect(fd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) {
      return fd;
    }
  }
  std::abort();
}

// Reads whatever the runtime answers until it closes the connection.
void AwaitClose(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kCloseDeadline;
  std::array<char, 4096> sink;
  for (;;) {
    // libFuzzer's own timer interrupts the wait now and then.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) std::abort();
    pollfd events = {.fd = fd, .events = POLLIN};
    const int ready = poll(&events, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 1) std::abort();
    const ssize_t got = read(fd, sink.data(), sink.size());
    if (got == 0 || (got < 0 && errno == ECONNRESET)) return;
    if (got < 0 && errno != EINTR) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint16_t port = StartRuntime();
  const UniqueFd peer = Connect(port);
  for (size_t done = 0; done < size;) {
    const ssize_t sent = send(peer.Get(), data + done, size - done, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) break;  // the runtime has closed the connection already
    done += sent;
  }
  shutdown(peer.Get(), SHUT_WR);
  AwaitClose(peer.Get());
  return 0;
}

}  // namespace tovi::fs::fuzz
