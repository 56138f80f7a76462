#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "fs/rpc/dispatch.h"
#include "fs/rpc/rpc_messages.h"
#include "fs/rpc/rpcworkarea.h"

namespace tovi::fs {

// Takes one request for a key or a ticket round the DUDAs until the master has answered. A derived
// class holds the messages and installs what comes back.
//
// Once started it owns itself, and runs on the RPC thread.
class ServerKeyRetriever {
 public:
  struct Completion {
    CallbackFunc* cb = nullptr;
    void* arg = nullptr;
    uint32_t qid = 0;
  };

  ServerKeyRetriever(const ServerKeyRetriever&) = delete;
  ServerKeyRetriever& operator=(const ServerKeyRetriever&) = delete;
  virtual ~ServerKeyRetriever() = default;

  // From any thread. Without an RPC thread it completes at once, with ENOTCONN.
  static void Start(std::unique_ptr<ServerKeyRetriever> retriever,
                    std::span<RpcBinding* const> dudas, Completion completion);

 protected:
  // `requestName` and `uid` are for messages.
  ServerKeyRetriever(const char* requestName, uint16_t procedureId, uint32_t uid,
                     const RpcMessage* request, RpcMessage* reply);

 private:
  // For a DUDA that is becoming master.
  static constexpr std::chrono::seconds MIN_WAITING_TIME_IN_SECS{3};

  virtual int Status() const = 0;
  // After a reply with status 0. Returns the outcome.
  virtual int Install() = 0;

  static void SendReqToDUDA(void* self, int err);
  static void CallDone(void* self, int err);
  static void Complete(void* self, int outcome);

  void HandleReply();
  void TryNextDUDA();
  void Sleep();
  void Callback(int outcome);

  const char* const requestName_;
  const uint32_t uid_;
  const RpcRequest call_;
  std::vector<RpcBinding*> bindings_;
  size_t curBindingIndex_ = 0;
  Completion completion_;
  GlobalDispatchWA globWA_;
  RpcWorkArea rpcWA_;
};

}  // namespace tovi::fs
