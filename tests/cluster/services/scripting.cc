// The control commands for the servers themselves: what they received, and how they are to behave.

#include <algorithm>

#include "tests/cluster/server/home.h"
#include "tests/cluster/services/services.h"

namespace tovi::fs::test::server {
namespace {

using Answer = Registry::Answer;

Answer Address(Cluster& cluster, Record& arguments) {
  return {Record::Of(cluster.config.AddressOf(arguments.Take<Node>("at")))};
}

Answer SetTopology(Cluster& cluster, Record& arguments) {
  cluster.StateOf(arguments.Take<Node>("at")).topology = shared::String(arguments.Take("path"));
  return {};
}

// Changes only the settings that the command names, so a command with just a page size leaves the
// others as earlier commands set them. TakeSnapshot counts unfinishedSnapshots down, and setting
// it here starts that count afresh.
Answer Tune(Cluster& cluster, Record& arguments) {
  const auto changes = arguments.TakeFields<ClusterTuning>();
  Tuning& tuning = cluster.tuning;
  if (changes.pageSize) tuning.pageSize = *changes.pageSize;
  if (changes.record) tuning.record = *changes.record;
  if (changes.keepData) tuning.keepData = *changes.keepData;
  if (changes.discardWrites) tuning.discardWrites = *changes.discardWrites;
  if (changes.unfinishedSnapshots) tuning.unfinishedSnapshots = *changes.unfinishedSnapshots;
  if (changes.clientTopology) tuning.clientTopology = shared::String(*changes.clientTopology);
  return {};
}

Answer ReplaceTicket(Cluster& cluster, Record& arguments) {
  IssueTicket(cluster.config, arguments.TakeFields<TicketSetup>());
  return {};
}

Answer Holders(Cluster& cluster, Record& arguments) {
  const auto& holders = cluster.store.ContainerWithId(arguments.Take<uint32_t>("cid")).holders;
  return {Record().Set("holders", std::vector(holders.begin(), holders.end()))};
}

// Replaces the whole list of holders, in the order given. The checks come before the first change,
// so a refused command leaves the container as it was.
Answer Place(Cluster& cluster, Record& arguments) {
  Container& container = cluster.store.ContainerWithId(arguments.Take<uint32_t>("cid"));
  const auto holders = arguments.Take<std::vector<Node>>("holders");
  const auto isFileServer = [](Node node) { return std::ranges::count(kFileServers, node) != 0; };
  // The empty list needs its own test, because all_of is true of an empty range.
  if (holders.empty() || !std::ranges::all_of(holders, isFileServer)) throw Refusal(EINVAL);
  container.holders.assign(holders.begin(), holders.end());
  // What was reported belongs to the former holders, so it goes when they do.
  container.reported.clear();
  return {};
}

// Lets Calls and Count treat a command without "proc" alike: both hand the journal a default
// Procedure.
Procedure ProcedureIn(Record& arguments) {
  return arguments.TakeIfThere<Procedure>("proc").value_or(Procedure());
}

// Answers with a line for each call that the journal returns. "proc" and "at" are both optional,
// and a missing "at" reaches the journal as an empty optional.
Answer Calls(Cluster& cluster, Record& arguments) {
  return LinesOf(cluster.journal.Calls(ProcedureIn(arguments), arguments.TakeIfThere<Node>("at")));
}

// Takes the same two filters as Calls but answers with a single record.
Answer Count(Cluster& cluster, Record& arguments) {
  const std::optional<Node> node = arguments.TakeIfThere<Node>("at");
  return {Record().Set("count", cluster.journal.Count(ProcedureIn(arguments), node))};
}

Answer ForgetCalls(Cluster& cluster, Record&) {
  cluster.journal.ForgetCalls();
  return {};
}

// Each violation becomes a record of its own, so an answer without records means that the journal
// returned none.
Answer TakeViolations(Cluster& cluster, Record&) {
  Answer answer;
  for (const std::string& text : cluster.journal.TakeViolations()) {
    answer.push_back(Record().Set("text", text));
  }
  return answer;
}

Answer AddFault(Cluster& cluster, Record& arguments) {
  cluster.faults.Add(arguments.TakeFields<FaultRule>());
  return {};
}

Answer Release(Cluster& cluster, Record&) {
  cluster.faults.Release();
  return {};
}

Answer ClearFaults(Cluster& cluster, Record&) {
  cluster.faults.Clear();
  return {};
}

}  // namespace

// A command is known by the string given here. The functions can be renamed freely, but a changed
// string breaks whoever sends the command.
void RegisterScripting(Registry& registry) {
  registry.Obey("address", Address);
  registry.Obey("topology", SetTopology);
  registry.Obey("tune", Tune);
  registry.Obey("ticket", ReplaceTicket);
  registry.Obey("holders", Holders);
  registry.Obey("place", Place);
  registry.Obey("calls", Calls);
  registry.Obey("count", Count);
  registry.Obey("forget-calls", ForgetCalls);
  registry.Obey("take-violations", TakeViolations);
  registry.Obey("fault", AddFault);
  registry.Obey("release", Release);
  registry.Obey("clear-faults", ClearFaults);
}

}  // namespace tovi::fs::test::server
