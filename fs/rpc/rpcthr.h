#pragma once

#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fs/rpc/rpc_messages.h"

namespace tovi::fs {

class RpcBinding;
class RpcCallContext;
class RpcProgram;

// What every operation gives in a process forked from one where the library started, or was
// starting. The RPC thread stayed behind with the parent, whose sockets and queues the child only
// has copies of.
inline constexpr int kErrForkedChild = ENOTSUP;

// What became of a call beside its result.
struct RpcCallOutcome {
  // The bytes put into the reply buffers.
  size_t dataReceived = 0;
  // Some byte of the request was taken by a connected socket, or the request was handed to a
  // program of this process. Until then the server cannot have it, whatever the error; from then on
  // it may have it and act on it, even if the call failed.
  bool requestLeft = false;
  // A reply came and was found to be this call's, a rejection too, even if it could not be taken:
  // the server is done with the request. Without one, a server that has the request may still act
  // on it.
  bool answered = false;
};

// The RPC runtime as other threads see it: its start, and a blocking form of each operation. The
// RPC thread does the work while the caller sleeps.
//
// Thread-safe, but not for the RPC thread itself. Errors are positive unless said otherwise.
class RpcThr {
 public:
  // Starts the RPC thread, listening on `port` of every address; 0 takes a free port. Returns that
  // port, or a negated error, after which it may be tried again. Once the runtime runs it does
  // nothing and returns `port` as given; in a forked child (InForkedChild), -kErrForkedChild.
  //
  // When `clusterName` is that of a secure cluster, callers must authenticate: its options must
  // have been read, and the keys that open their tickets installed (Security::SetKey).
  //
  // `numThreads` dispatch threads run RequestArrived of the programs exported here, and may block.
  // `programIds` are exported for JavaFetchNewCall before the first connection is accepted.
  [[nodiscard]] static int Initialize(uint16_t port,
                                      const std::optional<std::string>& clusterName = std::nullopt,
                                      int numThreads = 0,
                                      std::span<const uint32_t> programIds = {});

  // Has the program's calls wait, in their order of arrival, for the dispatch threads or
  // JavaFetchNewCall. May come before Initialize. EINVAL for ReservedProgramId.
  static int ExportProgram(RpcProgram* program);
  // The same for a program that is nothing but its number.
  static int ExportProgram(uint32_t programId);

  // Up to five addresses of this host, without the loopback ones. None before the start.
  static std::vector<uint32_t> GetLocalIpAddresses();

  // Whether this process was forked from one in which the library had begun to start (see
  // RecordStart), whether or not that start had ended, or succeeded. If so, nothing may wait for
  // the RPC thread, nor touch what the parent still uses, nor take a lock that one of the parent's
  // threads may have held at the fork: every blocking operation below fails at once with
  // kErrForkedChild, and those without a result do nothing. Takes no lock and is
  // async-signal-safe, so that an entry of the library may ask before anything else.
  static bool InForkedChild();

  // Says that the library begins to start in this process. Every start-up calls it before it takes
  // a lock or starts a thread, once it knows that it is not InForkedChild: from then on a child
  // forked from this process is. Takes no lock.
  static void RecordStart();

  // Calling.

  // Returns once the reply and all its data are in, or the call has failed; the runtime never
  // sends a complete request twice. `outcome` gets what else there is to know.
  //
  //   ETIMEDOUT          no reply within the time-out; or the stream that the reply was to come
  //                      on stopped inside a message for as long, and was closed
  //   ENOSYS             the server rejected the call
  //   EPROTO             the reply does not parse, or its data is more than the buffers hold, or
  //                      data came that the call takes none of; or the connection that the call
  //                      was on was given up over what came on it: a length that no frame has, a
  //                      frame that fails its check, a reply for another call
  //                      (kErrUnreadableStream)
  //   E2BIG              the request is too large for a frame, or lacks a required field; it
  //                      was not sent
  //   kErrNoTicket       a secure server, and no ticket for its cluster
  //   kErrInvalidTicket  the server refused the ticket
  //   ENOTCONN           the runtime has not been started
  //   kErrForkedChild    this process is a fork of the one where it runs
  //   ECONNRESET and the like, when the connection cannot be made or is lost
  [[nodiscard]] static int SendRequest(RpcBinding* binding, const RpcRequest& request,
                                       RpcCallOutcome* outcome = nullptr);
  // With no data either way.
  [[nodiscard]] static int SendRequest(RpcBinding* binding, uint16_t programId,
                                       uint16_t procedureId, const RpcMessage& request,
                                       RpcMessage* response);
  // With both bodies as bytes.
  [[nodiscard]] static int SendJavaRequest(RpcBinding* binding, uint16_t programId,
                                           uint16_t procedureId, std::span<const uint8_t> body,
                                           JavaEnvAllocCallback envCB);

  // Serving. RpcBinding's operations of the same names have the details.

  // Waits for the next call of a program that was exported here.
  static RpcCallContext* JavaFetchNewCall();

  // These leave the call to be answered.
  [[nodiscard]] static int GetData(RpcBinding* binding, RpcCallContext* context,
                                   std::span<const iovec> buffers);
  static void CloseIncomingConnection(RpcBinding* binding, RpcCallContext* context);

  // Each of these ends the call and takes `context` back, whatever it returns.
  static int SendReply(RpcBinding* binding, RpcCallContext* context, const RpcReply& reply);
  static void RejectCall(RpcBinding* binding, RpcCallContext* context);
  static int ReleaseResources(RpcBinding* binding, RpcCallContext* context);

  // Runs `work` on the RPC thread and waits for it. On that thread, and while there is none, it is
  // simply called. In a forked child it is not run at all.
  static void RunOnRpcThread(const std::function<void()>& work);
};

}  // namespace tovi::fs
