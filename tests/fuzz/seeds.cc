// Writes a first corpus for each fuzz target, made with the library's own writers, into a folder
// of that target's name under the one given.
//
//   tovi-fuzz-seeds DIR

#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fs/bulkload/spill/block_builder.h"
#include "fs/bulkload/spill/fixed_iov_writer.h"
#include "fs/bulkload/spill/spill.h"
#include "fs/client/io/file_layout.h"
#include "fs/common/codec/compressor.h"
#include "fs/common/iov_handler.h"
#include "fs/common/xor_crc32.h"
#include "fs/proto/common.pb.h"
#include "fs/proto/constants.h"
#include "fs/proto/dbschema.pb.h"
#include "fs/proto/dbspill.pb.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/proto/rpcheader.pb.h"
#include "fs/proto/security.pb.h"
#include "fs/rpc/frame.h"
#include "fs/security/key_files.h"
#include "fs/security/ticket.h"
#include "fs/table/rowfmt/rowcolencoder.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/secure_peer.h"

namespace tovi::fs::fuzz {
namespace {

namespace fsys = std::filesystem;

// Builds starting inputs for a set of fuzz targets and writes each one to a numbered file. main
// makes one folder per target and passes it by value to a writer function, which puts together
// byte strings and adds them one by one. Most inputs are laid out with FuzzOutput, whose fields
// must come in the order and widths in which the target takes them, so a change to a target's
// input format needs the same change here. The writers share no state, so their order in main is
// free. Values are fixed, apart from one ticket that carries the uid of whoever runs the program.
class Corpus {
 public:
  Corpus(const fsys::path& root, const char* target) : folder_(root / target) {
    // Makes missing parents too, and accepts a folder that is already there. An error throws, and
    // nothing here catches it, so the program ends.
    fsys::create_directories(folder_);
  }
  void Add(const std::string& bytes) {
    // Numbering starts at seed-0 on each run, so a second run into the same folder replaces files
    // of the same name and leaves higher-numbered ones in place. Binary mode keeps newline bytes
    // as they are.
    std::ofstream(folder_ / ("seed-" + std::to_string(count_++)), std::ios::binary) << bytes;
  }

 private:
  fsys::path folder_;
  int count_ = 0;
};

// A block that each codec shrinks: text with repeats, and a tail that does not repeat.
std::string SampleBlock(size_t length, unsigned seed) {
  std::string block;
  // The row number wraps after 97 rows, which gives the codecs long repeats, while the seed makes
  // the text of one block differ from another's.
  for (unsigned i = 0; block.size() < length; ++i) {
    block += "row " + std::to_string(i % 97) + " of " + std::to_string(seed) + "; ";
  }
  // The loop stops only once it has reached or passed the length, so the last row is cut here to
  // make the size exact.
  block.resize(length);
  // Overwrites the last sixteenth: for 1600 bytes, positions 1500 to 1599. As 131 is odd, 256
  // positions in a row give 256 different byte values. Below 16 bytes there is no tail.
  for (size_t i = length - length / 16; i < length; ++i) block[i] = static_cast<char>(i * 131);
  return block;
}

// Returns an empty string when the compressor reports failure, and callers rely on that: they
// either skip the codec or send the block plain.
std::string Compressed(uint32_t codec, const std::string& block) {
  // The output has room for one chunk and no more. It is left uninitialised, so only the first
  // `length` bytes may be read afterwards.
  std::array<uint8_t, CompressChunkSize> stream;
  const iovec out{stream.data(), stream.size()};
  uint16_t length = 0;
  const auto in = std::span(reinterpret_cast<const uint8_t*>(block.data()), block.size());
  if (Compressor::Compress(codec, in, {&out, 1}, &length, nullptr) != 0) return {};
  return {reinterpret_cast<const char*>(stream.data()), length};
}

void WriteFrames(Corpus corpus) {
  const auto frame = [](const RpcHeader& header, const std::string& body, const std::string& data) {
    const std::string head = header.SerializeAsString();
    // totalLen leaves out its own field but counts the rest of the prefix. With a head of 20
    // bytes, a body of 10 and data of 5, it is kPlainPrefixLen - kTotalLenFieldLen + 35. The data
    // has no length or checksum of its own in the prefix: it is what remains after head and body.
    const FramePrefix prefix{
        .totalLen = static_cast<uint32_t>(kPlainPrefixLen - kTotalLenFieldLen + head.size() +
                                          body.size() + data.size()),
        .hdrLen = static_cast<uint32_t>(head.size()),
        .msgLen = static_cast<uint32_t>(body.size()),
        .hdrXor = ComputeXor({reinterpret_cast<const uint8_t*>(head.data()), head.size()}),
        .msgXor = ComputeXor({reinterpret_cast<const uint8_t*>(body.data()), body.size()}),
    };
    // The string must have its full size before Encode, which writes into it in place.
    std::string bytes(kPlainPrefixLen, '\0');
    prefix.Encode({reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()});
    return bytes + head + body + data;
  };
  // The call id doubles as the sequence number, so frames that follow each other in one seed need
  // rising ids.
  const auto header = [](uint16_t programId, uint16_t procedureId, uint32_t callId, bool request) {
    RpcHeader h;
    h.set_version(kRpcVersion);
    h.set_epoch(7);
    h.set_program_proc(ProgramProc(programId, procedureId));
    h.set_sequence(callId);
    h.set_callid(callId);
    h.set_request(request);
    h.set_connid(1);
    return h;
  };
  CredentialsMsg creds;
  creds.set_uid(1000);
  creds.set_username("someone");
  const std::string body = creds.SerializeAsString();

  corpus.Add(frame(header(4242, 1, 1, true), body, ""));
  // Two frames back to back in one input, the first with 5000 bytes of data, so that a reader must
  // find where the second begins.
  corpus.Add(frame(header(4242, 1, 1, true), body, std::string(5000, 'd')) +
             frame(header(4242, 2, 2, true), body, "x"));
  // The one frame here that is marked as a response rather than a request.
  corpus.Add(frame(header(4242, 1, 9, false), body, std::string(100, 'r')));
  // A prefix made only of zero bytes comes first, with a well-formed frame right behind it.
  corpus.Add(std::string(kPlainPrefixLen, '\0') + frame(header(4242, 1, 1, true), "", ""));
  // The runtime's own administration program.
  for (uint16_t procedureId = 1; procedureId <= 12; ++procedureId) {
    corpus.Add(frame(header(3001, procedureId, procedureId, true), "", ""));
  }
}

// Frames for the secure target, which seals them itself (see secure_frames_fuzz.cc): how each is
// sent, in the bits that the target reads, and what it says.
namespace call_seeds {

using namespace calls;

// The key choice sits in the bits from kKeyShift upwards of the `how` byte, so it can be combined
// with the flags by OR.
constexpr uint8_t kByUserKey = kUserKey << kKeyShift;
constexpr uint8_t kBySessionKey = kSessionKey << kKeyShift;

// Epoch and connection id are the same in every header made here, so the frames of one seed differ
// only in program, procedure and sequence.
std::string Header(uint16_t programId, uint16_t procedureId, uint32_t sequence) {
  RpcHeader header;
  header.set_version(kRpcVersion);
  header.set_epoch(7);
  header.set_program_proc(ProgramProc(programId, procedureId));
  header.set_sequence(sequence);
  header.set_callid(sequence);
  header.set_request(true);
  header.set_connid(1);
  return header.SerializeAsString();
}

std::string Body() {
  CredentialsMsg creds;
  creds.set_uid(kUser);
  return creds.SerializeAsString();
}

std::string Frame(uint8_t how, const std::string& header, const std::string& body, uint8_t more = 0,
                  const std::string& data = "") {
  FuzzOutput output;
  // kMore is set exactly when a second flag byte follows. Without that bit the target would have
  // no sign that the byte is there, and every later field would shift by one.
  output.Put<uint8_t>(how | (more != 0 ? kMore : 0));
  if (more != 0) output.Put<uint8_t>(more);
  output.PutCounted(header).PutCounted(body);
  // Data is written only when `more` has kData. A caller that passes data without the flag gets a
  // frame without it.
  if ((more & kData) != 0) output.PutCounted(data);
  return output.Bytes();
}

// Under the good ticket, or under one sealed by the target with the cluster's key or the server's.
std::string Challenge(uint8_t more = 0, const Ticket* sealed = nullptr, bool byCluster = false) {
  AuthenticationReq request;
  request.set_challenge(0x0123456789abcdef);
  // The challenge takes sequence 1, which is why the calls after it in these seeds start at 2.
  const std::string header = Header(SecureServerProgramId, ChallengeResponseProc, 1);
  // `more` counts only on this path; with a ticket of the caller's own it is ignored, as that
  // layout below has no second flag byte.
  if (sealed == nullptr) {
    return Frame(kGoodTicket | kByUserKey | kAwaitAnswer, header, request.SerializeAsString(),
                 more);
  }
  // Here the ticket comes between the flags and the header: first a byte that picks the sealing
  // key, 1 for the cluster's and 0 for the server's, then the ticket itself, still unsealed.
  return FuzzOutput()
      .Put<uint8_t>(kSealedTicket | kByUserKey | kAwaitAnswer)
      .Put<uint8_t>(byCluster ? 1 : 0)
      .PutCounted(sealed->SerializeAsString())
      .PutCounted(header)
      .PutCounted(request.SerializeAsString())
      .Bytes();
}

std::string Call(uint32_t sequence, uint8_t more = 0, const std::string& data = "") {
  return Frame(kBySessionKey | kAwaitAnswer, Header(kReadingProgramId, kAnsweredProc, sequence),
               Body(), more, data);
}

Ticket SealedTicket(uint32_t uid, bool isExternal) {
  Ticket ticket;
  ticket.mutable_usercreds()->set_uid(uid);
  ticket.mutable_userkey()->set_key(std::string(kKeyBytes, 'u'));
  // The latest possible expiry and a creation time of zero keep the seed's bytes independent of
  // the clock.
  ticket.set_expirytime(MAX_EXPIRY_TIME);
  ticket.set_creationtimesec(0);
  ticket.set_isexternal(isExternal);
  return ticket;
}

}  // namespace call_seeds

void WriteSecureFrames(Corpus corpus) {
  using namespace call_seeds;
  // Each seed of this kind is a conversation: frames are simply joined, the challenge first and
  // then calls with rising sequence numbers.
  corpus.Add(Challenge() + Call(2) + Call(3, kData, std::string(3000, 'd')));
  // A further request that shows its ticket, and the session key in its header.
  corpus.Add(Challenge() +
             Frame(kGoodTicket | kByUserKey | kShowSessionKey | kAwaitAnswer,
                   Header(kReadingProgramId, kAnsweredProc, 2), Body()) +
             Call(3));
  // The answer after the renewal time announces the next key, which the next call uses.
  corpus.Add(Challenge() + Call(2, kRenewal) + Call(3) + Call(4));
  // Both frames go in pieces, and the second has 20000 bytes of data to be cut up.
  corpus.Add(Challenge(kInPieces) + Call(2, kInPieces | kData, std::string(20000, 'p')));
  // Sequence 2 is sent twice, so the last frame repeats one that was already used.
  corpus.Add(Challenge() + Call(2) + Call(2));
  const Ticket external = SealedTicket(kUser, true);
  corpus.Add(Challenge(0, &external) + Call(2));
  // Differs from the external ticket above only in its user, so a different outcome can come only
  // from the uid.
  const Ticket blacklisted = SealedTicket(kBlacklistedUser, true);
  corpus.Add(Challenge(0, &blacklisted) + Call(2));
  // Takes the uid of the process that writes the corpus, so this seed varies with who runs it. It
  // is also the one ticket marked as not external, and the one sealed with the cluster's key.
  const Ticket ours = SealedTicket(getuid(), false);
  corpus.Add(Challenge(0, &ours, true) + Call(2));
  // Plain, where only a rejection may be.
  corpus.Add(Frame(0, Header(kReadingProgramId, 1, 1), Body()));
}

// Answers for the target that plays a secure server to the runtime (see secure_answers_fuzz.cc),
// each merged there over a good answer to what the runtime sent last.
namespace answer_seeds {

using namespace answers;

// Header and body are always written with their counts, even when empty, so the target can take
// them without a flag. Data follows only with kData, which is a bit of `how` itself here, not of a
// second byte as in the call frames.
std::string Answer(uint8_t how, const std::string& header = "", const std::string& body = "",
                   const std::string& data = "") {
  FuzzOutput output;
  output.Put<uint8_t>(how).PutCounted(header).PutCounted(body);
  if ((how & kData) != 0) output.PutCounted(data);
  return output.Bytes();
}

// The number of calls is stored less one, so 1 becomes 0. It must be at least 1, as 0 would wrap
// round to 255.
std::string Calls(uint8_t numCalls, uint16_t replyDataLen) {
  return FuzzOutput().Put<uint8_t>(numCalls - 1).Put<uint16_t>(replyDataLen).Bytes();
}

const std::string kChallengeAnswer = Answer(kUserKey);
const std::string kReply = Answer(kReadFirst | kSessionKey);

// Changes the answer to the challenge and adds no reply after it, since the conversation is
// expected to get no further.
std::string WrongAnswer(const AuthenticationResp& patch) {
  return Calls(1, 0) + Answer(kUserKey, "", patch.SerializeAsString());
}

}  // namespace answer_seeds

void WriteSecureAnswers(Corpus corpus) {
  using namespace answer_seeds;
  corpus.Add(Calls(1, 0) + kChallengeAnswer + kReply);
  const std::string data(3000, 'r');
  // The data length given at the start, 3000, matches what each of the two replies carries.
  corpus.Add(Calls(2, 3000) + kChallengeAnswer +
             Answer(kReadFirst | kSessionKey | kData, "", "", data) +
             Answer(kReadFirst | kSessionKey | kData, "", "", data));
  // Only the next key and its number are set. Partial serialization allows the other fields to be
  // absent, and an absent field overrides nothing in the merge.
  RpcHeader announce;
  announce.mutable_nextsessionkey()->set_key(std::string(kKeyBytes, 'n'));
  announce.set_keynum(0);
  // Three calls: the first reply announces the new key, and two plain replies follow it.
  corpus.Add(Calls(3, 0) + kChallengeAnswer +
             Answer(kReadFirst | kSessionKey, announce.SerializePartialAsString()) + kReply +
             kReply);
  corpus.Add(Calls(2, 100) + Answer(kUserKey | kInPieces) +
             Answer(kReadFirst | kSessionKey | kData | kInPieces, "", "", std::string(100, 'p')) +
             kReply);

  AuthenticationResp patch;
  patch.set_challengeresponse(5);
  corpus.Add(WrongAnswer(patch));
  // One message is reused for the three patches, so it must be cleared between them; otherwise an
  // earlier wrong field would stay in and hide the effect of the next.
  patch.Clear();
  patch.set_status(EACCES);
  corpus.Add(WrongAnswer(patch));
  patch.Clear();
  // A session key of half the proper length.
  patch.mutable_sessionkey()->set_key(std::string(kKeyBytes / 2, 'h'));
  corpus.Add(WrongAnswer(patch));

  // Comes in place of the challenge's answer, with no key chosen in `how`.
  RpcHeader rejection;
  rejection.set_program_proc(ProgramProc(ReservedProgramId, 3));
  corpus.Add(Calls(1, 0) + Answer(0, rejection.SerializePartialAsString()));
  RpcHeader wrongCall;
  // The challenge is answered well, and then the reply carries a sequence that a single call would
  // not have reached.
  wrongCall.set_sequence(99);
  corpus.Add(Calls(1, 0) + kChallengeAnswer +
             Answer(kReadFirst | kSessionKey, wrongCall.SerializePartialAsString()));
}

void WriteCodecs(Corpus corpus) {
  for (uint32_t codec = CompressionType::LZF; codec <= CompressionType::MaxVal; ++codec) {
    for (unsigned seed = 0; seed < 2; ++seed) {
      const std::string stream = Compressed(codec, SampleBlock(CompressChunkSize, seed));
      // A codec that fails on this block gives no seeds, and the others carry on.
      if (stream.empty()) continue;
      for (uint8_t numVectors = 1; numVectors <= 3; ++numVectors) {
        // Each stream is written three times, with one to three vectors, stored less one. The
        // first sample is paired with the full chunk size, the second with 100, far less than the
        // stream expands to.
        corpus.Add(FuzzOutput()
                       .Put<uint8_t>(codec)
                       .Put<uint16_t>(seed == 0 ? CompressChunkSize : 100)
                       .Put<uint8_t>(numVectors - 1)
                       .Put<uint16_t>(stream.size() / 3)
                       .PutBytes(stream)
                       .Bytes());
      }
    }
  }
}

// A reply of `length` bytes from `offset`, whose whole blocks come compressed with `codec`.
std::string ReadReply(uint16_t offset, uint32_t length, uint32_t codec, bool withCodec) {
  ReadFileResponse reply;
  reply.set_status(0);
  reply.set_count(length);
  reply.set_isremote(true);
  std::string data;
  // Walks the range one block at a time and advances by the plain length, never by the compressed
  // one. With blocks of 8192 bytes, offset 100 and length 3 * 8192, the parts are 8092, 8192, 8192
  // and 100.
  for (uint64_t done = 0; done < length;) {
    const uint64_t at = offset + done;
    const size_t part = LengthWithin(BlockSize, at, length - done);
    const std::string bytes = SampleBlock(BlockSize, static_cast<unsigned>(at / BlockSize));
    std::string sent = bytes.substr(at % BlockSize, part);
    // A part that does not fill its block is sent plain, and so is a whole block whose compression
    // gave nothing.
    const std::string stream = part == BlockSize ? Compressed(codec, bytes) : "";
    ReadResponseBlockInfo* info = reply.add_blockinfo();
    if (!stream.empty()) {
      sent = stream;
      info->set_iscompressed(true);
      // Without this the block is still marked as compressed but its codec goes unnamed.
      if (withCodec) info->set_compressortype(codec);
    }
    info->set_length(static_cast<uint32_t>(sent.size()));
    // The checksum depends on where the bytes lie in their block, so plain data passes its offset
    // within it. A compressed stream starts at 0 instead.
    info->set_crc(XorCrc32::Compute(sent.data(), sent.size(), stream.empty() ? at % BlockSize : 0));
    data += sent;
    done += part;
  }
  return FuzzOutput()
      .Put<uint16_t>(offset)
      .Put<uint32_t>(length)
      .Put<uint16_t>(static_cast<uint16_t>(length / 3))
      .PutCounted(reply.SerializeAsString())
      .PutBytes(data)
      .Bytes();
}

void WriteReadReplies(Corpus corpus) {
  corpus.Add(ReadReply(0, BlockSize, CompressionType::LZF, false));
  corpus.Add(ReadReply(100, 3 * BlockSize, CompressionType::LZ4, true));
  corpus.Add(ReadReply(0, 2 * BlockSize, CompressionType::ZLIB, true));
  // Bytes 5000 to 5699 lie inside one block, so nothing is compressed although a codec is given.
  corpus.Add(ReadReply(5000, 700, CompressionType::LZF, true));
  // An empty read: the loop does not run, and the reply has no block entries and no data.
  corpus.Add(ReadReply(0, 0, CompressionType::LZF, true));
}

// A local server's answer to a read of `length` bytes from `offset`: the reply, then the pages
// that it names, one for each block, with whole blocks compressed by `codec` when it is not 0. The
// caller's buffers are pool pages where `kinds` says 1.
std::string SharedRead(uint16_t offset, uint32_t length, uint32_t codec, uint8_t kinds) {
  ReadFileResponse reply;
  reply.set_status(0);
  reply.set_count(length);
  reply.set_isremote(false);
  std::string pages;
  for (uint64_t done = 0; done < length;) {
    const uint64_t at = offset + done;
    const size_t part = LengthWithin(BlockSize, at, length - done);
    const std::string bytes = SampleBlock(BlockSize, static_cast<unsigned>(at / BlockSize));
    const std::string stream = codec != 0 && part == BlockSize ? Compressed(codec, bytes) : "";
    // A full page is sent even for a partial block, because the target takes BlockSize bytes for
    // each page that it fills.
    std::string page(BlockSize, '\0');
    ReadResponseBlockInfo* info = reply.add_blockinfo();
    if (stream.empty()) {
      // Plain bytes keep their place within the block, so a read from offset 100 starts at byte
      // 100 of its page. A compressed stream starts at the front of the page instead.
      page.replace(at % BlockSize, part, bytes.substr(at % BlockSize, part));
      info->set_length(static_cast<uint32_t>(part));
      info->set_crc(XorCrc32::Compute(page.data() + at % BlockSize, part, at % BlockSize));
    } else {
      page.replace(0, stream.size(), stream);
      info->set_iscompressed(true);
      info->set_compressortype(codec);
      info->set_length(static_cast<uint32_t>(stream.size()));
      info->set_crc(XorCrc32::Compute(stream.data(), stream.size(), 0));
    }
    pages += page;
    done += part;
  }
  FuzzOutput output;
  output.Put<uint16_t>(offset).Put<uint32_t>(length);
  // Bit k, counted from the lowest, belongs to block k. The target takes exactly one byte for each
  // block, so a wrong count here would shift all that follows.
  for (uint64_t k = 0; k < NumBlocks(offset, length); ++k) output.Put<uint8_t>(kinds >> k & 1);
  // A single try: flag 1 marks it as local, then come the reply, empty socket data and the pages.
  // The pages need no count, as they run to the end.
  return output.Put<uint8_t>(1)
      .PutCounted(reply.SerializeAsString())
      .PutCounted("")
      .PutBytes(pages)
      .Bytes();
}

void WriteSharedReads(Corpus corpus) {
  corpus.Add(SharedRead(0, BlockSize, 0, 0));
  corpus.Add(SharedRead(0, 3 * BlockSize, 0, 0b101));
  // Three blocks, of 8092, 8192 and 100 bytes. Only the middle one is whole, so it alone is
  // compressed, and 0b10 gives it alone a pool page.
  corpus.Add(SharedRead(100, 2 * BlockSize, CompressionType::LZ4, 0b10));
  corpus.Add(SharedRead(0, 4 * BlockSize, CompressionType::LZF, 0b1111));
  corpus.Add(SharedRead(5000, 700, 0, 0));
}

void WriteRows(Corpus corpus) {
  std::string block;
  RowColEncoder encoder;
  // The encoder is handed the address of `block` and appends through it, so the string must
  // outlive the encoder's use and be emptied in place, not replaced.
  encoder.Init([](void* arg, const char* bytes,
                  size_t len) { static_cast<std::string*>(arg)->append(bytes, len); },
               &block);
  // Saves what has been encoded so far as one seed, then clears both the output and the encoder so
  // that the next seed starts as a block of its own.
  const auto add = [&] {
    corpus.Add(block);
    block.clear();
    encoder.Reset();
  };
  encoder.Reset();
  (void)encoder.BuildRowDelete(42);
  add();
  (void)encoder.PutColumn("name");
  (void)encoder.PutValue(7, false);
  (void)encoder.PutBinary("short");
  (void)encoder.PutValue(kRowColDefaultVersion, false);
  (void)encoder.PutBinary(std::string(300, 'v'));
  (void)encoder.PutValue(5, false);
  (void)encoder.PutDeleteExact();
  (void)encoder.PutValue(4, true);
  (void)encoder.PutDelete();
  (void)encoder.PutColumn("file");
  (void)encoder.PutValue(3, true);
  (void)encoder.PutExtFile(1, 2, 3);
  // This seed holds two columns, with values, both kinds of delete and an external file reference.
  add();
  (void)encoder.PutColumn("big");
  (void)encoder.PutValue(1, true);
  (void)encoder.PutBinary(std::string(70000, 'b'));
  // The value of 70000 bytes is longer than a 16-bit length can express.
  add();
}

class TwoFamilies : public TableSchemaBase {
 public:
  const SchemaFamily* FindFamily(int familyId) const override {
    // Both ids share one default family, and any other id is unknown.
    return familyId == 1 || familyId == 2 ? &family_ : nullptr;
  }

 private:
  SchemaFamily family_;
};

void WriteSpillKeyEntries(Corpus corpus) {
  const TwoFamilies schema;
  const int families[] = {1, 2};
  // The same rows go through both settings of the flag, so entries of each format end up in the
  // corpus.
  for (const bool v2 : {false, true}) {
    Spill spill(families, &schema, v2);
    // Values of 5, 100 and 5000 bytes give entries for short and long data, next to a one-byte
    // value in the second family.
    const std::pair<std::string, std::string> rows[] = {
        {"a", "small"}, {"b", std::string(100, 'x')}, {"c", std::string(5000, 'y')}};
    for (const auto& [key, value] : rows) {
      spill.StartRow(key);
      (void)spill.AddData(1, value);
      (void)spill.AddData(2, "2");
      // The row's metadata is needed for the call only; the seeds come from the entries that the
      // spill keeps.
      RowMeta meta;
      spill.FinishRow(&meta);
    }
    // The entries belong to the spill, so they are copied out before it goes away at the end of
    // this pass.
    for (const Spill::IdxEntry* e = spill.FirstEntry(); e != nullptr; e = e->next) {
      corpus.Add(FuzzOutput()
                     .Put<uint8_t>(spill.FmtVersion())
                     .Put<uint8_t>(Spill::kMaxInlineBytes)
                     .PutBytes(e->data)
                     .Bytes());
    }
  }
}

void WriteSpillKeyIndex(Corpus corpus) {
  for (const int numKeys : {1, 7, 40}) {
    FixedIOVWriter sink(8192);
    LDBBlockBuilder builder;
    builder.InitBlockBuilder(&sink);
    // Starting at 1000 keeps all numbers at four digits, so the keys sort as text in the order
    // they are added: key-1000 up to key-1039.
    for (int i = 0; i < numKeys; ++i) {
      std::string handle;
      // The handles describe adjoining ranges: the third key, with i = 2, covers bytes 200 to 299.
      BlockHandle{.offset_ = static_cast<uint32_t>(i * 100), .size_ = 100}.EncodeTo(&handle);
      builder.Add("key-" + std::to_string(1000 + i), handle);
    }
    // The block must be finished before its size is read from the sink.
    builder.Finish(nullptr);
    std::string block(sink.CurrentOffset(), '\0');
    // The sink holds its bytes in vectors, so they are gathered into one flat string.
    IOVHandler(sink.Vectors()).CopyOut(block.data(), block.size(), 0);
    corpus.Add(block);
  }
}

void WriteSpillMapEntries(Corpus corpus) {
  SpillMapEntry entry;
  entry.set_keyidxfmtversion(2);
  entry.set_keyidxoffset(4096);
  entry.set_keyidxlength(1000);
  for (int id = 1; id <= 3; ++id) {
    SpillMapEntry::FamilyEntry* family = entry.add_families();
    family->set_id(id);
    // The families adjoin: 8192, 16384 and 24576, each 8192 long. The key index ends at 5096,
    // before the first of them.
    family->set_offset(id * 8192);
    family->set_length(8192);
    // Family 2 gets no time range, while 1 has 100 to 150 and 3 has 300 to 350.
    if (id != 2) {
      family->mutable_timerange()->set_mints(100 * id);
      family->mutable_timerange()->set_maxts(100 * id + 50);
    }
  }
  FuzzOutput output;
  output.Put<uint8_t>(3);
  // Three records of 20 bytes match the count above. Ids 1 and 2 are in the entry, 4 is not, and
  // the entry's family 3 is left unasked.
  for (int id : {1, 2, 4}) output.Put<int32_t>(id).Put<int64_t>(0).Put<int64_t>(1000);
  corpus.Add(output.PutBytes(entry.SerializeAsString()).Bytes());
}

// Gives a message in the text form that key files hold, for tickets and keys alike, or an empty
// string if encoding fails.
std::string Entry(const google::protobuf::MessageLite& message) {
  std::string entry;
  if (EncodeDataForWritingToKeyFile(message.SerializeAsString(), &entry) != 0) return {};
  return entry;
}

void WriteTickets(Corpus corpus) {
  // The bytes after the first three are zero. A fixed key means that no key file is needed to make
  // the ticket.
  const std::array<uint8_t, kKeyBytes> serverKey = {1, 2, 3};
  CredentialsMsg creds;
  creds.set_uid(1000);
  creds.set_username("someone");
  TicketAndKey ticket;
  // On failure the folder stays without new seeds, and the other writers still run.
  if (GenerateTicketAndKeyUsingServerKey(ServerKey, serverKey, TermsFor(creds), &ticket) != 0) {
    return;
  }
  // The first byte chooses the form: 1 for the bare serialized message, 0 for the text of a file.
  corpus.Add(FuzzOutput().Put<uint8_t>(1).PutBytes(ticket.SerializeAsString()).Bytes());
  // The text has a comment, a blank line and two cluster names that share one ticket.
  corpus.Add(
      FuzzOutput()
          .Put<uint8_t>(0)
          .PutBytes("# tickets\n\nmy.cluster " + Entry(ticket) + "\nother " + Entry(ticket) + "\n")
          .Bytes());
}

void WriteKeyFiles(Corpus corpus) {
  Key key;
  key.set_key(std::string(kKeyBytes, 'k'));
  corpus.Add(FuzzOutput().Put<uint8_t>(1).PutBytes(key.SerializeAsString()).Bytes());
  // Unlike a ticket line, the key's line has no cluster name before the entry.
  corpus.Add(FuzzOutput().Put<uint8_t>(0).PutBytes("# key\n" + Entry(key) + "\n").Bytes());
}

void WriteClusters(Corpus corpus) {
  // The second address has no port, so both forms occur on one line.
  corpus.Add("my.cluster secure=true 127.0.0.1:7222 127.0.0.2\n");
  // Covers what the first seed does not: comments, one of them indented, several clusters, further
  // options, and addresses joined by semicolons or led by a host name and a comma.
  corpus.Add(
      "# clusters\n"
      "c1 secure=false dudaHttpsPort=8443 duda1,127.0.0.1:7222;127.0.0.3 127.0.0.4:7000\n"
      "  # indented\n"
      "c2 kerberosEnable=false disableReplayDetection=true dudaPrincipal=duda/host 127.0.0.5\n");
}

}  // namespace
}  // namespace tovi::fs::fuzz

int main(int argc, char** argv) {
  using namespace tovi::fs::fuzz;
  // Exactly one argument is accepted; otherwise nothing is written and the exit status is 2.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const fsys::path root = argv[1];
  // The braces build a Corpus in place, so each folder is created just before its writer runs and
  // its numbering starts afresh.
  WriteFrames({root, "frames"});
  WriteSecureFrames({root, "secure_frames"});
  WriteSecureAnswers({root, "secure_answers"});
  WriteCodecs({root, "codecs"});
  WriteReadReplies({root, "read_replies"});
  WriteSharedReads({root, "shared_reads"});
  WriteRows({root, "rows"});
  WriteSpillKeyEntries({root, "spill_key_entry"});
  WriteSpillKeyIndex({root, "spill_key_index"});
  WriteSpillMapEntries({root, "spill_map_entry"});
  WriteTickets({root, "tickets"});
  WriteKeyFiles({root, "key_files"});
  WriteClusters({root, "clusters"});
  return 0;
}
