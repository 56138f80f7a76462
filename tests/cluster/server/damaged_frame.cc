/*
 * Replaces the program's sendmsg so that one chosen frame leaves with a wrong length or a flipped
 * bit. Arming stores a record, a kind of damage and a value; the next sendmsg whose first buffer
 * starts inside that record disarms, alters the buffer in place and then sends. There is one slot
 * for the whole process, so arming a second record displaces the first.
 */
#include "tests/cluster/server/damaged_frame.h"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "fs/rpc/rpcworkarea.h"

namespace tovi::fs::test::server {
namespace {

enum class Damage : uint8_t { Lengthen, Garble };

// Whose frame, and how. Written on the RPC thread, and read by any thread that sends.
std::atomic<const RpcWorkArea*> armed{nullptr};
std::atomic<Damage> damage{Damage::Lengthen};
std::atomic<uint32_t> amount{0};

constexpr int kTotalLenBytes = 4;

// The first write of a frame begins with its prefix, in the record.
bool StartsFrameOf(const RpcWorkArea* record, const msghdr& message) {
  if (message.msg_iovlen == 0 || message.msg_iov[0].iov_len < kTotalLenBytes) return false;
  const auto* first = static_cast<const char*>(message.msg_iov[0].iov_base);
  const auto* begin = reinterpret_cast<const char*>(record);
  return first >= begin && first < begin + sizeof(RpcWorkArea);
}

// Big-endian, as the prefix has it.
void AddToTotalLen(uint8_t* prefix, uint32_t added) {
  uint32_t total = 0;
  for (int i = 0; i < kTotalLenBytes; ++i) total = total << 8 | prefix[i];
  total += added;
  for (int i = kTotalLenBytes - 1; i >= 0; --i, total >>= 8) prefix[i] = total & 0xff;
}

void Arm(const RpcWorkArea* record, Damage what, uint32_t value) {
  // The record goes last, so that a sender who finds it in `armed` also sees the kind and value
  // that belong to it.
  damage = what;
  amount = value;
  armed = record;
}

void Apply(iovec& head) {
  auto* bytes = static_cast<uint8_t*>(head.iov_base);
  switch (damage.load()) {
    case Damage::Lengthen:
      return AddToTotalLen(bytes, amount);
    case Damage::Garble:
      // Of 20 bytes, an amount of 0 changes byte 19; 20 or more changes nothing.
      if (amount < head.iov_len) bytes[head.iov_len - 1 - amount] ^= 0x10;
      return;
  }
}

}  // namespace

void LengthenNextFrame(const RpcWorkArea* record, uint32_t added) {
  Arm(record, Damage::Lengthen, added);
}

void GarbleNextFrame(const RpcWorkArea* record, uint32_t fromEnd) {
  Arm(record, Damage::Garble, fromEnd);
}

void ForgetDamage(const RpcWorkArea* record) {
  const RpcWorkArea* expected = record;
  // Clears the slot only while it still holds this record, so that one call cannot disarm
  // another's.
  armed.compare_exchange_strong(expected, nullptr);
}

}  // namespace tovi::fs::test::server

extern "C" ssize_t sendmsg(int fd, const msghdr* message, int flags) {
  using namespace tovi::fs::test::server;
  // The exchange lets just one thread apply the damage.
  if (const tovi::fs::RpcWorkArea* record = armed.load();
      record && StartsFrameOf(record, *message) && armed.compare_exchange_strong(record, nullptr)) {
    Apply(message->msg_iov[0]);
  }
  // Straight to the kernel, since a call to sendmsg would end up here again.
  return syscall(SYS_sendmsg, fd, message, flags);
}
