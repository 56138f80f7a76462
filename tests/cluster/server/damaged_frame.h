// Damages one frame on its way out, as a faulty peer or network would: the length in its prefix,
// so that the client reads what follows it as part of it, or a byte of its body, after the checks
// were taken and the body encrypted.
//
// The runtime writes the head of every frame with sendmsg, which this program therefore replaces.
// The head, its prefix, header and body, must lie in its record, as it does for a frame of up to
// 512 bytes before its data.

#pragma once

#include <cstdint>

namespace tovi::fs {
struct RpcWorkArea;
}

namespace tovi::fs::test::server {

// The next frame that `record` sends says that it is `added` bytes longer, modulo 2^32.
void LengthenNextFrame(const RpcWorkArea* record, uint32_t added);
// The next frame that `record` sends has a bit flipped `fromEnd` bytes before the end of its head:
// 0 is the last byte of its body.
void GarbleNextFrame(const RpcWorkArea* record, uint32_t fromEnd);
// Unless it has been sent, the frame goes as it is after all.
void ForgetDamage(const RpcWorkArea* record);

}  // namespace tovi::fs::test::server
