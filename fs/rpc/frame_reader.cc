/*
 * Turns a socket's byte stream into calls and replies, one frame at a time. Step runs the current
 * stage: prefix, then ticket and header, then body, with a side stage that rejects a frame whose
 * authentication failed. The parsed prefix, the validator's header and the program looked up are
 * carried from stage to stage. A finished request goes to its program in a new context, while a
 * reply is matched with the waiting call. Data after the body is copied, held, skipped or read
 * into the call's buffers, so that the stream stays aligned with the next prefix.
 */
#include "fs/rpc/frame_reader.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>

#include "fs/common/errors.h"
#include "fs/common/stats.h"
#include "fs/rpc/binding_table.h"
#include "fs/rpc/call_table.h"
#include "fs/rpc/reply_delivery.h"
#include "fs/rpc/rpc_socket.h"
#include "fs/rpc/rpcserver.h"

namespace tovi::fs {
namespace {

// No binding could be given to an incoming connection.
constexpr int kErrNoBinding = EMULTIHOP;

void CopyForReply(const RpcHeader& header, ReceivedCall* call) {
  call->procedureId = ProcedureOf(header.program_proc());
  call->callId = header.callid();
  call->peerEpoch = header.epoch();
  call->connId = header.connid();
  call->sequenceNo = header.sequence();
  call->doNotTimeout = header.donottimeout();
}

}  // namespace

// False means that bytes are still missing or that the frame ended in a close. True does not
// promise an open socket: ReadPrefix also returns it after closing on bad lengths.
bool FrameReader::Step() {
  switch (stage_) {
    case Stage::ReadingTotalLen:
      return ReadPrefix();
    case Stage::ReadingHdr:
      return ReadHeader();
    case Stage::ReadingRequest:
      return ReadBody();
    case Stage::AuthnFailedRejectCall:
      RejectUnauthenticated();
  }
  return true;
}

// The total excludes its own four bytes but includes the rest of the prefix. With a total of 100,
// 93 bytes follow a plain prefix and 89 a secure one. The smallest total accepted, 12, still
// leaves 1 byte in the secure form, so the subtraction cannot wrap once the total has been
// checked.
size_t FrameReader::RestLen() const {
  return prefix_.totalLen + kTotalLenFieldLen - PrefixLen(socket_.Traits().secure);
}

bool FrameReader::ReadPrefix() {
  const auto bytes = receiver_.Peek(PrefixLen(socket_.Traits().secure));
  // Nothing is consumed and the stage stays, so the next Step asks for the same bytes again.
  if (!bytes) return false;
  prefix_ = FramePrefix::Decode(*bytes);
  receiver_.Consume(bytes->size());

  // A wake-up frame is just a prefix. The stage does not change, and another prefix is expected
  // next.
  if (prefix_.totalLen == 0) {
    RpcServer::Instance().WakeUpArrived();
  } else if (CheckLengths()) {
    RPC_LOG(Protocol, "*** Start: tLen %u, ticketLen %u, hdrLen %u, reqLen %u, received from %s\n",
            prefix_.totalLen, prefix_.ticketLen, prefix_.hdrLen, prefix_.msgLen,
            socket_.PeerText().c_str());
    stage_ = Stage::ReadingHdr;
  } else {
    socket_.Close(kErrUnreadableStream);
  }
  return true;
}

bool FrameReader::CheckLengths() const {
  if (prefix_.totalLen < kMinTotalLen || prefix_.totalLen > MaxTotalLen) {
    RPC_LOG(Always, "totalLen bad, %d, received from %s\n", prefix_.totalLen,
            socket_.PeerText().c_str());
    return false;
  }
  if (prefix_.hdrLen < kMinHeaderLen || prefix_.hdrLen > kMaxHeaderLen) {
    RPC_LOG(Always, "hdrlen bad, %d, received from %s\n", prefix_.hdrLen,
            socket_.PeerText().c_str());
    return false;
  }
  // A surplus is legitimate, being the data; only a shortfall is an error. The 32-bit sum cannot
  // overflow: the ticket length is decoded from two bytes, the header is at most 150 and the body
  // length has three bytes.
  if (RestLen() < prefix_.ticketLen + prefix_.hdrLen + prefix_.msgLen) {
    RPC_LOG(Always, "lengths all wrong total=%d, ticket=%d, hdr=%d, msg=%d, received from %s\n",
            prefix_.totalLen, prefix_.ticketLen, prefix_.hdrLen, prefix_.msgLen,
            socket_.PeerText().c_str());
    return false;
  }
  return true;
}

// The header is checked before any room is made for a large body.
bool FrameReader::ReadHeader() {
  const size_t length = prefix_.ticketLen + prefix_.hdrLen;
  // For a small frame this waits until body and data are there too, yet only the ticket and header
  // are consumed below.
  const auto bytes = receiver_.Peek(IsSmall() ? RestLen() : length);
  if (!bytes) return false;
  const FrameValidator::Verdict verdict = validator_.ValidateRpcHeader(prefix_, *bytes);
  receiver_.Consume(length);

  if (verdict == FrameValidator::Verdict::Invalid) {
    socket_.Close(kErrUnreadableStream);
    return false;
  }
  if (verdict == FrameValidator::Verdict::AuthnFailure) {
    // Skips body and data so that the next prefix is found: with 500 bytes after the prefix and
    // 150 of ticket and header consumed, 350 go.
    receiver_.Discard(RestLen() - length);
    stage_ = Stage::AuthnFailedRejectCall;
    return true;
  }

  stage_ = Stage::ReadingRequest;
  // A reply needs no program, as it is matched by its call id. For a request, the program found
  // here is kept for HandleRequest.
  if (!validator_.Header().request()) return true;
  const uint32_t programProc = validator_.Header().program_proc();
  program_ = RpcServer::Instance().LookupProgram(ProgramOf(programProc));
  if (!program_) {
    const bool isLarge = length + prefix_.msgLen > RpcCallContext::TmpAreaLen;
    RPC_LOG(Always, "prog: %d, proc %d, RpcProgram not found%s\n", ProgramOf(programProc),
            ProcedureOf(programProc), isLarge ? "." : "");
    socket_.Close(kErrUnreadableStream);
  }
  return true;
}

bool FrameReader::ReadBody() {
  const bool isRequest = validator_.Header().request();
  // Only a small request has its data taken together with the body. In the other cases the span
  // ends with the body, and the data is dealt with by the handlers.
  const auto bytes = receiver_.Peek(prefix_.msgLen + (isRequest && IsSmall() ? DataLen() : 0));
  if (!bytes) return false;
  receiver_.Consume(bytes->size());
  stage_ = Stage::ReadingTotalLen;

  const auto body = validator_.ValidateRequest(prefix_, bytes->first(prefix_.msgLen));
  Connection* connection = body ? FindConnection() : nullptr;
  // The order matters: Admit needs a connection, and the lookup, which may create a binding, is
  // made only once the body has passed its check.
  const int err = !body                                     ? kErrUnreadableStream
                  : !connection                             ? kErrNoBinding
                  : !validator_.Admit(prefix_, *connection) ? kErrUnreadableStream
                                                            : 0;
  if (err) {
    socket_.Close(err);
    return false;
  }

  // Counts the whole frame with its length field, even if its data has yet to be read.
  serverStats->rpc.bytesRecd += prefix_.totalLen + kTotalLenFieldLen;
  if (isRequest) {
    HandleRequest(*connection, *body, bytes->subspan(prefix_.msgLen));
  } else {
    HandleReply(*connection, *body);
  }
  return true;
}

// The first frame on a socket that came in says which binding that belongs to.
Connection* FrameReader::FindConnection() {
  if (Connection* known = socket_.GetConnection()) return known;
  const RpcHeader& header = validator_.Header();
  Connection* connection = BindingTable::Instance().FindExistingOrCreateAnon(header, &socket_);
  if (!connection) {
    RPC_LOG(Always, "Unable to obtain binding for request from %s. Closing connection\n",
            AddressText(socket_.Traits().peerIp, header.port()).c_str());
  }
  return connection;
}

void FrameReader::RejectUnauthenticated() {
  stage_ = Stage::ReadingTotalLen;
  // The rejection is sent through a binding, so a socket that has none yet is given an anonymous
  // one first.
  if (!socket_.GetConnection()) BindingTable::Instance().CreateAnon(&socket_);

  // The header could not be read, so the rejection answers no call in particular.
  RpcCallContext* context = socket_.NewContext().release();
  context->call.peerEpoch = Channel::NewEpoch();
  context->GetBinding()->RejectCall(context, RejectReason::NotAuthenticated);
}

// `data` is empty unless the frame is small.
void FrameReader::HandleRequest(Connection& connection, std::span<const uint8_t> body,
                                std::span<const uint8_t> data) {
  const Channel& channel = connection.GetChannel();
  RpcCallContext::Ptr context = socket_.NewContext();
  ReceivedCall& call = context->call;
  CopyForReply(validator_.Header(), &call);
  call.program = program_;
  call.isAuthRequest = validator_.IsAuthRequest();
  // An authentication request is judged by the ticket in its own frame; other requests take the
  // identity that the channel already has.
  call.identity = call.isAuthRequest ? validator_.FrameTicket() : channel.TicketObtained();
  call.bodyLen = body.size();
  call.dataLen = DataLen();

  // Body and data lie back to back. A small frame with 200 bytes of body and 50 of data needs 250;
  // a large one reserves room for the body only.
  const std::span<uint8_t> area = context->area.Reset(body.size() + data.size());
  std::ranges::copy(data, std::ranges::copy(body, area.begin()).out);
  call.dataPlace = ReceivedCall::DataPlace::InContext;
  // True only when data was announced but not copied, as for a large frame. A request without data
  // compares 0 with 0 and holds nothing.
  if (data.size() < call.dataLen) receiver_.Hold(context.get());

  ++serverStats->rpc.callsRecd;
  TraceFrame(">NewCall", channel);
  // Ownership passes to the program here. This must stay last, because `call` refers into the
  // context.
  program_->DispatchNewCall(context.release());
}

void FrameReader::HandleReply(Connection& connection, std::span<const uint8_t> body) {
  const uint16_t reason = ProcedureOf(validator_.Header().program_proc());
  // In a rejection, the procedure half of program_proc carries the reason. This one is handled
  // before any matching, as it concerns the whole connection and need not name a call.
  if (validator_.IsRejection() && reason == static_cast<uint16_t>(RejectReason::NotAuthenticated)) {
    return socket_.Close(kErrInvalidTicket);
  }

  // A late reply is skipped, data and all: nothing says that its length is wrong.
  receiver_.Discard(DataLen());
  RpcWorkArea* call = MatchReply(connection);
  if (!call) return;

  call->answered = true;
  std::span<const iovec> buffers;
  int err = validator_.IsRejection() ? ENOSYS : DeliverBody(*call->request, body);
  if (!err) err = GetReplyBuffers(*call->request, DataLen(), &buffers);
  // Without an error, and with neither buffers nor data, the call simply completes with 0.
  if (err || buffers.empty()) {
    // Data that the call takes none of may be there only because the length is wrong; the call
    // then fares as the others on the connection, which is given up, and may be tried again.
    if (!err && DataLen() != 0) err = kErrUnreadableStream;
    call->ReplyComplete(err);
    // Tested apart from the error: a rejected call without data fails alone with ENOSYS, and the
    // connection lives on. RefuseData uses the header and not the call, which has completed by
    // now.
    if (DataLen() != 0) RefuseData();
    return;
  }

  RPC_LOG(Calls, "RPC: getdata: %s %d.%d mtr:%zu\n", connection.GetChannel().PeerText().c_str(),
          call->programId, call->procedureId, DataLen());
  // A call that was to be sent again has been answered all the same.
  call->queueLink.Unlink();
  // A request still being written keeps its state, so that the sending side can see that its
  // transmission is not over.
  if (call->state != RpcWorkArea::State::Xmitting) call->state = RpcWorkArea::State::InDataRead;
  // These are the same bytes that were marked for skipping above; now they go to the call's
  // buffers.
  receiver_.ReadInto(call, buffers, DataLen());
}

// A call knows what data its reply should have. When it does not take what came, the length may
// be what is wrong, and the next frame may start anywhere: skipping that many bytes could swallow
// every later reply.
void FrameReader::RefuseData() {
  const uint32_t programProc = validator_.Header().program_proc();
  RPC_LOG(Always, "Reply for %d.%d with %zu bytes of data not taken, from %s. Closing connection\n",
          ProgramOf(programProc), ProcedureOf(programProc), DataLen(), socket_.PeerText().c_str());
  socket_.Close(kErrUnreadableStream);
}

// Null when nobody waits for the reply any more, or when it has closed the connection.
RpcWorkArea* FrameReader::MatchReply(Connection& connection) {
  const RpcHeader& header = validator_.Header();
  const Channel& channel = connection.GetChannel();
  // A connection that came in may not answer calls until it is Connected. Such replies, like those
  // of another epoch, are ignored without closing the connection.
  const bool isStranger = !connection.IsOutgoing() && connection.State() != RpcBinding::Connected;
  if (header.epoch() != channel.Epoch() || isStranger) return nullptr;

  RpcWorkArea* call =
      CallTable::Instance().RetrieveCallWA(channel.Binding(), header.callid(), header.epoch());
  if (!call) return nullptr;
  TraceFrame("<Reply ", channel);

  // The lookup used only binding, call id and epoch. The sequence number must agree as well and,
  // on a secure channel, the connection id. On a mismatch the call found is aborted too, so that
  // it does not go on waiting.
  if (header.sequence() != call->seqNo || (channel.IsSecure() && header.connid() != call->connId)) {
    RPC_LOG(Always, "Wrong call, closing connection\n");
    call->Abort(kErrUnreadableStream);
    socket_.Close(kErrUnreadableStream);
    return nullptr;
  }
  return call;
}

void FrameReader::TraceFrame(const char* label, const Channel& channel) const {
  const RpcHeader& header = validator_.Header();
  const uint16_t programId = ProgramOf(header.program_proc());
  const uint16_t procedureId = ProcedureOf(header.program_proc());
  if (!IsTraced(programId, procedureId)) return;
  // `len` leaves out the prefix, so it is smaller than the amount added to bytesRecd.
  RPC_LOG_STAMPED(Calls, "%s%s %d.%d e:%d seq:%" PRIu64 " len:%zu mtr:%zu\n", label,
                  channel.PeerText().c_str(), programId, procedureId, header.epoch(),
                  header.sequence(), RestLen(), DataLen());
}

}  // namespace tovi::fs
