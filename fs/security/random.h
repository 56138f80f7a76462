// Random bytes that are fit for keys.
//
// Thread-safe, without locks: each thread has a pool of its own, and a forked child a new one.

#pragma once

#include <cstdint>
#include <span>

namespace tovi::fs {

class Key;

void GenerateRandomBlock(std::span<uint8_t> block);
uint64_t GenerateRandomNumber();

// Replaces what `key` holds. Allocates nothing when it has held a key before.
void GenerateRandomKey(Key* key);

}  // namespace tovi::fs
