/*
 * Makes the process one node's server and carries each call through a chain of callbacks. Startup
 * installs the keys and exports the programs, whose dispatcher hands every call to an idle
 * Exchange. The exchange reads the request's data, journals the call and looks up a fault rule,
 * runs the handler, sends the reply and returns to the idle list; a fault can delay, alter or cut
 * short these steps. The journal, the faults and the store are shared with other processes, so
 * they are used only under shared::Lock.
 */
#include "tests/cluster/server/serving.h"

#include <algorithm>
#include <chrono>
#include <list>
#include <set>

#include "fs/common/check.h"
#include "fs/common/immortal.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpccallcontext.h"
#include "fs/rpc/rpcserver.h"
#include "fs/rpc/rpcthr.h"
#include "fs/rpc/rpcworkarea.h"
#include "fs/security/security.h"
#include "tests/cluster/server/damaged_frame.h"

namespace tovi::fs::test::server {
namespace {

// How often a stalled call looks whether it has been released.
constexpr std::chrono::milliseconds kStallPoll{2};

class Exchange;

// The server that this process is.
struct Self {
  Cluster* cluster = nullptr;
  const Registry* registry = nullptr;
  Node node = {};
  std::list<RpcProgram> programs;
  // Exchanges are reused, so that their buffers are.
  std::list<Exchange> exchanges;
  // Points into `exchanges`, a list because its elements must not move while callbacks hold their
  // addresses. It has no lock, since the steps of all exchanges run on the RPC thread.
  std::vector<Exchange*> idle;
};

Self* self = nullptr;

// Flips the lowest bit of one byte, counting through the pieces as if they were joined: with
// pieces of 4 and 8 bytes, position 6 is byte 2 of the second. A position past the end changes
// nothing.
void FlipBit(std::span<const std::span<char>> pieces, uint64_t position) {
  for (const std::span<char> piece : pieces) {
    if (position < piece.size()) {
      piece[position] ^= 1;
      return;
    }
    position -= piece.size();
  }
}

void FlipBit(std::span<char> bytes, uint64_t position) { FlipBit({&bytes, 1}, position); }

// Only ever grows, so that a warm buffer is not cleared for each call.
std::span<char> Room(std::string& buffer, size_t bytes) {
  // The span may still show bytes of an earlier call until it is overwritten, and growing can move
  // the buffer, which invalidates spans taken before.
  if (buffer.size() < bytes) buffer.resize(bytes);
  return {buffer.data(), bytes};
}

// One call, from its arrival to the end of its reply. Its steps follow each other on the RPC
// thread, and none of them blocks.
class Exchange {
 public:
  static void Arrive(RpcBinding* binding, RpcCallContext* context) {
    // A new exchange is made only when none is idle, so there are as many as there were calls in
    // progress at once.
    if (self->idle.empty()) self->idle.push_back(&self->exchanges.emplace_back());
    Exchange* exchange = self->idle.back();
    self->idle.pop_back();
    exchange->ReadData(binding, context);
  }

 private:
  template <void (Exchange::*step)()>
  static void Then(void* exchange, int /*err*/) noexcept {
    (static_cast<Exchange*>(exchange)->*step)();
  }

  void ReadData(RpcBinding* binding, RpcCallContext* context) noexcept {
    binding_ = binding;
    context_ = context;
    procedure_ = Procedure(context->getProgramId(), context->getProcedureId());
    data_ = Room(requestBuffer_, context->DataLen());
    if (data_.empty()) return Admit();

    // The read outlasts this method, so what it uses must be members and not locals.
    iov_ = {data_.data(), data_.size()};
    const auto done = [](void* exchange, int err) {
      err == 0 ? Then<&Exchange::Admit>(exchange, 0) : Then<&Exchange::Abandon>(exchange, 0);
    };
    binding_->GetData(context_, {&iov_, 1}, done, this, &workArea_);
  }

  void Admit() {
    const auto found = self->registry->procedures.find(procedure_);
    if (found != self->registry->procedures.end()) {
      operation_ = found->second();
      isWellFormed_ = ParseBody(context_->Body(), &operation_->Request());
    }
    {
      // One lock spans the rule and the release count, so a release made after the rule struck
      // changes the count, and a stalled call cannot miss it.
      const shared::Lock lock;
      if (cluster_.tuning.record) journalNumber_ = cluster_.journal.Add(Describe());
      rule_ = cluster_.faults.Strike(procedure_, self->node);
      numReleases_ = cluster_.faults.NumReleases();
    }

    // Past this point operation_ is never null, and the later steps rely on that.
    if (!operation_ || Struck(Fault::Disable)) {
      binding_->RejectCall(context_);
      return Finish();
    }
    // With afterEffect the handler changes the store even if the client then gets no reply, as
    // under Fault::Ignore. Answer does not run it a second time.
    if (rule_ && rule_->afterEffect) Execute();
    if (Struck(Fault::Stall)) return AwaitRelease();
    if (Struck(Fault::Delay)) {
      // The value is in milliseconds. Without afterEffect the handler, too, waits until the time
      // is up.
      return GlobalDispatch::AddTimed(std::chrono::milliseconds(rule_->value),
                                      Then<&Exchange::Answer>, this, 0, &timer_);
    }
    if (Struck(Fault::Ignore)) return Abandon();
    if (Struck(Fault::Disconnect)) {
      return binding_->CloseIncomingConnection(context_, Then<&Exchange::Abandon>, this,
                                               &workArea_);
    }
    Answer();
  }

  // Records the call as it arrived, before CheckCaller judges it: `uid` is what the request
  // claims, and `ticketUid` comes from the call's own credentials.
  ArrivedCall Describe() const {
    const std::span<const uint8_t> body = context_->Body();
    ArrivedCall call{.node = self->node,
                     .procedure = procedure_,
                     .body = {body.begin(), body.end()},
                     .doNotTimeout = context_->DoNotTimeout(),
                     .dataBytes = data_.size()};
    if (operation_) {
      const CredentialsMsg& creds = operation_->Creds();
      if (creds.has_uid()) call.uid = creds.uid();
      call.gids.assign(creds.gids().begin(), creds.gids().end());
    }
    if (const CredentialsMsg* holder = context_->GetCredentials()) call.ticketUid = holder->uid();
    if (cluster_.tuning.keepData) call.data.assign(data_.data(), data_.size());
    return call;
  }

  bool Struck(Fault fault) const { return rule_ && rule_->fault == fault; }

  void AwaitRelease() {
    const auto isReleased = [this] {
      const shared::Lock lock;
      return cluster_.faults.NumReleases() != numReleases_;
    };
    // The lambda has dropped its lock by now, which Answer takes again. Any change of the count
    // will do, so one release frees every call stalled before it.
    if (isReleased()) return Answer();
    GlobalDispatch::AddTimed(kStallPoll, Then<&Exchange::AwaitRelease>, this, 0, &timer_);
  }

  // At most once for a call.
  void Execute() {
    if (std::exchange(isExecuted_, true)) return;
    const shared::Lock lock;
    try {
      CheckCaller();
      operation_->SetStatus(0);
      operation_->Run({cluster_, cluster_.store, self->node, procedure_, operation_->Creds(),
                       *binding_, data_, replyData_});
    } catch (const Refusal& refusal) {
      // Only the data is discarded. Other reply fields and any changes to the store stay as the
      // handler left them when it threw.
      operation_->SetStatus(refusal.status);
      replyData_.Clear();
      // The launcher throws at the end of its run if such an entry is left in the journal.
      if (dynamic_cast<const Violation*>(&refusal)) {
        cluster_.journal.AddViolation(ToText(procedure_) + " at " + ToText(self->node) + ": " +
                                      refusal.what());
      }
    }
  }

  void CheckCaller() const {
    Insist(isWellFormed_, "the request does not parse");
    const CredentialsMsg& creds = operation_->Creds();
    if (!creds.has_uid()) throw Violation(EACCES, "the request names no user");
    const CredentialsMsg* holder = context_->GetCredentials();
    // A call without credentials is refused as well. With a ticket for 1001, a request that names
    // 1000 gets EPERM, which is not journaled as a violation.
    if (!context_->AllowImpersonation() && (!holder || holder->uid() != creds.uid())) {
      throw Refusal(EPERM);
    }
  }

  void Answer() {
    // Fail and Reply make up the answer without the handler, unless afterEffect has already run
    // it.
    if (!Struck(Fault::Fail) && !Struck(Fault::Reply)) Execute();
    if (rule_) ApplyFault();
    const std::span<char> data = DataForSocket();

    if (journalNumber_) {
      const shared::Lock lock;
      cluster_.journal.AddReply(*journalNumber_, operation_->Status(), data.size());
    }
    iov_ = {data.data(), data.size()};
    const RpcReply reply{.message = rule_ ? &rawReply_ : &operation_->Reply(),
                         .data = {&iov_, data.empty() ? 0u : 1u}};
    // Armed only now, with the work area that SendReply is about to use, so that the damage falls
    // on this reply.
    if (Struck(Fault::Lengthen)) LengthenNextFrame(&workArea_, static_cast<uint32_t>(rule_->value));
    if (Struck(Fault::Garble)) GarbleNextFrame(&workArea_, static_cast<uint32_t>(rule_->value));
    binding_->SendReply(context_, reply, Then<&Exchange::Finish>, this, &workArea_);
  }

  void ApplyFault() {
    google::protobuf::MessageLite& reply = operation_->Reply();
    if (Struck(Fault::Fail)) operation_->SetStatus(rule_->value);
    // Protobuf merges concatenated messages: a scalar field in the rule's body replaces the
    // handler's value, and repeated fields are appended.
    if (Struck(Fault::Amend))
      reply.ParsePartialFromString(reply.SerializePartialAsString() + rule_->body);
    if (Struck(Fault::Reply)) {
      // Only so that the journal gets its status.
      reply.ParsePartialFromString(rule_->body);
      replyData_.Clear();
      replyData_.bytes = rule_->data;
    }
    // Strikes the plain bytes, before DataForSocket encrypts them. An empty one of the two is left
    // alone.
    if (Struck(Fault::Corrupt)) {
      FlipBit(replyData_.bytes, rule_->value);
      FlipBit(replyData_.inSharedMemory, rule_->value);
    }
    *rawReply_.mutable_unknown_fields() =
        Struck(Fault::Reply) ? rule_->body : reply.SerializePartialAsString();
  }

  // The span returned lies in replyData_ or blobBuffer_, so neither may change until the reply is
  // sent.
  std::span<char> DataForSocket() {
    std::span<char> data = replyData_.bytes;
    if (replyData_.key) {
      data = Room(blobBuffer_, GetEncryptedSize(data.size()));
      const int err = Encrypt(*replyData_.key, AsBytes(replyData_.bytes), AsWritableBytes(data));
      TOVI_CHECK(err == 0);
    }
    // Tamper and Truncate act on the bytes after any encryption here. A value of 100 cuts 4096
    // bytes to 100, and one above the size cuts nothing.
    if (Struck(Fault::Tamper)) FlipBit(data, rule_->value);
    if (Struck(Fault::Truncate)) data = data.first(std::min<size_t>(data.size(), rule_->value));
    return data;
  }

  void Abandon() {
    binding_->ReleaseResources(context_, Then<&Exchange::Finish>, this, &workArea_);
  }

  void Finish() {
    // A reply that never went out would leave its damage armed, and the next call to reuse this
    // work area would suffer it.
    ForgetDamage(&workArea_);
    // Admit sets the operation and the journal number only in some cases, so what remained would
    // pass for the next call's.
    operation_.reset();
    journalNumber_.reset();
    isExecuted_ = false;
    replyData_.Clear();
    self->idle.push_back(this);
  }

  Cluster& cluster_ = *self->cluster;
  RpcBinding* binding_ = nullptr;
  RpcCallContext* context_ = nullptr;
  Procedure procedure_;
  std::span<char> data_;
  // Null for a procedure that is not served.
  std::unique_ptr<Operation> operation_;
  bool isWellFormed_ = false;
  bool isExecuted_ = false;
  std::optional<uint64_t> journalNumber_;

  std::optional<FaultRule> rule_;
  uint64_t numReleases_ = 0;
  // The runtime sends no message that lacks a required field, so a reply that a fault has struck
  // travels as the unknown fields of an empty one.
  Key rawReply_;

  ReplyData replyData_;
  std::string requestBuffer_;
  std::string blobBuffer_;
  iovec iov_ = {};
  RpcWorkArea workArea_;
  GlobalDispatchWA timer_;
};

void InstallKeys(const Config& config) {
  Security& security = Security::GetSecurityInstance();
  TOVI_CHECK(ParseClusterOptions(config.name, config.secure ? "secure=true" : "secure=false") == 0);
  TOVI_CHECK(security.SetKey(ServerKey, config.serverKey) == 0);
  TOVI_CHECK(security.SetKey(DudaKey, config.dudaKey) == 0);
}

void ExportPrograms() {
  const bool isDuda = std::ranges::count(kDudas, self->node) != 0;
  std::set<int> ids;
  for (const auto& [procedure, make] : self->registry->procedures) {
    // Keeps a program if it is the DUDA's just when this node is a DUDA. The set exports a program
    // once, however many procedures it has.
    if ((procedure.program == DudaProgramId) == isDuda) ids.insert(procedure.program);
  }
  for (const int id : ids) {
    // The runtime is given the program's address, which a list keeps valid as more are added.
    RpcProgram& program = self->programs.emplace_back(id);
    program.SetDispatcher(Exchange::Arrive);
    RpcServer::Instance().ExportProgram(&program, GlobalDispatch::CpuQ_Rpc);
  }
}

}  // namespace

void StartServing(Cluster& cluster, const Registry& registry, Node node) {
  static Immortal<Self> instance;
  self = &*instance;
  self->cluster = &cluster;
  self->registry = &registry;
  self->node = node;

  const Config& config = cluster.config;
  InstallKeys(config);
  ExportPrograms();
  // Comes last, so that a call arriving as soon as the port is open finds `self`, the keys and the
  // programs in place. A negative result is a negated error number: -13 is thrown as Refusal(13).
  const int result = RpcThr::Initialize(config.AddressOf(node).port, config.name);
  if (result < 0) throw Refusal(-result);
}

}  // namespace tovi::fs::test::server
