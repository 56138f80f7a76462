#pragma once

#include <cstdint>
#include <span>

namespace tovi::fs {

class RpcBinding;
class RpcCallContext;

// Why a call was rejected. A rejection is a reply of ReservedProgramId with this as its procedure.
enum class RejectReason : uint16_t {
  // The call fails with ENOSYS.
  NotServed = 2,
  // The caller closes the connection with kErrInvalidTicket.
  NotAuthenticated = 3,
};

// A program that the process serves. Once exported it must live as long as the process.
class RpcProgram {
 public:
  // Takes over new calls on the RPC thread, in place of the program's queue.
  using Dispatcher = void(RpcBinding* binding, RpcCallContext* context);

  explicit RpcProgram(uint32_t programId) : programId_(programId) {}
  RpcProgram(const RpcProgram&) = delete;
  RpcProgram& operator=(const RpcProgram&) = delete;
  virtual ~RpcProgram() = default;

  // A new call. The program owns `context`, and `body` with it, until it replies, rejects the call
  // or releases it: exactly one of these, at any later time and from any thread. The default
  // rejects.
  virtual void RequestArrived(RpcBinding* binding, RpcCallContext* context, uint16_t procedureId,
                              std::span<const uint8_t> body);

  // The dispatch queue on which RequestArrived runs.
  virtual uint32_t CpuQ(uint16_t /*procedureId*/) const { return cpuQ_; }

  uint32_t programId() const { return programId_; }

  // Both before the program is exported.
  void SetCpuQ(uint32_t cpuQ) { cpuQ_ = cpuQ; }
  void SetDispatcher(Dispatcher* dispatcher) { dispatchFunc_ = dispatcher; }

  // Hands a new call of this program to its dispatcher or its queue.
  void DispatchNewCall(RpcCallContext* context);

 private:
  const uint32_t programId_;
  uint32_t cpuQ_ = 0;
  Dispatcher* dispatchFunc_ = nullptr;
};

}  // namespace tovi::fs
