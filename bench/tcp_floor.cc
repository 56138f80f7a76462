// The floor of everything that crosses the network: a request and its reply between two processes
// over loopback TCP, with blocking sockets and nothing else.
//
//   tcp/small  64 bytes each way
//   tcp/read   a reply of 128 KiB
//   tcp/write  a request of 128 KiB

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <span>

#include "bench/bench.h"
#include "fs/common/unique_fd.h"

namespace tovi::fs::bench {
namespace {

// Times strict turns of request and reply on one connection, with a forked child as the server.
// Each case connects first and forks afterwards, so both processes inherit the sockets and the
// message sizes, and no header is needed on the wire. Closing the client's end is what stops the
// child.
constexpr size_t kSmallBytes = 64;
constexpr size_t kLargeBytes = 128 * 1024;

struct Connection {
  UniqueFd client;
  UniqueFd server;
};

// Port 0 lets the kernel pick a free port, which getsockname writes back into the address for
// connect. One thread can play both sides because the backlog completes the connection before
// accept4 is called. TCP_NODELAY keeps small messages from being held back.
Connection Connect() {
  const UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto* name = reinterpret_cast<sockaddr*>(&address);
  socklen_t nameLen = sizeof(address);
  Require(bind(listener.Get(), name, nameLen) == 0 && listen(listener.Get(), 1) == 0 &&
              getsockname(listener.Get(), name, &nameLen) == 0,
          "listening on loopback");

  UniqueFd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  Require(connect(client.Get(), name, nameLen) == 0, "connecting");
  UniqueFd server(accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  for (const int fd : {client.Get(), server.Get()}) {
    const int on = 1;
    Require(setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == 0, "TCP_NODELAY");
  }
  return {std::move(client), std::move(server)};
}

// A partial send counts as failure. MSG_NOSIGNAL turns a closed peer into an error instead of a
// SIGPIPE that would end the process.
bool Send(const UniqueFd& fd, std::span<const char> bytes) {
  return send(fd.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == std::ssize(bytes);
}

// Waits for the whole message; at the end of the stream the count falls short, which ends the
// server's loop.
bool Receive(const UniqueFd& fd, std::span<char> bytes) {
  return recv(fd.Get(), bytes.data(), bytes.size(), MSG_WAITALL) == std::ssize(bytes);
}

void MeasureRoundTrips(Runner& runner, const std::string& name, size_t requestBytes,
                       size_t replyBytes) {
  std::vector<char> request(requestBytes, 'q');
  std::vector<char> reply(replyBytes, 'r');
  Connection connection = Connect();

  const pid_t server = fork();
  Require(server >= 0, "starting the server");
  if (server == 0) {
    // Without this the child would itself hold the client's end open, never see the end of the
    // stream, and leave the parent stuck in waitpid.
    connection.client.Reset();
    while (Receive(connection.server, request) && Send(connection.server, reply)) continue;
    // Skips the exit handlers and the flushing of stdio buffers copied from the parent.
    _exit(0);
  }
  connection.server.Reset();

  // Only the larger direction counts: 131,072 bytes for both read and write.
  const auto payload = static_cast<int64_t>(std::max(requestBytes, replyBytes));
  runner.Measure(name, {.bytes = payload}, [&](benchmark::State& state) {
    for (auto _ : state) {
      Require(Send(connection.client, request) && Receive(connection.client, reply),
              "a round trip");
    }
  });
  // Must come before waitpid, since the child leaves only once the stream ends.
  connection.client.Reset();
  waitpid(server, nullptr, 0);
}

const Group group("tcp", [](Runner& runner) {
  MeasureRoundTrips(runner, "small", kSmallBytes, kSmallBytes);
  MeasureRoundTrips(runner, "read", kSmallBytes, kLargeBytes);
  MeasureRoundTrips(runner, "write", kLargeBytes, kSmallBytes);
});

const Section section(Section::kRpc, "bare-tcp",
                      {
                          {"small request and reply", Figure::kTime, "tcp/small"},
                          {"small request and reply", Figure::kCpuTime, "tcp/small"},
                          {"128 KiB reply", Figure::kThroughput, "tcp/read"},
                          {"128 KiB request", Figure::kThroughput, "tcp/write"},
                      });

}  // namespace
}  // namespace tovi::fs::bench
