// What start-up settles for the whole process. The values are atomic because a client that needs
// only the first stage of start-up may be at work while another thread runs the second.

#pragma once

#include <atomic>
#include <cstdint>

namespace tovi::fs {

// Tell a server which of its clients reads or scans, so that it can fetch ahead. Both hold this
// host's first address in the upper half; the lower half is the process id, for scans shifted left
// by 16 to leave room for a scanner's number.
inline std::atomic<uint64_t> ReadaheadClientId{0};
inline std::atomic<uint64_t> ScanaheadClientId{0};

// Data may go through shared memory to a file server on this host.
inline std::atomic<bool> configuredLocalIO{true};
// A write buffer stays open for the next write.
inline std::atomic<bool> aggregateWrites{true};

// Bytes of puts that may be buffered.
inline std::atomic<uint64_t> PUT_BUFFER_MEMORY_THRESHOLD{32 << 20};
// Seconds that a put may stay buffered.
inline std::atomic<int> PUT_BUFFER_PERIODIC_FLUSH_INTERVAL{3};
// Bytes at which a put buffer is sent.
inline std::atomic<uint64_t> TARGET_PUTBUFFER_SIZE{128 << 10};

// What a bulk load may hold in memory. In bytes, despite the name.
inline std::atomic<uint64_t> BLQueueSizeMB{128 << 20};
inline std::atomic<int> BLflags{0};

// A table operation that takes this many milliseconds is traced. 0 traces none.
inline std::atomic<int> slowOpsTraceThreshold{0};

// The age at which what the DUDA said is asked for again. 0 keeps it for ever.
inline std::atomic<uint32_t> expireCidCacheInSecs{12 * 60 * 60};
// No client of a cluster becomes hard-mounted, that is, retries without end.
inline std::atomic<bool> disableHardMount{false};

inline void SetExpireCidCacheInSecs(uint32_t seconds) { expireCidCacheInSecs = seconds; }
inline void DisableHardMount(bool flag) { disableHardMount = flag; }

// Whether an answer that the DUDA gave at `answeredAt` (see NowSeconds) is too old to use.
bool LocationExpired(int64_t answeredAt);

// Allows an operation `seconds` over all its tries, each of which gets a third. Returns 0, or -1
// with `errno` EINVAL and changes nothing unless `seconds` is 30 to 904.
int SetRpcTimeout(int seconds);

}  // namespace tovi::fs
