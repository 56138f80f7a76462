/*
 * Keeps the journal of arrived calls and the plan of faults that the servers share. Both store
 * their entries in shared containers and hand out ordinary copies, which stay valid when the
 * entries go. Strike and Add change counters and lists in place, so callers must hold
 * shared::Lock.
 */
#include "tests/cluster/server/cluster.h"

#include <algorithm>

namespace tovi::fs::test::server {
namespace {

// A client that repeats one mistake for ever must not fill the heap with it.
constexpr size_t kMaxViolations = 100;

}  // namespace

bool Journal::Entry::Matches(Procedure wanted, std::optional<Node> at) const {
  // Without a wanted server, `node` is compared with itself and matches.
  return wanted.Covers(procedure) && at.value_or(node) == node;
}

uint64_t Journal::Add(const ArrivedCall& call) {
  entries_.push_back({call.node, call.procedure, shared::String(call.body), call.uid,
                      shared::Vector<uint32_t>(call.gids.begin(), call.gids.end()), call.ticketUid,
                      call.doNotTimeout, call.dataBytes, shared::String(call.data)});
  // Numbers go on counting across ForgetCalls. With 3 calls forgotten and 2 kept, the next call
  // gets 3 + 3 - 1 = 5, and AddReply finds it at index 5 - 3 = 2.
  return numForgotten_ + entries_.size() - 1;
}

void Journal::AddReply(uint64_t number, int status, uint64_t dataBytes) {
  if (number < numForgotten_) return;
  Entry& entry = entries_.at(number - numForgotten_);
  entry.status = status;
  entry.replyDataBytes = dataBytes;
}

std::vector<ArrivedCall> Journal::Calls(Procedure procedure, std::optional<Node> node) const {
  std::vector<ArrivedCall> calls;
  for (const Entry& entry : entries_) {
    if (!entry.Matches(procedure, node)) continue;
    calls.push_back({entry.node, entry.procedure, std::string(entry.body), entry.uid,
                     std::vector(entry.gids.begin(), entry.gids.end()), entry.ticketUid,
                     entry.doNotTimeout, entry.dataBytes, std::string(entry.data), entry.status,
                     entry.replyDataBytes});
  }
  return calls;
}

size_t Journal::Count(Procedure procedure, std::optional<Node> node) const {
  return std::ranges::count_if(entries_,
                               [&](const Entry& entry) { return entry.Matches(procedure, node); });
}

void Journal::ForgetCalls() {
  // Must come before the clear, while the size still tells how many calls go.
  numForgotten_ += entries_.size();
  entries_.clear();
}

void Journal::AddViolation(std::string_view text) {
  if (violations_.size() < kMaxViolations) violations_.emplace_back(text);
}

std::vector<std::string> Journal::TakeViolations() {
  std::vector<std::string> texts(violations_.begin(), violations_.end());
  violations_.clear();
  return texts;
}

void FaultPlan::Add(const FaultRule& rule) {
  const bool lasts = rule.fault == Fault::Stall || rule.fault == Fault::Disable;
  const int64_t times = rule.times.value_or(lasts ? FaultRule::kAlways : 1);
  // Zero would otherwise look like a rule without end, since Strike uses up only positive counts.
  if (times == 0) return;
  entries_.push_back({rule.procedure, rule.node, rule.skip, times, rule.afterEffect, rule.fault,
                      rule.value, shared::String(rule.body), shared::String(rule.data)});
}

// Rules are tried oldest first. With skip 2 and times 3, the first two calls pass on to later
// rules, the next three are struck, and the last of them removes the rule. Rules behind the one
// that strikes do not count the call.
std::optional<FaultRule> FaultPlan::Strike(Procedure procedure, Node node) {
  for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
    if (!entry->procedure.Covers(procedure) || entry->node.value_or(node) != node) continue;
    if (entry->skip > 0) {
      --entry->skip;
      continue;
    }
    const FaultRule rule{.afterEffect = entry->afterEffect,
                         .fault = entry->fault,
                         .value = entry->value,
                         .body = std::string(entry->body),
                         .data = std::string(entry->data)};
    // The erase destroys the entry, so `rule` was copied before it, and the loop is left right
    // after.
    if (entry->times > 0 && --entry->times == 0) entries_.erase(entry);
    return rule;
  }
  return std::nullopt;
}

// Drops the stall rules as well, so that later calls are not held by them; the new number lets the
// held ones go on.
void FaultPlan::Release() {
  std::erase_if(entries_, [](const Entry& entry) { return entry.fault == Fault::Stall; });
  ++numReleases_;
}

void FaultPlan::Clear() {
  entries_.clear();
  // Calls may still be held by rules that are now gone, so they are released too.
  Release();
}

}  // namespace tovi::fs::test::server
