// Protocol numbers that no schema declares.

#pragma once

#include <cstdint>

namespace tovi::fs {

// Marks a rejection in RpcHeader.program_proc. No server exports a program under this number, so it
// is not a ToviProgramId.
inline constexpr uint16_t ReservedProgramId = 1;

// The statuses with which a file server asks its caller to try again.

// The server is not the container's master: the caller's idea of its location is out of date.
inline constexpr int NoMasterForContainer = 3;
// The server does not hold the container.
inline constexpr int ContainerNotOnNode = 19;
// The same call may succeed after a pause.
inline constexpr int ErrServerRetry = 119;

}  // namespace tovi::fs
