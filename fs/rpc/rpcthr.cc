#include "fs/rpc/rpcthr.h"

#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <utility>

#include "fs/common/check.h"
#include "fs/common/immortal.h"
#include "fs/common/thread.h"
#include "fs/proto/constants.h"
#include "fs/rpc/channel.h"
#include "fs/rpc/rpcserver.h"

namespace tovi::fs {
namespace {

// One blocking operation, on the stack of the thread that waits for it. That thread cannot be
// cancelled meanwhile, since the RPC thread is using its memory.
class RpcThrWorkArea {
 public:
  RpcThrWorkArea() {
    TOVI_CHECK(!GlobalDispatch::OnRpcThread());
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState_);
    sem_init(&ready_, 0, 0);
    rpcWA.completeInPlace = true;
  }
  ~RpcThrWorkArea() {
    sem_destroy(&ready_);
    pthread_setcancelstate(cancelState_, nullptr);
  }

  static void Wakeup(void* arg, int err) {
    auto* self = static_cast<RpcThrWorkArea*>(arg);
    self->err_ = err;
    sem_post(&self->ready_);
  }

  int Wait() {
    while (sem_wait(&ready_) != 0) {
    }
    return err_;
  }

  RpcWorkArea rpcWA;

 private:
  sem_t ready_;
  int err_ = 0;
  int cancelState_ = 0;
};

// The calls that wait for a dispatch thread or a Java thread, oldest first. They are chained
// through their work items, which nothing else uses meanwhile.
class NewCallQueue {
 public:
  static NewCallQueue& Instance() {
    static Immortal<NewCallQueue> queue;
    return *queue;
  }

  void Push(RpcCallContext* context) {
    context->globalWA = {.arg = context};
    {
      const std::lock_guard lock(dispMtx_);
      (dispHead_ ? dispTail_->next : dispHead_) = &context->globalWA;
      dispTail_ = &context->globalWA;
    }
    dispCond_.notify_one();
  }

  RpcCallContext* Pop() {
    std::unique_lock lock(dispMtx_);
    dispCond_.wait(lock, [this] { return dispHead_ != nullptr; });
    return static_cast<RpcCallContext*>(std::exchange(dispHead_, dispHead_->next)->arg);
  }

 private:
  std::mutex dispMtx_;
  std::condition_variable dispCond_;
  GlobalDispatchWA* dispHead_ = nullptr;
  GlobalDispatchWA* dispTail_ = nullptr;
};

void Dispatch(RpcBinding* /*binding*/, RpcCallContext* context) {
  NewCallQueue::Instance().Push(context);
}

void DispatchThread() {
  for (;;) {
    RpcCallContext* context = RpcThr::JavaFetchNewCall();
    context->call.program->RequestArrived(context->GetBinding(), context, context->getProcedureId(),
                                          context->Body());
  }
}

constinit std::mutex startMutex;

// The process in which the library began to start, 0 until then. A forked child inherits the value
// but, of the parent's threads, only the one that forked: a lock that any other held at the fork,
// the start-up's among them, stays locked in the child for ever.
std::atomic<pid_t> startPid{0};
// Set in every forked child, since in a new pid namespace a child's pid may be the same number as
// its parent's.
std::atomic<bool> forked{false};

// From the library's load on, so that no fork can come before the handler.
[[gnu::constructor]] void WatchForks() {
  // Should it fail, the pid alone tells a child.
  pthread_atfork(nullptr, nullptr, [] { forked.store(true, std::memory_order_relaxed); });
}

}  // namespace

void RpcThr::RecordStart() {
  if (startPid.load(std::memory_order_acquire) == getpid()) return;
  // This process is no child of a start; one forked from here on is, whatever comes of this one.
  forked.store(false, std::memory_order_relaxed);
  startPid.store(getpid(), std::memory_order_seq_cst);
}

bool RpcThr::InForkedChild() {
  const pid_t started = startPid.load(std::memory_order_acquire);
  return started != 0 && (forked.load(std::memory_order_relaxed) || started != getpid());
}

int RpcThr::Initialize(uint16_t port, const std::optional<std::string>& clusterName, int numThreads,
                       std::span<const uint32_t> programIds) {
  if (InForkedChild()) return -kErrForkedChild;
  RecordStart();
  const std::lock_guard lock(startMutex);
  RpcServer& server = RpcServer::Instance();
  if (server.IsRunning()) return port;

  for (const uint32_t programId : programIds) {
    if (int err = ExportProgram(programId)) return -err;
  }
  // Before the server, which cannot be taken back. They only wait, and serve a later try as well.
  static int numDispatchThreads = 0;
  for (; numDispatchThreads < numThreads; ++numDispatchThreads) {
    if (int err = StartDetachedThread("tovi-dispatch", DispatchThread)) return -err;
  }
  return server.Start(port, clusterName);
}

int RpcThr::ExportProgram(RpcProgram* program) {
  if (program->programId() == ReservedProgramId) return EINVAL;
  program->SetDispatcher(Dispatch);
  RpcServer::Instance().ExportProgram(program, GlobalDispatch::CpuQ_Rpc);
  return 0;
}

int RpcThr::ExportProgram(uint32_t programId) {
  static constinit std::mutex programsMutex;
  static Immortal<std::list<RpcProgram>> programs;
  const std::lock_guard lock(programsMutex);
  return ExportProgram(&programs->emplace_back(programId));
}

std::vector<uint32_t> RpcThr::GetLocalIpAddresses() {
  const std::span<const uint32_t> ips = RpcServer::Instance().GetLocalIpAddresses();
  return {ips.begin(), ips.end()};
}

int RpcThr::SendRequest(RpcBinding* binding, const RpcRequest& request, RpcCallOutcome* outcome) {
  if (outcome) *outcome = {};
  if (InForkedChild()) return kErrForkedChild;
  if (!RpcServer::Instance().IsRunning()) return ENOTCONN;

  RpcThrWorkArea wa;
  wa.rpcWA.BeginCall(binding, &request, RpcThrWorkArea::Wakeup, &wa);
  Channel::PostCall(&wa.rpcWA);
  const int err = wa.Wait();
  if (outcome) {
    *outcome = {.dataReceived = wa.rpcWA.dataReceived,
                .requestLeft = wa.rpcWA.requestLeft,
                .answered = wa.rpcWA.answered};
  }
  return err;
}

int RpcThr::SendRequest(RpcBinding* binding, uint16_t programId, uint16_t procedureId,
                        const RpcMessage& request, RpcMessage* response) {
  return SendRequest(
      binding,
      {.programId = programId, .procedureId = procedureId, .message = &request, .reply = response});
}

int RpcThr::SendJavaRequest(RpcBinding* binding, uint16_t programId, uint16_t procedureId,
                            std::span<const uint8_t> body, JavaEnvAllocCallback envCB) {
  const iovec buffer{const_cast<uint8_t*>(body.data()), body.size()};
  return SendRequest(binding, {.programId = programId,
                               .procedureId = procedureId,
                               .data = {&buffer, 1},
                               .envCB = std::move(envCB)});
}

RpcCallContext* RpcThr::JavaFetchNewCall() { return NewCallQueue::Instance().Pop(); }

int RpcThr::GetData(RpcBinding* binding, RpcCallContext* context, std::span<const iovec> buffers) {
  if (InForkedChild()) return kErrForkedChild;
  RpcThrWorkArea wa;
  binding->GetData(context, buffers, RpcThrWorkArea::Wakeup, &wa, &wa.rpcWA);
  return wa.Wait();
}

void RpcThr::CloseIncomingConnection(RpcBinding* binding, RpcCallContext* context) {
  if (InForkedChild()) return;
  RpcThrWorkArea wa;
  binding->CloseIncomingConnection(context, RpcThrWorkArea::Wakeup, &wa, &wa.rpcWA);
  wa.Wait();
}

int RpcThr::SendReply(RpcBinding* binding, RpcCallContext* context, const RpcReply& reply) {
  if (InForkedChild()) return kErrForkedChild;
  RpcThrWorkArea wa;
  binding->SendReply(context, reply, RpcThrWorkArea::Wakeup, &wa, &wa.rpcWA);
  return wa.Wait();
}

void RpcThr::RejectCall(RpcBinding* binding, RpcCallContext* context) {
  if (InForkedChild()) return;
  binding->RejectCall(context);
}

int RpcThr::ReleaseResources(RpcBinding* binding, RpcCallContext* context) {
  if (InForkedChild()) return kErrForkedChild;
  RpcThrWorkArea wa;
  binding->ReleaseResources(context, RpcThrWorkArea::Wakeup, &wa, &wa.rpcWA);
  return wa.Wait();
}

void RpcThr::RunOnRpcThread(const std::function<void()>& work) {
  if (InForkedChild()) return;
  if (GlobalDispatch::OnRpcThread() || !RpcServer::Instance().IsRunning()) return work();

  struct Job {
    const std::function<void()>& work;
    RpcThrWorkArea wa = {};
    std::exception_ptr failure = {};
  } job{work};
  const auto run = [](void* arg, int /*err*/) {
    Job& posted = *static_cast<Job*>(arg);
    try {
      posted.work();
    } catch (const std::exception&) {
      posted.failure = std::current_exception();
    }
    RpcThrWorkArea::Wakeup(&posted.wa, 0);
  };
  GlobalDispatch::ExecuteAt(GlobalDispatch::CpuQ_Rpc, run, &job, 0, &job.wa.rpcWA.globalWA);
  job.wa.Wait();
  if (job.failure) std::rethrow_exception(job.failure);
}

}  // namespace tovi::fs
