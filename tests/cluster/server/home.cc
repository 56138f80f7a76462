/*
 * Writes the files through which clients find a cluster and show who they are, and provides a
 * directory for them that is removed even if its owner is killed. The directory's constructor
 * forks a detached process that waits on a socket pair until the owner's end closes, then deletes
 * the tree. Announcing a cluster appends its line and, if it is secure, its first tickets; further
 * tickets can be appended later.
 */
#include "tests/cluster/server/home.h"

#include <sys/socket.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "fs/common/check.h"
#include "fs/common/clock.h"
#include "fs/security/key_files.h"
#include "fs/security/random.h"
#include "fs/security/ticket.h"
#include "tests/cluster/control/channel.h"

namespace tovi::fs::test::server {
namespace {

constexpr char kServerTicketFile[] = "/conf/toviserverticket";
constexpr uint64_t kExpiredSeconds = 3600;

// Returns at the end of the stream, on an error other than EINTR, or when a byte arrives.
void AwaitClose(int socket) {
  char byte;
  while (read(socket, &byte, 1) < 0 && errno == EINTR) continue;
}

// A test runner kills a test's whole tree of processes, and a terminal its whole group, so the
// janitor belongs to neither.
[[noreturn]] void BecomeJanitor(int socket, const std::string& path) {
  setsid();
  // With the socket at descriptor 0, closefrom can shut everything above it, including the
  // inherited copy of the owner's end. While that copy stayed open, the read would never see the
  // end of the stream.
  dup2(socket, STDIN_FILENO);
  closefrom(STDIN_FILENO + 1);
  if (fork() <= 0) {
    AwaitClose(STDIN_FILENO);
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  _exit(EXIT_SUCCESS);
}

void AppendLine(const std::filesystem::path& file, const std::string& line) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::app);
  // std::endl flushes, so the check that follows also notices a failed write.
  out << line << std::endl;
  Require(out.good(), file);
}

void AppendTicket(const Config& config, const char* file, ServerKeyType keyType, const Key& key,
                  const TicketTerms& terms) {
  TicketAndKey ticket;
  std::string entry;
  TOVI_CHECK(GenerateTicketAndKeyUsingServerKey(keyType, key, terms, &ticket) == 0);
  TOVI_CHECK(EncodeDataForWritingToKeyFile(ticket.SerializeAsString(), &entry) == 0);
  const std::filesystem::path path = config.home + file;
  AppendLine(path, config.name + " " + entry);
  // Whatever the umask, as a login would leave it: the library refuses one that others may write.
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

std::string AddressText(const NodeAddress& address) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    text += ToText(address.ip >> shift & 0xff) + (shift == 0 ? ":" : ".");
  }
  return text + ToText(address.port);
}

}  // namespace

TemporaryHome::TemporaryHome() : path_(std::filesystem::temp_directory_path() / "tovi-XXXXXX") {
  int ends[2];
  Require(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0, "socketpair");
  janitor_.Reset(ends[0]);
  const UniqueFd otherEnd(ends[1]);
  Require(mkdtemp(path_.data()), path_);

  const pid_t child = fork();
  Require(child >= 0, "fork");
  if (child == 0) BecomeJanitor(otherEnd.Get(), path_);
  waitpid(child, nullptr, 0);
}

TemporaryHome::~TemporaryHome() {
  // Unlike a close, shutdown works even while a forked process holds a copy of this end. The wait
  // then lasts until the janitor exits, so the removal has been attempted by the time this
  // returns.
  shutdown(janitor_.Get(), SHUT_WR);
  AwaitClose(janitor_.Get());
}

// The ports must be final, since the line spells them out.
void Announce(const Config& config) {
  std::string line = config.name + (config.secure ? " secure=true" : " secure=false");
  for (const Node duda : kDudas) line += " " + AddressText(config.AddressOf(duda));
  AppendLine(config.home + kClustersFile, line);

  if (!config.secure) return;
  IssueTicket(config, {});
  AppendTicket(config, kServerTicketFile, DudaKey, config.dudaKey,
               {.uid = config.uid, .gids = config.gids});
}

void IssueTicket(const Config& config, const TicketSetup& setup) {
  TicketTerms terms{.uid = setup.uid.value_or(config.uid), .gids = setup.gids};
  // A setup that names a user but no groups gets the user's number as its only group: uid 1234
  // gives {1234}. With neither, the cluster's own groups apply.
  if (terms.gids.empty()) terms.gids = setup.uid ? std::vector{*setup.uid} : config.gids;
  if (setup.expired) terms.expiryTime = NowSeconds() - kExpiredSeconds;
  Key key = config.serverKey;
  // The terms stay as they are, but the ticket is made with a fresh random key instead of the
  // servers'.
  if (setup.forged) GenerateRandomKey(&key);
  AppendTicket(config, kUserTicketFile, ServerKey, key, terms);
}

}  // namespace tovi::fs::test::server
