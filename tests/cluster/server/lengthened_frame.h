// Damages the length in the prefix of one frame on its way out, as a faulty peer or network would.
// The frame itself goes as it is, so the client reads what follows it as part of it.
//
// The runtime writes the head of every frame with sendmsg, which this program therefore replaces.
// The head must lie in its record, as it does for a frame of up to 512 bytes before its data.

#pragma once

#include <cstdint>

namespace tovi::fs {
struct RpcWorkArea;
}

namespace tovi::fs::test::server {

// The next frame that `record` sends says that it is `added` bytes longer, modulo 2^32.
void LengthenNextFrame(const RpcWorkArea* record, uint32_t added);
// Unless it has been sent, the frame goes as it is after all.
void ForgetLengthening(const RpcWorkArea* record);

}  // namespace tovi::fs::test::server
