// Reading a range of a file.

#include <cerrno>
#include <tuple>
#include <utility>

#include "fs/client/cache/inode_tab.h"
#include "fs/client/client.h"
#include "fs/client/io/piece_reader.h"
#include "fs/client/io/write_behind.h"
#include "fs/common/iov_handler.h"
#include "fs/common/trace/trace.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(Client, FS_CLIENT_FILECLIENT_CC_CLIENT_CC);

// Reads piece after piece until one comes back short. The size only says whether to ask for another
// piece; the server decides how long the last one is.
int ReadPieces(PieceReader& reader, const FileRead& read, uint64_t chunkSize, uint64_t fileSize,
               ReadOutcome* outcome) {
  const size_t length = TotalLength(read.iov);
  TRACE(Debug, "ReadRPC startOff %llu, length %llu, intendReadTillOffset %llu", read.startOff,
        length, read.intendReadTillOffset);
  TRACE(Debug, " -- Enter ReadRPC -- %s", reader.Name());
  *outcome = {};
  // From here on `startOff + done` cannot overflow, and the total fits the int returned.
  if (!IsValidRange(read.startOff, length)) return -EINVAL;
  // Not an error: the loop below does not run, and the read returns 0 bytes.
  if (read.startOff > fileSize) {
    TRACE(Debug,
          "ReadRPC: Attempting to read past end of file for file %s, EOF is at offset %lld, "
          "request starts at offset %lld",
          reader.Name(), fileSize, read.startOff);
  }

  size_t done = 0;
  while (done < length && read.startOff + done < fileSize) {
    // With a chunk size of 262144, a read of 20000 bytes at 60000 takes 5536 bytes from the
    // primary FID, up to 65536, then 14464 from the chunk's FID at offset 65536.
    const Extent extent = FirstExtent(chunkSize, read.startOff + done, length - done);
    const int count = reader.Read(extent, fileSize);
    if (count < 0) return count;
    done += count;
    // Going on after a short piece would leave a gap in the buffers that the count does not show.
    if (std::cmp_less(count, extent.length)) break;
  }

  // Set only when bytes are lacking: reading exactly 100 bytes of a 100-byte file leaves it false.
  outcome->eof = done < length;
  outcome->localBytes = reader.LocalBytes();
  TRACE(Debug, " -- Exit ReadRPC -- %s, returning %lld bytes", reader.Name(), done);
  return static_cast<int>(done);
}

}  // namespace

int TovClient::ReadRPC(Inode& inode, const FileRead& read, ReadOutcome* outcome) {
  CheckIfNewRpcsEnabled();
  IOVHandler out(read.iov);
  const uint64_t fileSize = inode.fileSize();
  const auto readRange = [&] {
    PieceReader reader(*this, &inode, nullptr, read, out);
    return ReadPieces(reader, read, inode.chunkSize(), fileSize, outcome);
  };

  // Asked before the read, since buffers may drain while it runs, after the server has already
  // answered from the shorter file.
  const bool hadUnwritten = inode.writeBehind().HasUnwritten();
  const int count = readRange();
  // If the server holds 8192 bytes of a file that is 20000 long here, a read of 16384 from 0
  // returns 8192 and counts as ended early. One that stops at 20000 does not.
  const bool endedEarly = count >= 0 && outcome->eof && read.startOff + count < fileSize;
  if (!endedEarly || !hadUnwritten) return count;

  // The range is a gap below a buffered write, so to the server the file ends before it.
  std::ignore = inode.FlushBuffers(0, /*wait=*/true);
  // A new reader starts its local byte count at zero, and the outcome is overwritten. This result
  // stands, even if short again.
  return readRange();
}

int TovClient::ReadRPC(const UnopenedFile& file, const FileRead& read, ReadOutcome* outcome) {
  CheckIfNewRpcsEnabled();
  IOVHandler out(read.iov);
  PieceReader reader(*this, nullptr, &file, read, out);
  // The size is not known yet, so the largest value keeps the loop going until the buffers are
  // full or a reply is short.
  const int count = ReadPieces(reader, read, file.chunkSize, UINT64_MAX, outcome);

  const ReadFileResponse& reply = reader.LastReply();
  // This must follow ReadPieces, which resets the outcome. If no piece was read, the reply is
  // empty and no inode is set.
  if (count >= 0 && reply.has_attr() && reply.has_child()) {
    outcome->inode =
        itab_->CreateOrUpdate(file.name ? reply.child() : file.fid,
                              {.attrMsg = &reply.attr(), .getRef = true, .updateIfCreated = true});
  }
  return count;
}

}  // namespace tovi::fs
