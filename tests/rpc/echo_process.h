#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tovi::fs {
class Key;
}

namespace tovi::fs::test {

// A key as 64 hexadecimal digits, as the echo server takes its server key.
std::string HexOf(const Key& key);

// The echo server (echo_server/) in a process of its own, which dies with the test.
class EchoProcess {
 public:
  struct Options {
    bool secure = false;
    // The server key of a secure server, as 64 hexadecimal digits.
    std::string serverKeyHex = {};
    // Users blacklisted from the moment the server starts.
    std::vector<uint32_t> blacklist = {};
  };

  explicit EchoProcess(Options options);
  EchoProcess(const EchoProcess&) = delete;
  EchoProcess& operator=(const EchoProcess&) = delete;
  ~EchoProcess() { Kill(); }

  uint16_t Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  // SIGKILL, whatever it is doing.
  void Kill();
  // On the same port.
  void Restart();

 private:
  void Start(uint16_t port);

  const Options options_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace tovi::fs::test
