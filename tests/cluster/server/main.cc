// tovi-testcluster: runs a program against a cluster of its own, or sends a command to the cluster
// that it is itself run against.

#include <getopt.h>
#include <sysexits.h>

#include <cctype>
#include <cstdio>
#include <span>

#include "tests/cluster/server/launcher.h"

// A report must end the server that makes it: servers are killed, so they have no exit status.
extern "C" [[gnu::visibility("default")]] const char* __tsan_default_options() {
  return "halt_on_error=1";
}

namespace tovi::fs::test::server {
namespace {

constexpr char kUsage[] = R"(usage: tovi-testcluster [OPTION...] -- COMMAND [ARG...]
       tovi-testcluster [--name NAME] --control NAME [KEY=VALUE...]

  --secure         ask for tickets, and for wire security on files and tables
  --remote         put the servers at 127.0.0.2 and up, so that data goes through sockets
  --mixed          the same for all but fs0
  --name NAME      the cluster's name, by default "test"
  --join HOME      add the cluster to the TOVI_HOME of another
  --no-record      keep no record of requests, for benchmarks and long runs
  --fs0-port PORT  have fs0 listen there
  --control        send one control command to the cluster that TOVI_HOME leads to
)";

// Bytes that a line of words cannot carry are written %XX, in both directions.

std::string Escape(std::string_view bytes) {
  std::string text;
  for (const unsigned char byte : bytes) {
    char code[sizeof "%XX"];
    std::snprintf(code, sizeof code, std::isgraph(byte) && byte != '%' ? "%c" : "%%%02X", byte);
    text += code;
  }
  return text;
}

std::string Unescape(std::string_view text) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      bytes += text[i];
      continue;
    }
    bytes += static_cast<char>(ParseNumber("0x" + std::string(text.substr(i + 1, 2))));
    i += 2;
  }
  return bytes;
}

int Control(const std::string& cluster, std::span<char*> words) {
  Record arguments;
  for (const std::string_view word : words.subspan(1)) {
    const size_t equals = word.find('=');
    if (equals == word.npos) throw std::runtime_error(std::string(word) + " is not KEY=VALUE");
    arguments.Set(word.substr(0, equals), Unescape(word.substr(equals + 1)));
  }
  for (const Record& record : ClusterControl::Attach(cluster).Command(words[0], arguments)) {
    std::string line;
    for (const auto& [name, value] : record.Fields()) {
      line += (line.empty() ? "" : " ") + name + "=" + Escape(value);
    }
    std::puts(line.c_str());
  }
  return EX_OK;
}

// For TestCluster, which is at the other end of the standard input.
int ServeFixture(const LaunchOptions& options) {
  Launcher launcher(options);
  SendControlMessage(STDIN_FILENO, {launcher.Home(), {}});
  launcher.RunUntilClosed(STDIN_FILENO);
  return EX_OK;
}

int Run(int argc, char** argv) {
  enum Flag { Secure, Remote, Mixed, Name, Join, NoRecord, Fs0Port, SendCommand, Fixture };
  static constexpr option kFlags[] = {
      {"secure", no_argument, nullptr, Secure},
      {"remote", no_argument, nullptr, Remote},
      {"mixed", no_argument, nullptr, Mixed},
      {"name", required_argument, nullptr, Name},
      {"join", required_argument, nullptr, Join},
      {"no-record", no_argument, nullptr, NoRecord},
      {"fs0-port", required_argument, nullptr, Fs0Port},
      {"control", no_argument, nullptr, SendCommand},
      {"fixture", no_argument, nullptr, Fixture},
      {},
  };

  LaunchOptions options;
  std::string name;
  bool sendCommand = false;
  bool fixture = false;
  bool understood = true;
  for (int flag; (flag = getopt_long(argc, argv, "+", kFlags, nullptr)) != -1;) {
    switch (flag) {
      // clang-format off
      case Secure: options.setup.secure = true; break;
      case Remote: options.setup.reach = Reach::Remote; break;
      case Mixed: options.setup.reach = Reach::Mixed; break;
      case Name: options.setup.name = name = optarg; break;
      case Join: options.join = optarg; break;
      case NoRecord: options.setup.record = false; break;
      case Fs0Port: FromText(optarg, options.setup.fs0Port); break;
      case SendCommand: sendCommand = true; break;
      case Fixture: fixture = true; break;
      default: understood = false;
        // clang-format on
    }
  }

  const std::span<char*> words(argv + optind, argv + argc);
  if (!understood || words.empty() != fixture) {
    std::fputs(kUsage, stderr);
    return EX_USAGE;
  }
  if (sendCommand) return Control(name, words);
  return fixture ? ServeFixture(options) : Launcher(options).RunProgram(words.data());
}

}  // namespace
}  // namespace tovi::fs::test::server

int main(int argc, char** argv) {
  int status = EX_SOFTWARE;
  try {
    status = tovi::fs::test::server::Run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tovi-testcluster: %s\n", error.what());
  }
  // Every test would wait for the search for leaks that a plain exit starts under a sanitizer.
  std::fflush(stdout);
  std::_Exit(status);
}
