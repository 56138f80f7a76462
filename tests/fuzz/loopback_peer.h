// What the targets that speak to the process's own RPC runtime share: the program that they call,
// and a peer's end of a loopback connection.
//
// The program reads each call's data, into buffers that may be too small, and then answers:
// procedure 2 with a small reply, every other with a rejection.

#pragma once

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
#include "fs/proto/security.pb.h"
#include "fs/rpc/dispatch.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpccallcontext.h"
#include "fs/rpc/rpcprogram.h"
#include "fs/rpc/rpcserver.h"
#include "fs/rpc/rpcworkarea.h"

namespace tovi::fs::fuzz {

// What the seeds call.
inline constexpr uint32_t kReadingProgramId = 4242;
inline constexpr uint16_t kAnsweredProc = 2;
// A runtime that takes longer than this to close a connection whose peer hung up is stuck.
inline constexpr auto kCloseDeadline = std::chrono::seconds(10);

namespace detail {

// Data beyond this does not fit, and is dropped.
inline constexpr size_t kMaxDataRead = 1 << 20;

// One call of the reading program, on the RPC thread.
struct DataRead {
  RpcBinding* binding = nullptr;
  RpcCallContext* context = nullptr;
  std::vector<uint8_t> data;
  iovec iov = {};
  RpcWorkArea workArea;
  RpcWorkArea replyArea;
};

// Reads are reused, and outlive the exit handlers, since the RPC thread goes on.
struct DataReads {
  std::list<DataRead> all;
  std::vector<DataRead*> idle;
  CredentialsMsg reply;
};

inline DataReads& Pool() {
  static Immortal<DataReads> pool;
  return *pool;
}

inline void Answer(DataRead* read) {
  if (read->context->getProcedureId() != kAnsweredProc) {
    read->binding->RejectCall(read->context);
    Pool().idle.push_back(read);
    return;
  }
  const auto afterReply = [](void* arg, int /*err*/) {
    Pool().idle.push_back(static_cast<DataRead*>(arg));
  };
  read->binding->SendReply(read->context, {.message = &Pool().reply}, afterReply, read,
                           &read->replyArea);
}

inline void ReadThenAnswer(RpcBinding* binding, RpcCallContext* context) {
  DataReads& pool = Pool();
  if (pool.idle.empty()) pool.idle.push_back(&pool.all.emplace_back());
  DataRead* read = pool.idle.back();
  pool.idle.pop_back();
  read->binding = binding;
  read->context = context;
  if (context->DataLen() == 0) return Answer(read);

  read->data.resize(std::min(context->DataLen(), kMaxDataRead));
  read->iov = {read->data.data(), read->data.size()};
  const auto afterData = [](void* arg, int /*err*/) { Answer(static_cast<DataRead*>(arg)); };
  binding->GetData(context, {&read->iov, 1}, afterData, read, &read->workArea);
}

}  // namespace detail

// Before the runtime starts.
inline void ExportReadingProgram() {
  static Immortal<RpcProgram> program(kReadingProgramId);
  detail::Pool().reply.set_uid(7);
  program->SetDispatcher(detail::ReadThenAnswer);
  RpcServer::Instance().ExportProgram(&*program, GlobalDispatch::CpuQ_Rpc);
}

// From a loopback address of its own each time, round the 127.0.0.0/24 block: every closed
// connection ties up its pair of ports for a minute, and a single address runs out of them.
inline UniqueFd Connect(uint16_t port) {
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

// False when the runtime has closed the connection already.
inline bool SendAll(int fd, std::span<const uint8_t> bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    done += sent;
  }
  return true;
}

// Waits at most until `deadline` for the socket to become readable. libFuzzer's own timer
// interrupts the wait now and then.
inline bool AwaitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd events = {.fd = fd, .events = POLLIN};
    const int ready = poll(&events, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) std::abort();
    return ready == 1;
  }
}

// Reads whatever the runtime answers until it closes the connection.
inline void AwaitClose(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kCloseDeadline;
  std::array<char, 4096> sink;
  for (;;) {
    if (!AwaitReadable(fd, deadline)) std::abort();
    const ssize_t got = read(fd, sink.data(), sink.size());
    if (got == 0 || (got < 0 && errno == ECONNRESET)) return;
    if (got < 0 && errno != EINTR) std::abort();
  }
}

}  // namespace tovi::fs::fuzz
