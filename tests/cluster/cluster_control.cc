/*
 * Turns each operation on a test cluster into one named control command and its answer into typed
 * values. The methods pack their arguments into a Record, pass it to Command, and unpack the
 * records that come back with the helpers at the top. Command makes a new connection each time and
 * turns a refusal into an exception. An object holds only the home directory and the cluster's
 * name, so nothing has to be called in a certain order and calls share no connection.
 */
#include "tests/cluster/cluster_control.h"

#include <cstdlib>
#include <fstream>

#include "tests/cluster/control/channel.h"

namespace tovi::fs::test {
namespace {

// Gives one struct for each record, in the order of the answer. An empty answer gives an empty
// vector, so callers that need exactly one result use at(0), which throws if there is none.
template <typename Struct>
std::vector<Struct> Structs(std::vector<Record> answer) {
  std::vector<Struct> structs;
  for (Record& record : answer) structs.push_back(record.TakeFields<Struct>());
  return structs;
}

// Picks the same field out of every record, for answers that are plain lists of texts.
std::vector<std::string> Column(std::vector<Record> answer, std::string_view name) {
  std::vector<std::string> texts;
  for (Record& record : answer) texts.push_back(record.Take(name));
  return texts;
}

// For commands that answer with one entry. An answer without a record throws std::out_of_range
// from at, not the std::runtime_error of a refusal.
FidMsg FidIn(std::vector<Record> answer) { return answer.at(0).Take<FidMsg>("fid"); }

// The type of the argument picks the field: a path is sent as "path" and a node as "at". Callers
// add further fields to the result.
Record At(std::string_view path) { return Record().Set("path", path); }
Record At(Node node) { return Record().Set("at", node); }

}  // namespace

// Does not connect yet, so a wrong home or name shows only at the first command.
ClusterControl::ClusterControl(std::string home, std::string name)
    : home_(std::move(home)), name_(std::move(name)) {}

ClusterControl ClusterControl::Attach(std::string name) {
  const char* home = std::getenv("TOVI_HOME");
  if (!home) throw std::runtime_error("TOVI_HOME is not set");
  // Reads the first word of the file. The file's name is appended to the home directory as it is,
  // with no slash put between. If the file cannot be read, the name stays empty and nothing is
  // thrown here.
  if (name.empty()) std::ifstream(std::string(home) + kClustersFile) >> name;
  return {home, std::move(name)};
}

std::vector<Record> ClusterControl::Command(std::string_view name, const Record& arguments) const {
  // The connection belongs to this one command and closes on return, also when an exception is
  // thrown.
  const UniqueFd socket = ConnectForControl(ControlSocketPath(home_, name_));
  SendControlMessage(socket.Get(), {std::string(name), {arguments}});
  ControlMessage answer = ReceiveControlMessage(socket.Get());
  // An empty head means success. Otherwise it is the reason for the refusal, and the command's
  // name is put before it, as in "remove: " and the reason.
  if (!answer.head.empty()) throw std::runtime_error(std::string(name) + ": " + answer.head);
  // The records are a member of a local object, which return alone would copy, hence the explicit
  // move.
  return std::move(answer.records);
}

NodeAddress ClusterControl::AddressOf(Node node) const {
  return Structs<NodeAddress>(Command("address", At(node))).at(0);
}

std::vector<uint64_t> ClusterControl::DudaAddresses() const {
  std::vector<uint64_t> addresses;
  // Each address is a command of its own, and the result keeps the order of kDudas.
  for (Node duda : kDudas) addresses.push_back(AddressOf(duda).Packed());
  return addresses;
}

void ClusterControl::Stop(Node node) const { Command("stop", At(node)); }
void ClusterControl::Restart(Node node) const { Command("restart", At(node)); }

void ClusterControl::SetTopology(Node node, std::string_view path) const {
  Command("topology", At(node).Set("path", path));
}

void ClusterControl::Tune(const ClusterTuning& tuning) const {
  Command("tune", Record::Of(tuning));
}

void ClusterControl::IssueTicket(const TicketSetup& setup) const {
  Command("ticket", Record::Of(setup));
}

std::vector<Node> ClusterControl::HoldersOf(uint32_t cid) const {
  // The answer is a single record with the whole list in one field, unlike "calls", which sends a
  // record for each call.
  return Command("holders", Record().Set("cid", cid)).at(0).Take<std::vector<Node>>("holders");
}

void ClusterControl::Place(uint32_t cid, const std::vector<Node>& holders) const {
  Command("place", Record().Set("cid", cid).Set("holders", holders));
}

std::vector<ArrivedCall> ClusterControl::Calls(Procedure procedure) const {
  return Structs<ArrivedCall>(Command("calls", Record().Set("proc", procedure)));
}

// The cluster does the counting, so no request bodies are sent over as they are for Calls.
size_t ClusterControl::Count(Procedure procedure, std::optional<Node> node) const {
  const Record which = Record().Set("proc", procedure).Set("at", node);
  return Command("count", which).at(0).Take<size_t>("count");
}

void ClusterControl::ForgetCalls() const { Command("forget-calls"); }

std::vector<std::string> ClusterControl::TakeViolations() const {
  return Column(Command("take-violations"), "text");
}

void ClusterControl::Release() const { Command("release"); }
void ClusterControl::ClearFaults() const { Command("clear-faults"); }

FidMsg ClusterControl::MakeDir(std::string_view path, const EntrySetup& setup) const {
  // The setup's fields and the path travel side by side in one record, so a field of EntrySetup
  // must not be called "path". MakeFile needs "data" free as well.
  return FidIn(Command("make-dir", Record::Of(setup).Set("path", path)));
}

FidMsg ClusterControl::MakeFile(std::string_view path, std::string_view contents,
                                const EntrySetup& setup) const {
  return FidIn(Command("make-file", Record::Of(setup).Set("path", path).Set("data", contents)));
}

void ClusterControl::WriteAt(std::string_view path, uint64_t offset, std::string_view bytes) const {
  Command("write", At(path).Set("offset", offset).Set("data", bytes));
}

FidMsg ClusterControl::MakeSymlink(std::string_view path, std::string_view target) const {
  // The target is sent as it is and not resolved here, so it may be relative, overlong or lead to
  // another cluster.
  return FidIn(Command("make-symlink", At(path).Set("target", target)));
}

FidMsg ClusterControl::MakeVolumeLink(std::string_view path, std::string_view volume,
                                      VolLinkAttributeType type, bool hidden) const {
  // Enums are sent as their number. The braces let only a conversion compile that cannot lose a
  // value.
  Record link = At(path).Set("volume", volume).Set("type", int{type}).Set("hidden", hidden);
  return FidIn(Command("make-volume-link", link));
}

void ClusterControl::Remove(std::string_view path) const { Command("remove", At(path)); }

FidMsg ClusterControl::MoveChunk(std::string_view path, uint64_t index) const {
  return FidIn(Command("move-chunk", At(path).Set("index", index)));
}

VolumeState ClusterControl::MakeVolume(std::string_view name, const VolumeSetup& setup) const {
  // The answer describes the new volume, so a test can use its containers at once without asking
  // again.
  return Structs<VolumeState>(Command("make-volume", Record::Of(setup).Set("volume", name))).at(0);
}

void ClusterControl::AddSnapshot(std::string_view volume, const SnapshotState& snapshot) const {
  Command("add-snapshot", Record::Of(snapshot).Set("volume", volume));
}

FidMsg ClusterControl::MakeKvStore(std::string_view path, FSKeyType keyType) const {
  return FidIn(Command("make-kvstore", At(path).Set("key-type", int{keyType})));
}

void ClusterControl::PutKv(std::string_view path, std::string_view key,
                           std::string_view value) const {
  Command("put-kv", At(path).Set("key", key).Set("value", value));
}

void ClusterControl::PutKv(std::string_view path, uint64_t key, std::string_view value) const {
  // Numeric keys are sent as text by way of the overload above, so the cluster sees one form of
  // the command.
  PutKv(path, ToText(key), value);
}

bool ClusterControl::Exists(std::string_view path) const {
  return Command("exists", At(path)).at(0).Take<bool>("exists");
}

FidMsg ClusterControl::FidOf(std::string_view path) const {
  // Uses the same command as AttrOf and takes only the FID from the answer.
  return FidIn(Command("stat", At(path)));
}

AttrMsg ClusterControl::AttrOf(std::string_view path) const {
  AttrMsg attr;
  // The attributes arrive as a serialized message within one field of the record.
  attr.ParseFromString(Command("stat", At(path)).at(0).Take("attr"));
  return attr;
}

std::vector<std::string> ClusterControl::List(std::string_view path) const {
  return Column(Command("list", At(path)), "name");
}

std::string ClusterControl::Read(std::string_view path, uint64_t offset, uint64_t bytes) const {
  // The range is always sent, also when the caller leaves it at the defaults, which ask for
  // everything from the start.
  return Command("read", At(path).Set("offset", offset).Set("bytes", bytes)).at(0).Take("data");
}

std::map<uint64_t, FidMsg> ClusterControl::ChunksOf(std::string_view path) const {
  std::map<uint64_t, FidMsg> chunks;
  // The loop keeps the returned vector alive until it ends, so its records may be taken apart in
  // place.
  for (Record& chunk : Command("chunks", At(path))) {
    // The map puts the chunks in order of their index, whatever the order of the answer. If an
    // index came twice, the later FID would stay.
    chunks[chunk.Take<uint64_t>("index")] = chunk.Take<FidMsg>("fid");
  }
  return chunks;
}

std::vector<BlockState> ClusterControl::BlocksOf(std::string_view path) const {
  return Structs<BlockState>(Command("blocks", At(path)));
}

VolumeState ClusterControl::VolumeNamed(std::string_view name) const {
  return Structs<VolumeState>(Command("volume", Record().Set("volume", name))).at(0);
}

std::vector<SnapshotState> ClusterControl::SnapshotsOf(std::string_view volume) const {
  return Structs<SnapshotState>(Command("snapshots", Record().Set("volume", volume)));
}

std::string FidText(const FidMsg& fid) { return ToText(fid); }

}  // namespace tovi::fs::test
