// A server in a process of its own, for the transport's tests: it answers each call with the
// request's message and data, after a delay that the request asks for.
//
//   tovi-rpc-echo [--port N] [--secure] [--blacklist UID]
//
// It writes its port to standard output as one line, and runs until it is killed or its parent
// dies. A secure server takes its key, 64 hexadecimal digits, from TOVI_TEST_SERVER_KEY.

#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fs/common/check.h"
#include "fs/proto/security.pb.h"
#include "fs/rpc/blacklist.h"
#include "fs/rpc/rpcthr.h"
#include "fs/security/cluster_options.h"
#include "fs/security/security.h"
#include "tests/rpc/echo_program.h"
#include "tests/rpc/echo_protocol.h"
#include "tests/support/test_clock.h"

namespace tovi::fs::test {
namespace {

Key KeyFromHex(const char* hex) {
  std::string bytes;
  for (size_t i = 0; hex && hex[i] && hex[i + 1]; i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  }
  Key key;
  key.set_key(bytes);
  return key;
}

int Serve(int argc, char** argv) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  TestClock::Install();
  uint16_t port = 0;
  bool secure = false;
  std::vector<BlacklistedAeEntry> blacklist;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) port = static_cast<uint16_t>(std::atoi(argv[++i]));
    if (arg == "--secure") secure = true;
    if (arg == "--blacklist" && i + 1 < argc) {
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      blacklist.push_back(
          {.id = static_cast<uint32_t>(std::atoi(argv[++i])),
           .blacklistTime = static_cast<uint64_t>(
               std::chrono::duration_cast<std::chrono::milliseconds>(now).count())});
    }
  }

  std::optional<std::string> cluster;
  if (secure) {
    cluster = kSecureCluster;
    TOVI_CHECK(ParseClusterOptions(kSecureCluster, "secure=true") == 0);
    TOVI_CHECK(Security::GetSecurityInstance().SetKey(
                   ServerKey, KeyFromHex(std::getenv("TOVI_TEST_SERVER_KEY"))) == 0);
  }
  if (!blacklist.empty()) BlacklistUsersAndCloseConnections(blacklist, false);

  ExportEchoProgram();
  const int result = RpcThr::Initialize(port, cluster);
  if (result <= 0) {
    std::fprintf(stderr, "tovi-rpc-echo: cannot listen: %s\n", std::strerror(-result));
    return 1;
  }
  std::printf("%d\n", result);
  std::fflush(stdout);
  for (;;) pause();
}

}  // namespace
}  // namespace tovi::fs::test

int main(int argc, char** argv) { return tovi::fs::test::Serve(argc, argv); }
