#include "fs/common/codec/lzf.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

#include "fs/common/iov_handler.h"
#include "fs/common/trace/trace.h"
#include "fs/common/xor_crc32.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(Global, FS_COMMON_LZF_CC);

constexpr size_t kMaxVectors = 2;

constexpr size_t kMaxRun = 32;  // literal bytes in one item
constexpr size_t kMinMatch = 3;
constexpr size_t kMaxMatch = 264;
constexpr size_t kLengthBias = 2;   // a reference copies this many bytes more than it says
constexpr size_t kLengthShift = 5;  // of the length in a reference's first byte
constexpr size_t kLongLength = 7;   // the length that says that a byte of length follows

// The last bytes of a block start no match, and as a rule no match reaches into them.
constexpr size_t kTail = 2;

template <typename Word>
Word Load(const uint8_t* bytes) {
  static_assert(std::endian::native == std::endian::little);
  Word word;
  std::memcpy(&word, bytes, sizeof(word));
  return word;
}

// The bytes of the items that hold `count` literals.
constexpr size_t LiteralItemsLen(size_t count) { return count + (count + kMaxRun - 1) / kMaxRun; }

// Writes the items of one stream across the caller's two vectors.
//
// It gives up a few bytes before they are full. Those margins decide which blocks are stored
// compressed, and are the same in every writer.
class StreamWriter {
 public:
  StreamWriter(std::span<uint8_t> first, std::span<uint8_t> second)
      : first_(first), second_(second), next_(first.data()), end_(next_ + first.size()) {}

  // Writes `literals`, then a reference. `readable` bytes may be read from the first literal on.
  [[nodiscard]] bool PutMatch(std::span<const uint8_t> literals, size_t readable, size_t distance,
                              size_t len) {
    const Reference reference = Encode(distance, len);
    const size_t count = literals.size();
    if (count <= kMaxRun && readable >= kMaxRun && Room() >= 1 + kMaxRun + kReferenceRoom) {
      // Copies of a fixed size need no branches; the next item overwrites the surplus.
      *next_ = static_cast<uint8_t>(count - 1);
      std::memcpy(next_ + 1, literals.data(), kMaxRun);
      next_ += count + (count != 0);
      std::memcpy(next_, &reference.bytes, sizeof(reference.bytes));
      next_ += reference.len;
      return true;
    }
    if (!HasRoomAfter(LiteralItemsLen(count), kReferenceRoom, kReferenceRoom - 1)) return false;
    PutLiterals(literals);
    for (size_t i = 0; i < reference.len; ++i) PutByte(reference.bytes >> (8 * i));
    return true;
  }

  // Ends the stream with `literals`, of which the matcher never looked at the last `unseen`.
  [[nodiscard]] bool Finish(std::span<const uint8_t> literals, size_t unseen) {
    // The margin counts from inside an open run, whose first byte is spent even while it is empty.
    const size_t seen = literals.size() - unseen;
    if (!HasRoomAfter(seen + seen / kMaxRun + 1, kTailRoom, kTailRoom)) return false;
    PutLiterals(literals);
    return true;
  }

  size_t Length() const {
    return inSecond_ ? first_.size() + (next_ - second_.data()) : next_ - first_.data();
  }

  uint32_t Checksum() const {
    const size_t inFirst = std::min(Length(), first_.size());
    return XorCrc32::Compute(first_.data(), inFirst) ^
           XorCrc32::Compute(second_.data(), Length() - inFirst, inFirst);
  }

 private:
  static constexpr size_t kReferenceRoom = 5;
  static constexpr size_t kTailRoom = 3;

  struct Reference {
    uint32_t bytes;  // the first one lowest
    size_t len;
  };

  static Reference Encode(size_t distance, size_t len) {
    const auto length = static_cast<uint32_t>(len - kLengthBias);
    const auto high = static_cast<uint32_t>((distance - 1) >> 8);
    const auto low = static_cast<uint32_t>((distance - 1) & 0xff);
    if (length < kLongLength) return {length << kLengthShift | high | low << 8, 2};
    const auto extra = static_cast<uint32_t>(length - kLongLength);
    return {uint32_t{kLongLength << kLengthShift} | high | extra << 8 | low << 16, 3};
  }

  size_t Room() const { return end_ - next_; }

  // Whether, `ahead` bytes from here, the vector then in use has `room` bytes left, or the second
  // vector is still untouched and has `freshRoom`.
  bool HasRoomAfter(size_t ahead, size_t room, size_t freshRoom) const {
    const size_t position = Length() + ahead;
    if (position > first_.size()) return position + room <= first_.size() + second_.size();
    return position + room <= first_.size() || second_.size() >= freshRoom;
  }

  void PutLiterals(std::span<const uint8_t> literals) {
    while (!literals.empty()) {
      const std::span<const uint8_t> run = literals.first(std::min(literals.size(), kMaxRun));
      PutByte(run.size() - 1);
      if (run.size() <= Room()) {
        next_ = std::copy(run.begin(), run.end(), next_);
      } else {
        for (const uint8_t byte : run) PutByte(byte);
      }
      literals = literals.subspan(run.size());
    }
  }

  void PutByte(size_t byte) {
    if (next_ == end_) {
      inSecond_ = true;
      next_ = second_.data();
      end_ = next_ + second_.size();
    }
    *next_++ = static_cast<uint8_t>(byte);
  }

  const std::span<uint8_t> first_;
  const std::span<uint8_t> second_;
  bool inSecond_ = false;
  // What is left of the vector in use.
  uint8_t* next_;
  uint8_t* end_;
};

using Positions = decltype(LZFScratchMem::positions);

// The three bytes at `bytes`, the first one highest. Reads four.
uint32_t TripleAt(const uint8_t* bytes) { return __builtin_bswap32(Load<uint32_t>(bytes)) >> 8; }

uint16_t& SlotOf(uint32_t triple, Positions& positions) {
  return positions[((triple >> 11) - triple) % positions.size()];
}

// The length of a match whose first kMinMatch bytes agree, `left` bytes before the block's end.
size_t MatchLength(const uint8_t* earlier, const uint8_t* here, size_t left) {
  // A match that may pass 16 bytes may have 19, even if that takes it into the tail.
  constexpr size_t kShortLimit = 16;
  constexpr size_t kLeastLongLimit = 19;
  size_t limit = std::min(left - kTail, kMaxMatch);
  if (limit > kShortLimit) limit = std::max(limit, kLeastLongLimit);

  size_t len = kMinMatch;
  for (; len + sizeof(uint64_t) <= limit; len += sizeof(uint64_t)) {
    const uint64_t difference = Load<uint64_t>(earlier + len) ^ Load<uint64_t>(here + len);
    if (difference != 0) return len + std::countr_zero(difference) / 8;
  }
  while (len < limit && earlier[len] == here[len]) ++len;
  return len;
}

// Writes the stream of `in`. False if it does not fit. Within one block no match is too far back.
bool CompressI(std::span<const uint8_t> in, StreamWriter& writer, Positions& positions) {
  // A match starts at least this far from the end.
  constexpr size_t kMinLeft = kMinMatch + kTail;
  const uint8_t* const data = in.data();
  const size_t size = in.size();

  // An unused slot offers position 0, and is taken at its word if the bytes there agree.
  positions.fill(0);
  size_t pending = 0;  // the first byte that is not in the stream yet
  for (size_t at = 1; at + kMinLeft <= size;) {
    const uint32_t triple = TripleAt(data + at);
    const size_t earlier = std::exchange(SlotOf(triple, positions), static_cast<uint16_t>(at));
    if (TripleAt(data + earlier) != triple) {
      ++at;
      continue;
    }
    const size_t len = MatchLength(data + earlier, data + at, size - at);
    if (!writer.PutMatch(in.subspan(pending, at - pending), size - pending, at - earlier, len)) {
      return false;
    }
    pending = at += len;
    if (at + kMinLeft <= size) SlotOf(TripleAt(data + at - 1), positions) = at - 1;
  }
  return writer.Finish(in.subspan(pending), std::min(size - pending, kTail));
}

// Appends `len` bytes that start `distance` back, and so may include what it appends. May write
// anywhere in `room`.
void CopyMatch(uint8_t* to, size_t room, size_t distance, size_t len) {
  constexpr size_t kStep = 16;
  const uint8_t* const from = to - distance;
  if (distance >= kStep && len + kStep <= room) {
    for (size_t i = 0; i < len; i += kStep) std::memcpy(to + i, from + i, kStep);
    return;
  }
  // The bytes repeat with period `distance`, so each copy can be twice as long as the last.
  for (size_t done = 0; done < len;) {
    const size_t count = std::min(distance + done, len - done);
    std::memcpy(to + done, from, count);
    done += count;
  }
}

// Decodes items until `stream` ends or the next one would not fit `out`. Returns the bytes made,
// or 0 if the stream is damaged.
size_t DecompressI(std::span<const uint8_t> stream, std::span<uint8_t> out) {
  const uint8_t* next = stream.data();
  const uint8_t* const end = next + stream.size();
  size_t made = 0;
  while (next != end) {
    const size_t control = *next++;
    const size_t left = end - next;
    const size_t room = out.size() - made;
    size_t len;
    if (control < kMaxRun) {
      len = control + 1;
      if (left >= kMaxRun && room >= kMaxRun) {
        std::memcpy(&out[made], next, kMaxRun);  // faster than the exact length
      } else {
        if (len > room) break;
        if (len > left) return 0;
        std::memcpy(&out[made], next, len);
      }
      next += len;
    } else {
      const bool isLong = control >> kLengthShift == kLongLength;
      if (left < 1u + isLong) return 0;
      len = (control >> kLengthShift) + kLengthBias + (isLong ? *next++ : 0);
      const size_t distance = ((control & ((1 << kLengthShift) - 1)) << 8 | *next++) + 1;
      if (len > room) break;
      if (distance > made) return 0;
      CopyMatch(&out[made], room, distance, len);
    }
    made += len;
  }
  return made;
}

}  // namespace

int LZF::Compress(std::span<const uint8_t> in, std::span<const iovec> out, uint16_t* retLen,
                  uint32_t* crc, CompressorScratchMem& scratch) const {
  // Cutting the vectors to the longest acceptable stream makes any stream that fits acceptable.
  std::array<std::span<uint8_t>, kMaxVectors> vectors;
  size_t budget = MaxStreamLen(in.size());
  for (size_t i = 0; i < std::min(out.size(), kMaxVectors); ++i) {
    vectors[i] = BytesOf(out[i]).first(std::min(out[i].iov_len, budget));
    budget -= vectors[i].size();
  }
  if (vectors[0].empty()) return -E2BIG;

  StreamWriter writer(vectors[0], vectors[1]);
  if (!CompressI(in, writer, scratch.lzfScratch.positions)) return -E2BIG;
  if (retLen != nullptr) *retLen = static_cast<uint16_t>(writer.Length());
  if (crc != nullptr) *crc = writer.Checksum();
  return 0;
}

int LZF::Decompress(std::span<const iovec> in, uint8_t* outBuf, size_t outLen,
                    CompressorScratchMem& scratch) const {
  if (in.empty() || in.size() > kMaxVectors || in[0].iov_len == 0) return -E2BIG;
  if (TotalLength(in) >= CompressChunkSize) return -E2BIG;
  const std::span<const uint8_t> stream =
      in.size() == 1 ? BytesOf(in[0]) : Gather(in, scratch.lzfScratch.ioBuf);

  // No item is longer than kMaxMatch, so the first that passes this limit starts beyond `outLen`.
  const size_t limit = std::min(outLen, CompressChunkSize - kMaxMatch) + kMaxMatch;
  const size_t made = DecompressI(stream, {outBuf, limit});
  if (made == 0) return -E2BIG;
  if (made < outLen) {
    // Into the trace, not onto the host's standard output, since a peer's data can cause it.
    TRACE(Err, "inflate EBADE: ret:%d outLen:%d", static_cast<int>(made), static_cast<int>(outLen));
    return -EBADE;
  }
  return static_cast<int>(outLen);
}

}  // namespace tovi::fs
