#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/cluster/store/shared_heap.h"
#include "tests/cluster/store/store.h"
#include "tests/cluster/types.h"

namespace tovi::fs::test::server {

inline constexpr uint32_t kLocalIp = 0x7f000001;

// Settled before the first server is forked, so each has its own identical copy.
struct Config {
  const NodeAddress& AddressOf(Node node) const { return addresses[static_cast<size_t>(node)]; }

  std::string name;
  std::string home;
  bool secure = false;
  std::array<NodeAddress, kNumNodes> addresses;
  // Who runs the cluster. Like root, this user passes every permission check.
  uint32_t uid = 0;
  std::vector<uint32_t> gids;
  Key serverKey;
  Key dudaKey;
};

struct NodeState {
  bool running = false;
  shared::String topology;
};

// ClusterTuning explains these.
struct Tuning {
  // The most that a page may hold, when the request asks for `asked`.
  size_t PageSize(size_t asked) const { return pageSize == 0 ? asked : std::min(pageSize, asked); }

  size_t pageSize = 0;
  bool record = true;
  bool keepData = false;
  bool discardWrites = false;
  uint32_t unfinishedSnapshots = 0;
  shared::String clientTopology = "/clients";
};

// The requests that arrived, and what was wrong with them.
class Journal {
 public:
  // Returns the number under which its reply can be added.
  uint64_t Add(const ArrivedCall& call);
  // Does nothing for a call that has been forgotten.
  void AddReply(uint64_t number, int status, uint64_t dataBytes);
  std::vector<ArrivedCall> Calls(Procedure procedure, std::optional<Node> node) const;
  size_t Count(Procedure procedure, std::optional<Node> node) const;
  void ForgetCalls();

  void AddViolation(std::string_view text);
  std::vector<std::string> TakeViolations();

 private:
  struct Entry {
    bool Matches(Procedure wanted, std::optional<Node> at) const;

    Node node;
    Procedure procedure;
    shared::String body;
    std::optional<uint32_t> uid;
    shared::Vector<uint32_t> gids;
    std::optional<uint32_t> ticketUid;
    bool doNotTimeout;
    uint64_t dataBytes;
    shared::String data;
    std::optional<int> status = {};
    uint64_t replyDataBytes = 0;
  };

  shared::Deque<Entry> entries_;
  uint64_t numForgotten_ = 0;
  shared::Vector<shared::String> violations_;
};

// The faults that are waiting to strike.
class FaultPlan {
 public:
  void Add(const FaultRule& rule);
  // The rule that strikes this call, if one does. Counts the call against the rules.
  std::optional<FaultRule> Strike(Procedure procedure, Node node);

  // A stalled call goes on when this number has changed.
  uint64_t NumReleases() const { return numReleases_; }
  void Release();
  void Clear();

 private:
  struct Entry {
    Procedure procedure;
    std::optional<Node> node;
    int64_t skip;
    int64_t times;
    bool afterEffect;
    Fault fault;
    int64_t value;
    shared::String body;
    shared::String data;
  };

  shared::Vector<Entry> entries_;
  uint64_t numReleases_ = 0;
};

// All that the servers and the launcher have in common. It lives in the shared heap, and is touched
// only under shared::Lock.
class Cluster : public shared::Object {
 public:
  explicit Cluster(const Config& config)
      : config(config), store(config.uid, config.gids.front(), config.secure) {}

  NodeState& StateOf(Node node) { return nodes_[static_cast<size_t>(node)]; }

  // The cluster's one `State`, a shared::Object that is made on first use: the place for what a
  // service keeps apart from any inode.
  template <typename State>
  State& Extension() {
    static char tag;
    std::unique_ptr<shared::Object>& slot = extensions_[&tag];
    if (!slot) slot = std::make_unique<State>();
    return static_cast<State&>(*slot);
  }

  const Config& config;
  Store store;
  Tuning tuning;
  Journal journal;
  FaultPlan faults;

 private:
  std::array<NodeState, kNumNodes> nodes_;
  shared::Map<const char*, std::unique_ptr<shared::Object>> extensions_;
};

}  // namespace tovi::fs::test::server
