/*
 * Runs a cluster as one parent with a forked child for each node, all sharing one mapped heap. The
 * constructor reserves ports, writes the home, builds the shared state and forks the servers, then
 * waits for a byte from each. After that the run loops sleep in Attend until a child ends, a
 * control connection arrives or the watched socket has an event. A server that dies unasked ends
 * the run with an exception, whereas a command's runtime_error only becomes its answer.
 */
#include "tests/cluster/server/launcher.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "fs/security/random.h"
#include "tests/cluster/server/serving.h"
#include "tests/cluster/services/services.h"

namespace tovi::fs::test::server {
namespace {

// As a shell reports them.
constexpr int kNotFoundStatus = 127;
constexpr int kSignalStatusBase = 128;

// No runtime_error, since it must end the cluster and not just the command that came upon it.
struct ServerDied : std::logic_error {
  using std::logic_error::logic_error;
};

// An exit status passes unchanged, and a signal is added to 128: a server killed by SIGKILL, which
// is 9, reports 137.
int ShellStatus(int waitStatus) {
  return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : kSignalStatusBase + WTERMSIG(waitStatus);
}

// Blocks or unblocks SIGCHLD as `how` says, and returns the set holding just that signal, for
// signalfd.
sigset_t MaskChildSignal(int how) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGCHLD);
  sigprocmask(how, &signals, nullptr);
  return signals;
}

// The child gets `deathSignal` when this process ends, however that happens.
pid_t ForkDependent(int deathSignal) {
  const pid_t parent = getpid();
  const pid_t child = fork();
  Require(child >= 0, "fork");
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, deathSignal);
    // If the parent ended before prctl took effect, no signal would follow; the changed parent id
    // reveals it.
    if (getppid() != parent) _exit(EXIT_FAILURE);
    // A signal mask survives fork and exec, so the child would otherwise keep the launcher's
    // blocked SIGCHLD.
    MaskChildSignal(SIG_UNBLOCK);
  }
  return child;
}

// `port` is 0 for a free one, and gets the one bound.
UniqueFd ReservePort(uint16_t& port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  auto* generic = reinterpret_cast<sockaddr*>(&address);
  socklen_t length = sizeof address;
  // SO_REUSEADDR lets another socket that sets it too bind the port, as long as this one does not
  // listen. The address is left at zero, so the port is held for all local addresses, and
  // getsockname fills in the port that the kernel chose for 0.
  Require(fd && setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
              bind(fd.Get(), generic, length) == 0 && getsockname(fd.Get(), generic, &length) == 0,
          "reserving port " + ToText(port));
  port = ntohs(address.sin_port);
  return fd;
}

// The real group first.
std::vector<uint32_t> OwnGroups() {
  // The first call only counts, and a failure gives an empty list. Erasing before inserting keeps
  // the real group from appearing twice: {4, 100, 27} with real group 100 becomes {100, 4, 27}.
  std::vector<gid_t> groups(std::max(getgroups(0, nullptr), 0));
  groups.resize(std::max(getgroups(groups.size(), groups.data()), 0));
  std::erase(groups, getgid());
  groups.insert(groups.begin(), getgid());
  return groups;
}

// Never returns to the launcher's code that the fork copied: being noexcept, it turns an exception
// from the start into termination. The launcher then reads the end of the pipe in place of the
// ready byte.
[[noreturn]] void BecomeServer(Cluster& cluster, const Registry& registry, Node node,
                               int ready) noexcept {
  prctl(PR_SET_NAME, ("tovi-" + ToText(node)).c_str());
  // Of the launcher's descriptors only standard error stays, which also stands in for the output.
  dup2(ready, STDIN_FILENO);
  dup2(STDERR_FILENO, STDOUT_FILENO);
  closefrom(STDERR_FILENO + 1);

  StartServing(cluster, registry, node);
  Require(write(STDIN_FILENO, "", 1) == 1, "write");
  for (;;) pause();
}

void AwaitListening(const UniqueFd& ready) {
  char byte;
  if (read(ready.Get(), &byte, 1) != 1) throw std::runtime_error("a server did not start");
}

// Reaps the server and leaves 0 behind, so that CheckServers does not report an intended end. The
// test for 0 matters, because kill with pid 0 would signal the launcher's own process group.
void Kill(pid_t& server) {
  if (server == 0) return;
  kill(server, SIGKILL);
  waitpid(std::exchange(server, 0), nullptr, 0);
}

}  // namespace

Launcher::Launcher(const LaunchOptions& options) {
  // First, while the process is small and quick to fork.
  config_.home = options.join.empty() ? ownHome_.emplace().Path() : options.join;
  // Must precede Announce, which writes out the ports that are bound here.
  Configure(options.setup);
  RegisterServices(registry_);
  control_ = ListenForControl(ControlSocketPath(config_.home, config_.name));
  Announce(config_);

  // Mapped before the cluster is built and the servers are forked, so that they inherit the same
  // mapping.
  shared::MapHeap();
  cluster_ = std::make_unique<Cluster>(config_).release();
  cluster_->tuning.record = options.setup.record;

  // Blocked before the first fork, SIGCHLD stays pending until it is read from the descriptor, so
  // a child that ends before poll is entered still wakes it.
  const sigset_t signals = MaskChildSignal(SIG_BLOCK);
  childSignals_.Reset(signalfd(-1, &signals, SFD_CLOEXEC));
  Require(bool(childSignals_), "signalfd");

  std::vector<UniqueFd> ready;
  for (size_t i = 0; i < kNumNodes; ++i) {
    cluster_->StateOf(Node(i)).running = true;
    ready.push_back(Fork(Node(i)));
  }
  std::ranges::for_each(ready, AwaitListening);
}

Launcher::~Launcher() {
  // All at once, so that they end side by side.
  for (const pid_t server : servers_) {
    if (server != 0) kill(server, SIGKILL);
  }
  // This pass is for the waiting: a second SIGKILL does nothing to a child that is already ending,
  // and its pid cannot be reused before it is reaped.
  std::ranges::for_each(servers_, Kill);
  unlink(ControlSocketPath(config_.home, config_.name).c_str());
}

void Launcher::Configure(const ClusterSetup& setup) {
  config_.name = setup.name;
  config_.secure = setup.secure;
  config_.uid = getuid();
  config_.gids = OwnGroups();
  GenerateRandomKey(&config_.serverKey);
  GenerateRandomKey(&config_.dudaKey);

  for (size_t i = 0; i < kNumNodes; ++i) {
    const bool isFs0 = Node(i) == Node::Fs0;
    const bool isLocal = setup.reach == Reach::Local || (setup.reach == Reach::Mixed && isFs0);
    NodeAddress& address = config_.addresses[i];
    // Under Reach::Remote the node with index 2 gets kLocalIp + 3, so each has an address of its
    // own. Reach::Mixed leaves only fs0 at kLocalIp.
    address.ip = isLocal ? kLocalIp : kLocalIp + 1 + i;
    address.port = isFs0 ? setup.fs0Port : 0;
    address.hostname = ToText(Node(i)) + "." + setup.name;
    ports_[i] = ReservePort(address.port);
  }
}

UniqueFd Launcher::Fork(Node node) {
  int ends[2];
  Require(pipe2(ends, O_CLOEXEC) == 0, "pipe");
  UniqueFd ready(ends[0]);
  // Closed here on return, which leaves the server with the only write end, so that its death
  // before the ready byte reads as the end of the pipe.
  const UniqueFd writeEnd(ends[1]);
  const pid_t child = ForkDependent(SIGKILL);
  if (child == 0) BecomeServer(*cluster_, registry_, node, writeEnd.Get());
  PidOf(node) = child;
  return ready;
}

void Launcher::Stop(Node node) {
  // First, so that a server that has already died by itself is reported and not passed off as
  // stopped.
  CheckServers();
  // With the lock held here, the server is not in the middle of changing the store.
  const shared::Lock lock;
  Kill(PidOf(node));
  cluster_->StateOf(node).running = false;
}

void Launcher::Restart(Node node) {
  Stop(node);
  AwaitListening(Fork(node));

  const shared::Lock lock;
  cluster_->StateOf(node).running = true;
  for (auto& [cid, container] : cluster_->store.Containers()) {
    // Puts the node back among the holders only where it was listed in `reported`.
    if (std::erase(container.reported, node) != 0) container.holders.push_back(node);
  }
}

int Launcher::RunProgram(char* const* argv) {
  const pid_t program = ForkDependent(SIGTERM);
  if (program == 0) {
    setenv("TOVI_HOME", Home().c_str(), 1);
    setenv("TOVI_TICKETFILE_LOCATION", (Home() + kUserTicketFile).c_str(), 1);
    execvp(argv[0], argv);
    std::perror(argv[0]);
    _exit(kNotFoundStatus);
  }
  // The program's end raises SIGCHLD as well, so Attend wakes for it. Its -1 stands for no socket,
  // since poll skips negative descriptors.
  int status = 0;
  while (waitpid(program, &status, WNOHANG) == 0) Attend(-1);
  CheckServers();
  CheckViolations();
  return ShellStatus(status);
}

void Launcher::RunUntilClosed(int socket) {
  while (Attend(socket)) continue;
  CheckViolations();
}

bool Launcher::Attend(int socket) {
  pollfd events[] = {
      {childSignals_.Get(), POLLIN, 0}, {control_.Get(), POLLIN, 0}, {socket, POLLIN, 0}};
  // After EINTR the revents are still 0 from the initializer, so the round finds no event and the
  // caller loops.
  Require(poll(events, std::size(events), -1) >= 0 || errno == EINTR, "poll");
  // Pending SIGCHLDs merge into one, so the signal is only drained here, and CheckServers asks
  // after each pid.
  if (events[0].revents != 0) {
    signalfd_siginfo signal;
    Require(read(childSignals_.Get(), &signal, sizeof signal) > 0, "read");
  }
  CheckServers();
  if (events[1].revents != 0) ObeyOneCommand();
  // Any event on the socket ends the run, arriving bytes as well as a close.
  return events[2].revents == 0;
}

void Launcher::CheckServers() {
  for (size_t i = 0; i < kNumNodes; ++i) {
    int status = 0;
    if (servers_[i] == 0 || waitpid(servers_[i], &status, WNOHANG) == 0) continue;
    // The pid has been reaped and may be reused, so the destructor must not find it here and kill
    // it.
    servers_[i] = 0;
    throw ServerDied(ToText(Node(i)) + " died with status " + ToText(ShellStatus(status)));
  }
}

void Launcher::CheckViolations() {
  const shared::Lock lock;
  std::string report;
  for (const std::string& text : cluster_->journal.TakeViolations()) report += "\n  " + text;
  if (!report.empty()) throw std::runtime_error("requests that no client may send:" + report);
}

void Launcher::ObeyOneCommand() {
  const UniqueFd socket(accept4(control_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  Require(bool(socket), "accept");
  ControlMessage answer;
  try {
    ControlMessage command = ReceiveControlMessage(socket.Get());
    Record& arguments = command.records.at(0);
    answer.records = Obey(command.head, arguments);
    // What Obey did not take is still in the record: a leftover `foo` adds "foo= was ignored. " to
    // the head.
    for (const auto& [name, value] : arguments.Fields()) answer.head += name + "= was ignored. ";
  } catch (const std::runtime_error& error) {
    answer.head = error.what();
  }
  try {
    SendControlMessage(socket.Get(), answer);
  } catch (const std::runtime_error&) {
    // Whoever asked has been killed.
  }
}

Registry::Answer Launcher::Obey(const std::string& name, Record& arguments) {
  // Handled before the lock below, as Stop and Restart take it themselves.
  if (name == "stop") {
    Stop(arguments.Take<Node>("at"));
    return {};
  }
  if (name == "restart") {
    Restart(arguments.Take<Node>("at"));
    return {};
  }
  if (name == "pid") return {Record().Set("pid", PidOf(arguments.Take<Node>("at")))};

  if (!registry_.commands.contains(name)) throw std::runtime_error("there is no such command");
  const shared::Lock lock;
  return registry_.commands.at(name)(*cluster_, arguments);
}

}  // namespace tovi::fs::test::server
