/*
 * Lays out a request or a reply as one frame: prefix, ticket, header and body in a head buffer,
 * with the caller's data after it. The two entry points fill in the header and choose the key. The
 * common path then measures the regions, reserves the head, writes the regions and encodes the
 * prefix. Measuring caches the sizes that serialization relies on, so header and message must not
 * change in between. One header object serves all frames, so a frame must be complete before the
 * next is begun.
 */
#include "fs/rpc/frame_writer.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <optional>

#include "fs/common/errors.h"
#include "fs/common/immortal.h"
#include "fs/proto/rpcheader.pb.h"
#include "fs/rpc/channel.h"
#include "fs/rpc/frame.h"
#include "fs/rpc/rpccallcontext.h"
#include "fs/rpc/rpcserver.h"
#include "fs/security/ticket.h"

namespace tovi::fs {
namespace {

struct FrameContents {
  const Channel& channel;
  const RpcHeader& header;
  const KeyView* key = nullptr;
  std::span<const uint8_t> ticket = {};
  const RpcMessage* message = nullptr;
  std::span<const iovec> data = {};
  SendfileSource sendfile = {};

  // A lone buffer without a message is the body and is counted in msgLen. Two buffers without a
  // message are data, and msgLen is 0.
  bool BufferIsBody() const { return !message && data.size() == 1; }
  size_t SizeAsSent(size_t plainLen) const { return key ? GetEncryptedSize(plainLen) : plainLen; }
};

std::span<const uint8_t> BytesOf(const iovec& buffer) {
  return {static_cast<const uint8_t*>(buffer.iov_base), buffer.iov_len};
}

int RefuseBody(const FrameContents& contents, const char* what, size_t length) {
  const uint32_t programProc = contents.header.program_proc();
  RPC_LOG(Calls, "rpcbinding: %s, msglen %zu - RPC to %s program %d, procedure %d\n", what, length,
          contents.channel.PeerText().c_str(), ProgramOf(programProc), ProcedureOf(programProc));
  return -E2BIG;
}

// Also leaves the message's size cached in it.
int MeasureBody(const FrameContents& contents, uint32_t* msgLen) {
  size_t asSent = 0;
  if (contents.message) {
    const size_t plainLen = contents.message->ByteSizeLong();
    asSent = contents.SizeAsSent(plainLen);
    if (plainLen > kMaxMessageLen || asSent > MaxMsgLenExtended) {
      return RefuseBody(contents, "message too big", plainLen);
    }
    // Checked here because serializing with cached sizes does not look for missing required
    // fields.
    if (!contents.message->IsInitialized()) {
      return RefuseBody(contents, "body serialize failed", plainLen);
    }
  } else if (contents.BufferIsBody()) {
    asSent = contents.SizeAsSent(contents.data[0].iov_len);
    if (asSent > kMaxMessageLen) {
      RPC_LOG(Calls, "rpcbinding: serialize failed, len %zu too large, max %zu allowed\n", asSent,
              MaxMsgLenExtended);
      return -E2BIG;
    }
  }
  *msgLen = static_cast<uint32_t>(asSent);
  return 0;
}

int Measure(const FrameContents& contents, FramePrefix* prefix) {
  if (int err = MeasureBody(contents, &prefix->msgLen)) return err;

  const size_t hdrLen = contents.SizeAsSent(contents.header.ByteSizeLong());
  // Counts what follows the totalLen field itself. A lone unencrypted buffer of 1000 bytes is
  // already in msgLen, so the data adds 0; beside a message of 200 bytes the same buffer adds 1000
  // to the 200. The sum has 64 bits, so that oversized data meets the limit below and is not cut
  // to fit the field.
  const uint64_t totalLen = PrefixLen(contents.channel.IsSecure()) - kTotalLenFieldLen +
                            contents.ticket.size() + hdrLen + prefix->msgLen +
                            (contents.BufferIsBody() ? 0 : TotalLength(contents.data));
  if (hdrLen > kMaxHeaderLen || contents.ticket.size() > kMaxTicketLen || totalLen > MaxTotalLen ||
      contents.data.size() > TooManyIOV) {
    return -E2BIG;
  }
  prefix->totalLen = static_cast<uint32_t>(totalLen);
  prefix->encrypted = contents.key != nullptr;
  prefix->ticketLen = static_cast<uint32_t>(contents.ticket.size());
  prefix->hdrLen = static_cast<uint32_t>(hdrLen);
  return 0;
}

int EncryptRegion(const char* name, KeyView key, std::span<const uint8_t> plain,
                  std::span<uint8_t> region) {
  const int err = Encrypt(key, plain, region);
  if (err) RPC_LOG(Calls, "Encryption of %s failed\n", name);
  return -err;
}

// The message has been measured. It is encrypted where it lands.
int WriteMessage(const char* name, const RpcMessage& message, const KeyView* key,
                 std::span<uint8_t> region, uint8_t* check) {
  if (region.empty()) return 0;
  // With a key, the message is serialized kIvBytes into its own region and needs no second buffer.
  // GetDecryptedSize takes off again what SizeAsSent added.
  const std::span<uint8_t> plain =
      key ? region.subspan(kIvBytes, GetDecryptedSize(region.size())) : region;
  message.SerializeWithCachedSizesToArray(plain.data());
  if (key) return EncryptRegion(name, *key, plain, region);
  *check = ComputeXor(plain);
  return 0;
}

int WriteBody(const FrameContents& contents, std::span<uint8_t> region, uint8_t* check) {
  if (contents.message) return WriteMessage("msg", *contents.message, contents.key, region, check);
  if (!contents.BufferIsBody()) return 0;
  if (contents.key) return EncryptRegion("msg", *contents.key, BytesOf(contents.data[0]), region);
  *check = ComputeXor(BytesOf(contents.data[0]));
  return 0;
}

int FormatMsg(const FrameContents& contents, OutgoingFrame* frame) try {
  FramePrefix prefix;
  if (int err = Measure(contents, &prefix)) return err;

  // A buffer that is the body goes out from where it lies, unless it has to be encrypted.
  const bool bodyInHead = !contents.BufferIsBody() || contents.key;
  // An encrypted lone buffer must leave the data list, or its plain text would follow the
  // ciphertext. Unencrypted, the head ends at bodyStart and the buffer itself supplies the msgLen
  // bytes.
  const bool dataFollows = !contents.BufferIsBody() || !contents.key;
  const size_t prefixLen = PrefixLen(contents.channel.IsSecure());
  const size_t headerStart = prefixLen + prefix.ticketLen;
  const size_t bodyStart = headerStart + prefix.hdrLen;
  const std::span<uint8_t> head =
      frame->Reset(bodyStart + (bodyInHead ? prefix.msgLen : 0),
                   dataFollows ? contents.data : std::span<const iovec>(), contents.sendfile);

  std::ranges::copy(contents.ticket, head.subspan(prefixLen).begin());
  const std::span<uint8_t> headerRegion = head.subspan(headerStart, prefix.hdrLen);
  if (int err = WriteMessage("hdr", contents.header, contents.key, headerRegion, &prefix.hdrXor)) {
    return err;
  }
  if (int err = WriteBody(contents, head.subspan(bodyStart), &prefix.msgXor)) return err;
  // Encoded last, because writing the header and the body fills in hdrXor and msgXor.
  prefix.Encode(head.first(prefixLen));

  RPC_LOG(Frames, "-->totalLen %u, ticketLen %u, hdrLen %u, reqLen %u\n", prefix.totalLen,
          prefix.ticketLen, prefix.hdrLen, prefix.msgLen);
  return 0;
} catch (const std::bad_alloc&) {
  return -ENOMEM;
}

// The fields that are alike in requests and replies. There is one header, which keeps its memory.
RpcHeader& StartHeader(const Channel& channel, const RpcWorkArea& wa) {
  static Immortal<RpcHeader> header;
  // Drops optional fields that an earlier frame set, such as a session key, which would otherwise
  // go out again.
  header->Clear();
  header->set_version(kRpcVersion);
  header->set_program_proc(ProgramProc(wa.programId, wa.procedureId));
  header->set_request(wa.kind == RpcWorkArea::Kind::Request);
  if (wa.doNotTimeout) header->set_donottimeout(true);
  header->set_port(channel.Traits().listenPort);
  for (const uint32_t ip : RpcServer::Instance().GetLocalIpAddresses()) header->add_ipaddr(ip);
  return *header;
}

// A connected binding makes itself a next key once the current one is due for renewal.
const SessionKey* ProposeNextKey(Channel& channel) {
  return channel.State() == RpcBinding::Connected ? channel.Keys().ProposeNext() : nullptr;
}

}  // namespace

int FormatRequest(Connection& connection, RpcWorkArea* call) {
  Channel& channel = connection.GetChannel();
  call->seqNo = connection.NextSequence();
  call->connId = connection.MyConnId();

  RpcHeader& header = StartHeader(channel, *call);
  header.set_epoch(call->callEpoch);
  header.set_sequence(call->seqNo);
  header.set_callid(call->callId);
  header.set_connid(call->connId);

  FrameContents contents{.channel = channel,
                         .header = header,
                         .message = call->request->message,
                         .data = call->request->data,
                         .sendfile = call->request->sendfile};
  if (!channel.IsSecure()) return FormatMsg(contents, &call->frame);

  // The result is not used, because a request does not announce the key; FormatReply does that.
  ProposeNextKey(channel);
  const SessionKey* sessionKey = channel.Keys().Current();
  const TicketAndKey* ticket = channel.TicketToUse();
  std::optional<KeyView> key;
  // A connection that has sent nothing uses the ticket even when a session key exists, and shows
  // that key in the header for the peer's CheckPresentedKey. Later requests need the session key
  // alone, but fall back on the ticket if there is none.
  if (connection.HasSent() && sessionKey) {
    key = *sessionKey;
  } else if (ticket) {
    key = ticket->userkey();
    contents.ticket = AsBytes(ticket->encryptedticket());
    if (sessionKey) CopyToMessage(*sessionKey, header.mutable_sessionkey());
  } else {
    return -kErrNoTicket;
  }
  contents.key = &*key;
  return FormatMsg(contents, &call->frame);
}

int FormatReply(const KeyView* key, RpcWorkArea* reply) {
  Channel& channel = reply->callBinding->GetChannel();
  const ReceivedCall& call = reply->context->call;

  RpcHeader& header = StartHeader(channel, *reply);
  // These four repeat what the caller sent, and no number is taken from this side: request 7 is
  // answered as 7.
  header.set_epoch(call.peerEpoch);
  header.set_sequence(call.sequenceNo);
  header.set_callid(call.callId);
  header.set_connid(call.connId);

  // The answer to a challenge goes to a peer that has no key to replace yet.
  if (const SessionKey* next = key && !call.isAuthRequest ? ProposeNextKey(channel) : nullptr) {
    const Ticket* peerTicket = channel.TicketObtained().ticket.get();
    // Reached only when a next key is to be announced, so an expired ticket does not stop replies
    // under the present key. A binding without a peer ticket skips the check.
    if (peerTicket && IsTicketExpired(*peerTicket)) return -ETIME;
    // The key and its number go together, since TakeAnnouncedKey passes over an announcement that
    // lacks either.
    CopyToMessage(*next, header.mutable_nextsessionkey());
    header.set_keynum(channel.Keys().KeyNum());
  }

  return FormatMsg({.channel = channel,
                    .header = header,
                    .key = key,
                    .message = reply->reply.message,
                    .data = reply->reply.data,
                    .sendfile = reply->reply.sendfile},
                   &reply->frame);
}

}  // namespace tovi::fs
