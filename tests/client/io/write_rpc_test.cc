#include "fs/client/io/write_rpc.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs/proto/fileserver.pb.h"
#include "tests/support/sample_data.h"
#include "tests/support/trace_capture.h"

namespace tovi::fs::test {
namespace {

// Each byte in the lane of a little-endian word that its place in the block gives it.
uint32_t Checksum(std::string_view bytes, uint64_t position) {
  uint32_t sum = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    sum ^= uint32_t{static_cast<uint8_t>(bytes[i])} << ((position + i) % 4 * 8);
  }
  return sum;
}

// Three plain blocks from inside one block on, in vectors that cut across them.
TEST(VerifyCRCWriteReq, FindsTheBlockWhoseBytesChanged) {
  std::string bytes = SampleNoise(100 + 2 * 8192);
  WriteFileRequest request;
  request.set_offset(8192 - 100);
  request.set_count(bytes.size());
  size_t done = 0;
  for (const size_t length : {size_t{100}, size_t{8192}, size_t{8192}}) {
    WriteRequestBlockInfo* block = request.add_blockinfo();
    block->set_length(length);
    block->set_crc(
        Checksum(std::string_view(bytes).substr(done, length), (request.offset() + done) % 8192));
    done += length;
  }
  const std::vector<iovec> data = {{bytes.data(), 5000},
                                   {bytes.data() + 5000, bytes.size() - 5000}};
  EXPECT_TRUE(VerifyCRCWriteReq(request, data));

  bytes[100 + 8192 + 7] ^= 1;
  const TraceCapture traces;
  EXPECT_FALSE(VerifyCRCWriteReq(request, data));
  EXPECT_TRUE(traces.Contains("for block 2, expected"));
  EXPECT_FALSE(traces.Contains("for block 1,"));
}

}  // namespace
}  // namespace tovi::fs::test
