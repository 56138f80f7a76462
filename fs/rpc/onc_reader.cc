#include "fs/rpc/onc_reader.h"

#include <algorithm>
#include <cerrno>

#include "fs/proto/common.pb.h"
#include "fs/rpc/binding_table.h"
#include "fs/rpc/frame.h"
#include "fs/rpc/rpc_socket.h"
#include "fs/rpc/rpcserver.h"

namespace tovi::fs {
namespace {

constexpr size_t kWordLen = 4;
constexpr uint32_t kLastFragmentBit = 0x80000000;
constexpr uint32_t kMinRecordLen = 24;
constexpr uint32_t kMaxRecordLen = 131571;

constexpr uint32_t kCallMessage = 0;
constexpr uint32_t kOncVersion = 2;
constexpr uint32_t kNfsProgram = 100003;
constexpr uint32_t kNfsVersion3 = 3;
constexpr uint32_t kNfsWriteProcedure = 7;

// The words with which a record starts.
struct CallHeader {
  explicit CallHeader(std::span<const uint8_t> record) {
    for (uint32_t* word : {&xid, &msgType, &rpcVersion, &program, &version, &procedure}) {
      *word = ReadBigEndian(record.first(kWordLen));
      record = record.subspan(kWordLen);
    }
  }

  bool IsNfsV3Write() const {
    return program == kNfsProgram && version == kNfsVersion3 && procedure == kNfsWriteProcedure;
  }

  void Print(const char* label, uint32_t recordLen) const {
    RPC_LOG(Always, "%s len %d, msgtype %d, rpcvers %d, prog %d, proc %d\n", label, recordLen,
            msgType, rpcVersion, program, procedure);
  }

  uint32_t xid, msgType, rpcVersion, program, version, procedure;
};

// Nobody authenticates on this port, so the runtime's own programs are out of its reach.
RpcProgram* FindProgram(uint32_t programId) {
  if (programId == RpcAdminServerProgramId || programId == SecureServerProgramId) return nullptr;
  return RpcServer::Instance().LookupProgram(programId);
}

}  // namespace

bool OncReader::Step() {
  const auto mark = receiver_.Peek(kWordLen);
  if (!mark) return false;
  const uint32_t recordLen = ReadBigEndian(*mark) & ~kLastFragmentBit;
  if (recordLen < kMinRecordLen || recordLen > kMaxRecordLen) {
    const bool isShort = recordLen < kMinRecordLen;
    RPC_LOG(Always, "*****ONC: total Len too %s, %d\n", isShort ? "short" : "long", recordLen);
    socket_.Close(kErrUnreadableStream);
    return false;
  }

  const auto bytes =
      receiver_.Peek(kWordLen + std::min<size_t>(recordLen, RpcCallContext::TmpAreaLen));
  if (!bytes) return false;
  receiver_.Consume(bytes->size());
  if (int err = HandleRecord(bytes->subspan(kWordLen), recordLen)) socket_.Close(err);
  return true;
}

int OncReader::HandleRecord(std::span<const uint8_t> body, uint32_t recordLen) {
  const CallHeader header(body);
  if (RpcTrace::GetLevel() >= RpcTrace::Calls) header.Print("ONC:", recordLen);
  if (header.msgType != kCallMessage || header.rpcVersion != kOncVersion) {
    header.Print("***ONC bad call,", recordLen);
    return kErrUnreadableStream;
  }
  RpcProgram* program = FindProgram(header.program);
  if (!program) {
    header.Print("***ONC prog not found,", recordLen);
    return kErrUnreadableStream;
  }
  if (body.size() < recordLen && !header.IsNfsV3Write()) {
    RPC_LOG(Always, "***ONC: no support for >1k packets, except NFSv3 write\n");
    return kErrUnreadableStream;
  }

  if (!socket_.GetConnection()) BindingTable::Instance().CreateAnon(&socket_);
  RpcCallContext::Ptr context = socket_.NewContext();
  ReceivedCall& call = context->call;
  call.program = program;
  call.procedureId = static_cast<uint16_t>(header.procedure);
  call.callId = header.xid;
  call.bodyLen = body.size();
  call.dataLen = recordLen - body.size();
  std::ranges::copy(body, context->area.Reset(body.size()).begin());
  if (call.dataLen != 0) receiver_.Hold(context.get());

  program->DispatchNewCall(context.release());
  return 0;
}

}  // namespace tovi::fs
