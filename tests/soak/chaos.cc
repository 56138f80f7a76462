/*
 * Disturbs a running test cluster from a thread of its own: it stops and restarts nodes, scripts
 * faults into replies, and splits, moves and merges tablets. Run repeats Strike and a pause until
 * Stop sets stopping_, joins the thread, clears the faults and brings back a node that is still
 * down. All choices are drawn from one seeded generator. What was done is noted under a mutex, so
 * Latest may be called while the thread runs.
 */
#include "tests/soak/chaos.h"

#include <array>
#include <chrono>
#include <stdexcept>

#include "fs/proto/dbserver.pb.h"
#include "fs/proto/duda.pb.h"
#include "fs/proto/fileserver.pb.h"

namespace tovi::fs::test {
namespace {

using std::chrono::milliseconds;

constexpr size_t kLatest = 24;

// What a fault may do to a reply's data and still expect the client to notice.
enum class Damage {
  None,
  // Every block carries a checksum: any change is caught.
  Checksummed,
  // Rows carry none, so only a reply that does not add up, or one whose encryption is broken, can
  // be caught. A bit flipped in plain rows is beyond any client.
  Framed,
};

struct Target {
  Procedure procedure;
  const char* name;
  Damage damage;
};

constexpr std::array kTargets = {
    Target{FileWriteMCProc, "file write", Damage::None},
    Target{FileReadMCProc, "file read", Damage::Checksummed},
    Target{CreateProc, "create", Damage::None},
    Target{LookupProc, "lookup", Damage::None},
    Target{PathWalkPlusProc, "path walk", Damage::None},
    Target{GetattrProc, "getattr", Damage::None},
    Target{RenameProc, "rename", Damage::None},
    Target{UnlinkProc, "unlink", Damage::None},
    Target{MkdirProc, "mkdir", Damage::None},
    Target{ReaddirplusProc, "readdir", Damage::None},
    Target{PutProc, "put", Damage::None},
    Target{ScanProc, "scan", Damage::Framed},
    Target{TabletLookupProc, "tablet lookup", Damage::None},
    Target{duda::ContainerLookupProc, "container lookup", Damage::None},
};

// The names are indexed by the value of the enumerator, so they must keep the order of Node, and a
// new node needs a name here.
const char* NameOf(Node node) {
  static constexpr std::array kNames = {"duda0", "duda1", "fs0", "fs1", "fs2"};
  return kNames[static_cast<size_t>(node)];
}

}  // namespace

Chaos::Chaos(const ClusterControl& cluster, bool secure, std::string table, std::string keyPrefixes,
             uint64_t seed)
    : cluster_(cluster),
      tables_(cluster),
      secure_(secure),
      table_(std::move(table)),
      keyPrefixes_(std::move(keyPrefixes)),
      random_(seed) {}

void Chaos::Start() {
  thread_ = std::thread([this] { Run(); });
}

void Chaos::Stop() {
  // Set first, so that a pause in progress ends soon. The join comes before the cleanup because
  // the thread uses cluster_ and down_ as well.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  cluster_.ClearFaults();
  // Still set if the restart in StopAndRestart threw.
  if (down_) {
    cluster_.Restart(*down_);
    down_.reset();
  }
}

std::vector<std::string> Chaos::Latest() const {
  const std::lock_guard lock(mutex_);
  return {latest_.begin(), latest_.end()};
}

void Chaos::Run() {
  while (!stopping_) {
    try {
      Strike();
    } catch (const std::runtime_error& refused) {
      // A step that the cluster refuses is noted and the loop goes on, since one failed strike
      // should not end the disturbance.
      Note(std::string("refused: ") + refused.what());
    }
    Pause(std::uniform_int_distribution(50, 400)(random_));
  }
}

void Chaos::Strike() {
  // Of 100 draws, 12 restart a file server, 6 a duda, 62 script a reply, 15 reshape the table and
  // 5 clear the faults.
  const int choice = std::uniform_int_distribution(0, 99)(random_);
  if (choice < 12) {
    StopAndRestart(kFileServers[random_() % std::size(kFileServers)]);
  } else if (choice < 18) {
    StopAndRestart(kDudas[random_() % std::size(kDudas)]);
  } else if (choice < 80) {
    ScriptReply();
  } else if (choice < 95) {
    Reshape();
  } else {
    // Rules for calls that the workers happen not to make would otherwise pile up.
    cluster_.ClearFaults();
    Note("clear faults");
  }
}

void Chaos::StopAndRestart(Node node) {
  Note(std::string("stop ") + NameOf(node));
  cluster_.Stop(node);
  // Set once the node is down and reset once it is back, so an exception from Restart leaves it
  // for Stop to repair.
  down_ = node;
  Pause(std::uniform_int_distribution(100, 1500)(random_));
  cluster_.Restart(node);
  down_.reset();
  Note(std::string("restart ") + NameOf(node));
}

void Chaos::ScriptReply() {
  const Target& target = kTargets[random_() % kTargets.size()];
  const int times = std::uniform_int_distribution(1, 3)(random_);
  const FaultScript script = cluster_.On(target.procedure).Times(times);
  std::string what = target.name;
  const uint64_t position = random_() % 70000;
  // Targets that allow no damage draw 0 to 3: disconnects and delays. The others draw up to 7, and
  // truncation takes what the conditions below leave over. Checksummed data is corrupted on 4 and
  // 5, tampered with on 6 and truncated on 7; framed data is tampered with on 6 if the cluster is
  // secure, and truncated otherwise.
  const int choice =
      std::uniform_int_distribution(0, target.damage == Damage::None ? 3 : 7)(random_);
  if (choice == 0) {
    script.Disconnect();
    what += ": disconnect";
  } else if (choice == 1) {
    script.AfterEffect().Disconnect();
    what += ": disconnect after the effect";
  } else if (choice <= 3) {
    const int delay = std::uniform_int_distribution(10, 400)(random_);
    script.Delay(milliseconds(delay));
    what += ": delay " + std::to_string(delay) + " ms";
  } else if (choice <= 5 && target.damage == Damage::Checksummed) {
    script.Corrupt(position);
    what += ": corrupt at " + std::to_string(position);
  } else if (choice == 6 && (target.damage == Damage::Checksummed || secure_)) {
    script.Tamper(position);
    what += std::string(secure_ ? ": tamper" : ": flip on the socket") + " at " +
            std::to_string(position);
  } else {
    script.Truncate(position);
    what += ": truncate to " + std::to_string(position);
  }
  Note(what + " x" + std::to_string(times));
}

void Chaos::Reshape() {
  // One of the prefix characters and a digit, such as "b7". keyPrefixes_ must not be empty, or the
  // remainder would divide by zero.
  const std::string key = std::string(1, keyPrefixes_[random_() % keyPrefixes_.size()]) +
                          std::to_string(random_() % 10);
  switch (random_() % 3) {
    case 0:
      Note("split at " + key + (tables_.Split(table_, key) ? "" : ", not needed"));
      break;
    case 1:
      (void)tables_.Move(table_, key);
      Note("move the tablet of " + key);
      break;
    default:
      Note("merge after " + key + (tables_.Merge(table_, key) ? "" : ", not needed"));
      break;
  }
}

void Chaos::Note(std::string what) {
  const std::lock_guard lock(mutex_);
  latest_.push_back(std::move(what));
  // Drops the oldest note, so the last 24 remain.
  if (latest_.size() > kLatest) latest_.pop_front();
}

void Chaos::Pause(int milliseconds) {
  // Waits in steps of 10 ms, so that Stop need not sit out a pause of up to 1500 ms. The parameter
  // hides the type of the same name, which is why that is spelled out in full.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!stopping_ && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tovi::fs::test
