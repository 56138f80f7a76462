/*
 * Runs the echo server as a child process and learns its port from the first line it writes to
 * standard output. The constructor and Restart both go through Start, which builds the arguments
 * and environment, spawns the program and waits for that line. port_ keeps the port last read, so
 * that Restart can ask for the same one after Kill has ended and reaped the old child.
 */
#include "tests/rpc/echo_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "fs/common/unique_fd.h"
#include "fs/proto/security.pb.h"

extern char** environ;

namespace tovi::fs::test {

std::string HexOf(const Key& key) {
  std::string hex;
  char digits[3];
  for (const unsigned char byte : key.key()) {
    std::snprintf(digits, sizeof digits, "%02x", byte);
    hex += digits;
  }
  return hex;
}

EchoProcess::EchoProcess(Options options) : options_(std::move(options)) { Start(0); }

void EchoProcess::Kill() {
  if (pid_ < 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void EchoProcess::Restart() {
  Kill();
  // The port may still be held for a moment by the connections that died with the server.
  for (int tries = 0;; ++tries) {
    try {
      return Start(port_);
    } catch (const std::runtime_error&) {
      // After 100 sleeps of 50 ms, about five seconds, the failure goes to the caller.
      if (tries == 100) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

void EchoProcess::Start(uint16_t port) {
  std::vector<std::string> args = {TOVI_RPC_ECHO, "--port", std::to_string(port)};
  if (options_.secure) args.emplace_back("--secure");
  for (const uint32_t uid : options_.blacklist) {
    args.emplace_back("--blacklist");
    args.push_back(std::to_string(uid));
  }
  std::vector<char*> argv;
  // These pointers lead into args, which must not change before the spawn.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::vector<std::string> env = {"TOVI_TEST_SERVER_KEY=" + options_.serverKeyHex};
  for (char** var = environ; *var; ++var) env.emplace_back(*var);
  std::vector<char*> envp;
  for (std::string& var : env) envp.push_back(var.data());
  envp.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy made by dup2 has no close-on-exec flag, so it alone survives into the server.
  posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), STDOUT_FILENO);
  const int err = posix_spawn(&pid_, TOVI_RPC_ECHO, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) throw std::runtime_error("spawn");
  // With our write end closed, a server that exits gives end of file at once instead of a
  // 20-second wait.
  writeEnd.Reset();

  std::string line;
  pollfd waiting = {.fd = readEnd.Get(), .events = POLLIN, .revents = 0};
  char byte = 0;
  while (poll(&waiting, 1, 20000) == 1 && read(readEnd.Get(), &byte, 1) == 1 && byte != '\n') {
    line.push_back(byte);
  }
  if (line.empty()) {
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::runtime_error("the echo server did not start");
  }
  port_ = static_cast<uint16_t>(std::atoi(line.c_str()));
}

}  // namespace tovi::fs::test
