/*
 * Checks AES-GCM sealing and opening of buffers, the IVs that this uses, random keys and a SHA-256
 * helper. Many tests go through Seal and Open, which size their output with GetEncryptedSize and
 * GetDecryptedSize. A blob here is a 16-byte IV, the ciphertext and a 16-byte tag, so it is 32
 * bytes longer than its text. What the library remembers between calls, such as the next IV, is
 * seen from outside: through the IVs at the head of the blobs, and by using many keys in turn.
 */
#include "fs/security/encryption.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fs/common/unique_fd.h"
#include "fs/proto/security.pb.h"
#include "fs/security/iv_counter.h"
#include "fs/security/random.h"
#include "tests/support/allocation_counter.h"

namespace tovi::fs::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Takes two digits per byte, so "0a1f" gives 10 and 31; the text must hold nothing but such pairs.
Bytes FromHex(const std::string& hex) {
  Bytes bytes;
  for (size_t i = 0; i < hex.size(); i += 2) bytes.push_back(std::stoi(hex.substr(i, 2), {}, 16));
  return bytes;
}

Bytes RandomBytes(size_t length) {
  Bytes bytes(length);
  GenerateRandomBlock(bytes);
  return bytes;
}

Key RandomKey() {
  Key key;
  GenerateRandomKey(&key);
  return key;
}

// Pieces of the given lengths, and one more for the rest.
std::vector<iovec> Cut(Bytes& bytes, const std::vector<size_t>& lengths) {
  // The pieces point into bytes, which must outlive them and keep its size. The lengths may not
  // add up to more than that size, or the rest would wrap around to a huge length.
  std::vector<iovec> pieces;
  size_t offset = 0;
  for (const size_t length : lengths) {
    pieces.push_back({bytes.data() + offset, length});
    offset += length;
  }
  pieces.push_back({bytes.data() + offset, bytes.size() - offset});
  return pieces;
}

Bytes Seal(KeyView key, const Bytes& plain) {
  Bytes blob(GetEncryptedSize(plain.size()));
  // An EXPECT, since gtest's ASSERT macros cannot be used in a function that returns a value.
  EXPECT_EQ(Encrypt(key, plain, blob), 0);
  return blob;
}

Bytes Open(KeyView key, const Bytes& blob) {
  Bytes plain(GetDecryptedSize(blob.size()));
  EXPECT_EQ(Decrypt(key, blob, plain), 0);
  return plain;
}

Iv IvOf(const Bytes& blob) {
  Iv iv;
  std::copy_n(blob.begin(), iv.size(), iv.begin());
  return iv;
}

// These two blobs were made by another implementation of AES-GCM.
TEST(Encryption, OpensBlobsOfOtherPrograms) {
  const Bytes key = FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const std::string iv = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";

  const Bytes plain = Open(
      {key}, FromHex(iv + "7ecb469c69b8a415a8be7dc38263e3b0e42a3b5914413cdc8e3205c07c4706f364f4c6"
                          "0ff4a9c69d8a66576c15f13bff9f5f7fce5e2750fe5844ac"));
  EXPECT_EQ(std::string(plain.begin(), plain.end()), "The quick brown fox jumps over the lazy dog");
  // A tag with no ciphertext before it opens to nothing. Encrypt itself writes no bytes at all for
  // an empty text.
  EXPECT_EQ(Open({key}, FromHex(iv + "022f841c702b66b0bec8111f67de221d")), Bytes());
}

TEST(Encryption, DoesNotDependOnHowTheBuffersAreCut) {
  const Key key = RandomKey();
  for (const size_t length : {size_t{50}, size_t{40000}}) {
    // For 50 bytes, {20, 30} leaves an empty last piece, {17, 0, 1, 0} has empty pieces in the
    // middle, and the 17s end one byte past a 16-byte block, or past the IV of a blob.
    const std::vector<std::vector<size_t>> cuts = {
        {}, {20, 30}, {17, 0, 1, 0}, {17, 16, 17}, {length - 1}};
    for (const auto& plainCut : cuts) {
      for (auto blobCut : cuts) {
        // The tag starts at length + 16, so this leaves 4 of its bytes in the first piece and 12
        // in the second.
        if (blobCut.size() == 1) blobCut = {length + 20};  // within the tag
        Bytes plain = RandomBytes(length);
        Bytes blob(length + 32);
        size_t written = 0;
        ASSERT_EQ(Encrypt(key, Cut(plain, plainCut), Cut(blob, blobCut), &written), 0);
        EXPECT_EQ(written, length + 32);
        EXPECT_EQ(Open(key, blob), plain);

        Bytes back(length);
        ASSERT_EQ(Decrypt(key, Cut(blob, blobCut), Cut(back, plainCut), &written), 0);
        EXPECT_EQ(written, length);
        EXPECT_EQ(back, plain);
      }
    }
  }
}

TEST(Encryption, WorksInPlace) {
  const Key key = RandomKey();
  for (const size_t length : {1, 15, 16, 17, 63, 64, 100, 8192, 40001}) {
    const Bytes plain = RandomBytes(length);
    Bytes blob(length + 32);
    // The text lies just where its ciphertext will go, so each byte is overwritten by its own
    // encryption.
    const std::span text = std::span(blob).subspan(kIvBytes, length);
    std::ranges::copy(plain, text.begin());

    ASSERT_EQ(Encrypt(key, text, blob), 0);
    EXPECT_EQ(Open(key, blob), plain) << length;
    ASSERT_EQ(Decrypt(key, blob, text), 0);
    EXPECT_TRUE(std::ranges::equal(text, plain)) << length;
  }
}

TEST(Encryption, NoticesEveryFlippedBitAndRecovers) {
  const Key key = RandomKey();
  const Bytes plain = RandomBytes(21);
  Bytes blob = Seal(key, plain);
  Bytes out(plain.size());

  // The 53 bytes make 424 bits, spread over IV, ciphertext and tag. Bit 13 is mask 0x20 of byte 1,
  // and the second XOR puts it back before the next round.
  for (size_t bit = 0; bit < blob.size() * 8; ++bit) {
    blob[bit / 8] ^= 1 << bit % 8;
    EXPECT_EQ(Decrypt(key, blob, out), EINVAL) << bit;
    blob[bit / 8] ^= 1 << bit % 8;
  }
  EXPECT_EQ(Open(key, blob), plain);
}

TEST(Encryption, NeverMixesUpTheKeysThatItRemembers) {
  // The vector holds nine copies of one key, which then differ in their last byte alone. Comparing
  // less than the whole key would mix them up.
  std::vector<Key> keys(9, RandomKey());
  for (size_t i = 0; i < keys.size(); ++i) keys[i].mutable_key()->back() = static_cast<char>(i);
  const Bytes plain = RandomBytes(40);
  Bytes out(plain.size());

  for (const size_t used : {0, 1, 0, 2, 3, 4, 0, 5, 6, 7, 8, 1, 1, 8, 0}) {
    const Bytes blob = Seal(keys[used], plain);
    for (size_t tried = 0; tried < keys.size(); ++tried) {
      EXPECT_EQ(Decrypt(keys[tried], blob, out), tried == used ? 0 : EINVAL);
    }
  }
}

TEST(Encryption, AWarmThreadAllocatesNothingEvenForNewKeys) {
  Key key;
  const Bytes plain = RandomBytes(20000);
  Bytes blob(GetEncryptedSize(plain.size()));
  const std::span text = std::span(blob).subspan(kIvBytes, plain.size());
  int failures = 0;
  const auto useManyKeys = [&] {
    for (int i = 0; i < 16; ++i) {
      // A new key in every other round, so each is used twice and one call goes through 8 keys.
      if (i % 2 == 0) GenerateRandomKey(&key);
      // Failures are added up and judged at the end, because a gtest report inside the counted
      // stretch would allocate too.
      failures += Encrypt(key, plain, blob) != 0 || Decrypt(key, blob, text) != 0;
    }
  };
  // This first run may allocate what the thread keeps; the counter is made after it.
  useManyKeys();

  const AllocationCounter allocations;
  useManyKeys();
  EXPECT_EQ(allocations.Count(), 0u);
  EXPECT_EQ(failures, 0);
}

TEST(Encryption, RefusesBadSizesAndKeys) {
  const Key key = RandomKey();
  const Bytes plain = RandomBytes(50);
  Bytes blob = Seal(key, plain);
  Bytes out(100, 0xee);
  const std::span<uint8_t> room(out);

  // 50 bytes of text need 82 for the blob, so 81 is one too few, as 49 is for the way back.
  EXPECT_EQ(Encrypt(key, plain, room.first(81)), ENOSPC);
  EXPECT_EQ(Decrypt(key, blob, room.first(49)), ENOSPC);
  EXPECT_EQ(Decrypt(key, Cut(blob, {16}), Cut(out, {})), EINVAL);
  for (size_t length = 1; length < 32; ++length) {
    EXPECT_EQ(Decrypt(key, std::span(blob).first(length), out), EINVAL) << length;
  }
  // AES itself knows keys of 16 and 24 bytes, but here anything other than 32 is refused.
  for (const size_t keyLength : {0, 16, 24, 31, 33}) {
    const Bytes badKey(keyLength);
    EXPECT_EQ(Encrypt({badKey}, plain, out), EINVAL);
    EXPECT_EQ(Decrypt({badKey}, blob, out), EINVAL);
  }
  // Refused by its length alone, before a byte is touched.
  const iovec tooLong[] = {{out.data(), kMaxPlainBytes}, {out.data(), 1}};
  // A length that out does not have. It keeps lack of room from being the reason for the refusal.
  const iovec enough[] = {{out.data(), 2 * kMaxPlainBytes}};
  EXPECT_EQ(Encrypt(key, tooLong, enough), EINVAL);
  const iovec tooLongBlob[] = {{out.data(), kMaxPlainBytes}, {out.data(), kEncryptionOverhead + 1}};
  EXPECT_EQ(Decrypt(key, tooLongBlob, enough), EINVAL);

  size_t written = 1;
  EXPECT_EQ(Encrypt(key, Bytes(), out, &written), 0);
  EXPECT_EQ(written, 0u);
  written = 1;
  EXPECT_EQ(Decrypt(key, Bytes(), out, &written), 0);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(out, Bytes(100, 0xee));
}

TEST(Encryption, IvsCountInTheirFirstThirteenBytes) {
  // Gives the IV after the starting one. The first 13 bytes count as one big-endian number, so
  // 07ff becomes 0800 and all ones wrap to zero, while the last three bytes stay.
  const auto second = [](const std::string& start) {
    IvCounter counter(IvOf(FromHex(start)));
    counter.Next();
    return counter.Next();
  };
  EXPECT_EQ(second("000000000000000000000007ffabcdef"),
            IvOf(FromHex("00000000000000000000000800abcdef")));
  EXPECT_EQ(second("ffffffffffffffffffffffffffabcdef"),
            IvOf(FromHex("00000000000000000000000000abcdef")));

  const Key key = RandomKey();
  IvCounter expected(IvOf(Seal(key, {1})));
  expected.Next();
  // Sealing nothing takes no IV, so the next blob has the direct successor of the first.
  Seal(key, {});
  EXPECT_EQ(IvOf(Seal(key, {1})), expected.Next());
}

TEST(Encryption, ThreadsHaveIvsOfTheirOwn) {
  const Key key = RandomKey();
  std::vector<Iv> ivs(8);
  {
    // The inner block joins the threads at its end, before the IVs are compared.
    std::vector<std::jthread> threads;
    for (Iv& iv : ivs) threads.emplace_back([&] { iv = IvOf(Seal(key, {1})); });
  }
  EXPECT_EQ(std::set(ivs.begin(), ivs.end()).size(), ivs.size());
}

TEST(Encryption, AForkedChildDoesNotRepeatItsParentsIvs) {
  const Key key = RandomKey();
  // Gives the parent an IV sequence before the fork, which copies it into the child.
  Seal(key, {1});
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const UniqueFd reader(ends[0]);
  UniqueFd writer(ends[1]);

  const pid_t child = fork();
  if (child == 0) _exit(write(writer.Get(), Seal(key, {1}).data(), kIvBytes) != kIvBytes);
  // With this end closed, the read below returns 0 instead of waiting forever if the child dies
  // without writing.
  writer.Reset();
  Iv childIv;
  ASSERT_EQ(read(reader.Get(), childIv.data(), kIvBytes), ssize_t{kIvBytes});
  waitpid(child, nullptr, 0);
  EXPECT_NE(childIv, IvOf(Seal(key, {1})));
}

TEST(Encryption, ARandomKeyReplacesWhatWasThere) {
  Key key;
  // Longer than a key, so bytes left over from the old value would show in the size.
  key.set_key(std::string(40, 'x'));
  GenerateRandomKey(&key);
  EXPECT_EQ(key.key().size(), 32u);
  EXPECT_NE(key.key(), std::string(32, 'x'));
  EXPECT_NE(key.key(), RandomKey().key());
}

TEST(Encryption, HashesWithSha256) {
  EXPECT_TRUE(std::ranges::equal(
      Sha256(AsBytes("abc")),
      FromHex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")));
}

}  // namespace
}  // namespace tovi::fs::test
