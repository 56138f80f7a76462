/*
 * Ends calls that came over a connection, as steps run with a filled record. The context keeps the
 * epoch, connection id and key lineage from when the call came. The steps compare these with the
 * binding's present state, so that an answer does not go out on a binding that has been closed
 * since. A record then passes to the channel, to the receiver, or straight to its callbacks with
 * an error. Steps that finish a call also give up its context, and with it data that the program
 * never asked for.
 */
#include "fs/rpc/replies.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <optional>

#include "fs/common/immortal.h"
#include "fs/common/scope_exit.h"
#include "fs/proto/constants.h"
#include "fs/proto/security.pb.h"
#include "fs/rpc/channel.h"
#include "fs/rpc/frame.h"
#include "fs/rpc/frame_writer.h"
#include "fs/rpc/receiver.h"
#include "fs/rpc/reply_delivery.h"
#include "fs/rpc/slab.h"

namespace tovi::fs {
namespace {

using DataPlace = ReceivedCall::DataPlace;

// A rejection has no caller to supply a record, so NewRejection takes one here and RejectedCall
// returns it.
Slab<RpcWorkArea>& RejectionSlab() {
  static Immortal<Slab<RpcWorkArea>> slab("RpcWorkArea");
  return *slab;
}

// Runs on success and failure alike, so the record goes back even when the rejection could not be
// sent.
void RejectedCall(void* arg, int /*err*/) { RejectionSlab().Free(static_cast<RpcWorkArea*>(arg)); }

// The binding has not been closed since the call came.
bool IsOfThisEpoch(const ReceivedCall& call) {
  return call.bindingEpoch == call.binding->GetChannel().Epoch();
}

// The epoch is compared first, and call.conn is looked at only when it matches. The id then tells
// whether the connection has been closed or replaced since.
bool IsConnectionOpen(const ReceivedCall& call) {
  return IsOfThisEpoch(call) && call.conn->MyConnId() == call.myConnId;
}

// Reading goes on at once, so this comes after everything else.
void ConsumeStaleOrFreeContext(RpcCallContext* context) {
  // Taken out first, as the context may not be used after Free.
  Receiver* receiver = context->call.receiver;
  if (receiver) receiver->DropHeldData();
  context->Free();
  if (receiver) receiver->Resume();
}

// The answer to a challenge goes under the key in its ticket.
std::optional<KeyView> ReplyKey(Channel& channel, const ReceivedCall& call) {
  if (call.isAuthRequest && call.identity.ticket) return call.identity.ticket->userkey();
  const SessionKeys& keys = channel.Keys();
  // A key of another lineage than the call's is refused, though the channel has a current one.
  if (keys.Current() && keys.Lineage() == call.keyLineage) return *keys.Current();
  return std::nullopt;
}

int PrepareReply(Channel& channel, RpcWorkArea* reply) {
  const ReceivedCall& call = reply->context->call;
  reply->conn = call.conn;
  // Adds to a pin that NewRejection has set already, and must not clear it.
  reply->isPinned |= call.isAuthRequest;
  // A pinned reply needs the very connection of the call, others just the same epoch. If the
  // connection's id went from 7 to 8 within one epoch, a pinned reply gets ESTALE and an unpinned
  // one goes on.
  if (reply->isPinned ? !IsConnectionOpen(call) : !IsOfThisEpoch(call)) return ESTALE;

  const std::optional<KeyView> key = reply->encryptMsg ? ReplyKey(channel, call) : std::nullopt;
  // Without this a reply meant to be encrypted would be formatted with no key.
  if (reply->encryptMsg && !key) return ESTALE;
  const int err = FormatReply(key ? &*key : nullptr, reply);

  if (IsTraced(reply->programId, reply->procedureId)) {
    RPC_LOG(Calls, "<Rpc %s %d.%d e:%d seq:%" PRIu64 " len:%" PRId64 "\n",
            channel.PeerText().c_str(), reply->programId, reply->procedureId, call.peerEpoch,
            call.sequenceNo, err ? err : static_cast<int64_t>(reply->frame.Length()));
  }
  return err;
}

}  // namespace

void GetDataStart(RpcWorkArea* read) {
  ReceivedCall& call = read->context->call;
  if (call.dataLen == 0) return read->CallAllCBs(0);

  switch (call.dataPlace) {
    case DataPlace::InContext: {
      // The data lies right behind the body: with a body of 100 bytes and 20 of data, it is bytes
      // 100 to 119 of the area.
      const iovec data{&read->context->area.Bytes()[call.bodyLen], call.dataLen};
      return read->CallAllCBs(CopyData({&data, 1}, read->readBuffers, &read->dataReceived));
    }
    case DataPlace::InSocket:
      // Set before the handover, since the receiver ends the read from then on.
      read->state = RpcWorkArea::State::InDataRead;
      return call.receiver->ReadHeldData(read);
    case DataPlace::LostWithSocket:
      RPC_LOG(Events, "ctx %p, state CallFailed, sock %d\n", read->context, -1);
      return read->CallAllCBs(ENOTCONN);
    default:
      RPC_LOG(Events, "ctx %p, ctx epoch %d, conn epoch %d, connectState %d, failing ESTALE\n",
              read->context, call.bindingEpoch, call.binding->GetChannel().Epoch(),
              call.binding->State());
      return read->CallAllCBs(ESTALE);
  }
}

void CloseConnectionOfCall(RpcWorkArea* wa) {
  const ReceivedCall& call = wa->context->call;
  // A connection that has gone already counts as closed, so the record ends with 0 either way.
  if (IsConnectionOpen(call)) call.conn->CloseConnection(ECONNABORTED);
  wa->CallAllCBs(0);
}

void NewReply(RpcWorkArea* reply) {
  // The context is captured by value because the record may be gone when this runs: RejectedCall
  // frees it from within CallAllCBs.
  const ScopeExit release([context = reply->context] { ConsumeStaleOrFreeContext(context); });
  Channel& channel = reply->callBinding->GetChannel();

  const int err = PrepareReply(channel, reply);
  if (!err) return channel.XmitReply(reply);

  reply->CallAllCBs(err);
  if (err == -ETIME) {
    RPC_LOG(Calls, "Closing the binding %s as ticket obtained for user %d got expired\n",
            channel.PeerText().c_str(), channel.TicketObtained().ticket->usercreds().uid());
    channel.CloseAllConnections(ETIME);
  }
}

void OncReply(RpcWorkArea* reply) {
  const ScopeExit release([context = reply->context] { ConsumeStaleOrFreeContext(context); });
  if (!IsOfThisEpoch(reply->context->call)) return reply->CallAllCBs(-ENOTCONN);

  // Where the data comes from a file, the first buffer still holds the record's headers.
  const RpcReply& record = reply->reply;
  if (record.sendfile.fd >= 0 && !record.data.empty()) {
    const iovec& first = record.data.front();
    // The frame gets room of its own for the headers and the remaining buffers come from the file.
    // With buffers of 28, 4096 and 4096 bytes, 28 are copied here.
    std::memcpy(reply->frame.Reset(first.iov_len, record.data.subspan(1), record.sendfile).data(),
                first.iov_base, first.iov_len);
  } else {
    reply->frame.Reset(0, record.data, {});
  }
  reply->callBinding->GetChannel().XmitReply(reply);
}

void NewRejection(RpcCallContext* context, RejectReason reason) {
  RpcWorkArea* rejection = RejectionSlab().Alloc();
  // The record is its own callback argument, which is how RejectedCall finds what to free.
  rejection->BeginReply(context, {}, RejectedCall, rejection);
  rejection->programId = ReservedProgramId;
  rejection->procedureId = static_cast<uint16_t>(reason);
  if (reason == RejectReason::NotAuthenticated) {
    // We share no key with the peer, which will close the connection that this arrives on.
    rejection->encryptMsg = false;
    rejection->isPinned = true;
  }
  NewReply(rejection);
}

void ReleaseResourcesInternal(RpcWorkArea* wa) {
  // Worked out before the context is released, because the epoch to compare is in it.
  const int err = IsOfThisEpoch(wa->context->call) ? 0 : ESTALE;
  ConsumeStaleOrFreeContext(wa->context);
  wa->CallAllCBs(err);
}

}  // namespace tovi::fs
