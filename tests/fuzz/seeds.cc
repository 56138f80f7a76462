// Writes a first corpus for each fuzz target, made with the library's own writers, into a folder
// of that target's name under the one given.
//
//   tovi-fuzz-seeds DIR

#include <sys/uio.h>

#include <array>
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

namespace tovi::fs::fuzz {
namespace {

namespace fsys = std::filesystem;

class Corpus {
 public:
  Corpus(const fsys::path& root, const char* target) : folder_(root / target) {
    fsys::create_directories(folder_);
  }
  void Add(const std::string& bytes) {
    std::ofstream(folder_ / ("seed-" + std::to_string(count_++)), std::ios::binary) << bytes;
  }

 private:
  fsys::path folder_;
  int count_ = 0;
};

// A block that each codec shrinks: text with repeats, and a tail that does not repeat.
std::string SampleBlock(size_t length, unsigned seed) {
  std::string block;
  for (unsigned i = 0; block.size() < length; ++i) {
    block += "row " + std::to_string(i % 97) + " of " + std::to_string(seed) + "; ";
  }
  block.resize(length);
  for (size_t i = length - length / 16; i < length; ++i) block[i] = static_cast<char>(i * 131);
  return block;
}

std::string Compressed(uint32_t codec, const std::string& block) {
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
    const FramePrefix prefix{
        .totalLen = static_cast<uint32_t>(kPlainPrefixLen - kTotalLenFieldLen + head.size() +
                                          body.size() + data.size()),
        .hdrLen = static_cast<uint32_t>(head.size()),
        .msgLen = static_cast<uint32_t>(body.size()),
        .hdrXor = ComputeXor({reinterpret_cast<const uint8_t*>(head.data()), head.size()}),
        .msgXor = ComputeXor({reinterpret_cast<const uint8_t*>(body.data()), body.size()}),
    };
    std::string bytes(kPlainPrefixLen, '\0');
    prefix.Encode({reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()});
    return bytes + head + body + data;
  };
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
  corpus.Add(frame(header(4242, 1, 1, true), body, std::string(5000, 'd')) +
             frame(header(4242, 2, 2, true), body, "x"));
  corpus.Add(frame(header(4242, 1, 9, false), body, std::string(100, 'r')));
  corpus.Add(std::string(kPlainPrefixLen, '\0') + frame(header(4242, 1, 1, true), "", ""));
  // The runtime's own administration program.
  for (uint16_t procedureId = 1; procedureId <= 12; ++procedureId) {
    corpus.Add(frame(header(3001, procedureId, procedureId, true), "", ""));
  }
}

void WriteCodecs(Corpus corpus) {
  for (uint32_t codec = CompressionType::LZF; codec <= CompressionType::MaxVal; ++codec) {
    for (unsigned seed = 0; seed < 2; ++seed) {
      const std::string stream = Compressed(codec, SampleBlock(CompressChunkSize, seed));
      if (stream.empty()) continue;
      for (uint8_t numVectors = 1; numVectors <= 3; ++numVectors) {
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
  for (uint64_t done = 0; done < length;) {
    const uint64_t at = offset + done;
    const size_t part = LengthWithin(BlockSize, at, length - done);
    const std::string bytes = SampleBlock(BlockSize, static_cast<unsigned>(at / BlockSize));
    std::string sent = bytes.substr(at % BlockSize, part);
    const std::string stream = part == BlockSize ? Compressed(codec, bytes) : "";
    ReadResponseBlockInfo* info = reply.add_blockinfo();
    if (!stream.empty()) {
      sent = stream;
      info->set_iscompressed(true);
      if (withCodec) info->set_compressortype(codec);
    }
    info->set_length(static_cast<uint32_t>(sent.size()));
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
  corpus.Add(ReadReply(5000, 700, CompressionType::LZF, true));
  corpus.Add(ReadReply(0, 0, CompressionType::LZF, true));
}

void WriteRows(Corpus corpus) {
  std::string block;
  RowColEncoder encoder;
  encoder.Init([](void* arg, const char* bytes,
                  size_t len) { static_cast<std::string*>(arg)->append(bytes, len); },
               &block);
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
  add();
  (void)encoder.PutColumn("big");
  (void)encoder.PutValue(1, true);
  (void)encoder.PutBinary(std::string(70000, 'b'));
  add();
}

class TwoFamilies : public TableSchemaBase {
 public:
  const SchemaFamily* FindFamily(int familyId) const override {
    return familyId == 1 || familyId == 2 ? &family_ : nullptr;
  }

 private:
  SchemaFamily family_;
};

void WriteSpillKeyEntries(Corpus corpus) {
  const TwoFamilies schema;
  const int families[] = {1, 2};
  for (const bool v2 : {false, true}) {
    Spill spill(families, &schema, v2);
    const std::pair<std::string, std::string> rows[] = {
        {"a", "small"}, {"b", std::string(100, 'x')}, {"c", std::string(5000, 'y')}};
    for (const auto& [key, value] : rows) {
      spill.StartRow(key);
      (void)spill.AddData(1, value);
      (void)spill.AddData(2, "2");
      RowMeta meta;
      spill.FinishRow(&meta);
    }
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
    for (int i = 0; i < numKeys; ++i) {
      std::string handle;
      BlockHandle{.offset_ = static_cast<uint32_t>(i * 100), .size_ = 100}.EncodeTo(&handle);
      builder.Add("key-" + std::to_string(1000 + i), handle);
    }
    builder.Finish(nullptr);
    std::string block(sink.CurrentOffset(), '\0');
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
    family->set_offset(id * 8192);
    family->set_length(8192);
    if (id != 2) {
      family->mutable_timerange()->set_mints(100 * id);
      family->mutable_timerange()->set_maxts(100 * id + 50);
    }
  }
  FuzzOutput output;
  output.Put<uint8_t>(3);
  for (int id : {1, 2, 4}) output.Put<int32_t>(id).Put<int64_t>(0).Put<int64_t>(1000);
  corpus.Add(output.PutBytes(entry.SerializeAsString()).Bytes());
}

std::string Entry(const google::protobuf::MessageLite& message) {
  std::string entry;
  if (EncodeDataForWritingToKeyFile(message.SerializeAsString(), &entry) != 0) return {};
  return entry;
}

void WriteTickets(Corpus corpus) {
  const std::array<uint8_t, kKeyBytes> serverKey = {1, 2, 3};
  CredentialsMsg creds;
  creds.set_uid(1000);
  creds.set_username("someone");
  TicketAndKey ticket;
  if (GenerateTicketAndKeyUsingServerKey(ServerKey, serverKey, TermsFor(creds), &ticket) != 0) {
    return;
  }
  corpus.Add(FuzzOutput().Put<uint8_t>(1).PutBytes(ticket.SerializeAsString()).Bytes());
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
  corpus.Add(FuzzOutput().Put<uint8_t>(0).PutBytes("# key\n" + Entry(key) + "\n").Bytes());
}

void WriteClusters(Corpus corpus) {
  corpus.Add("my.cluster secure=true 127.0.0.1:7222 127.0.0.2\n");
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
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const fsys::path root = argv[1];
  WriteFrames({root, "frames"});
  WriteCodecs({root, "codecs"});
  WriteReadReplies({root, "read_replies"});
  WriteRows({root, "rows"});
  WriteSpillKeyEntries({root, "spill_key_entry"});
  WriteSpillKeyIndex({root, "spill_key_index"});
  WriteSpillMapEntries({root, "spill_map_entry"});
  WriteTickets({root, "tickets"});
  WriteKeyFiles({root, "key_files"});
  WriteClusters({root, "clusters"});
  return 0;
}
