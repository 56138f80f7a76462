// What the process holds, to show that a long run leaks none of it.

#pragma once

#include <cstdint>
#include <string>

namespace tovi::fs::test {

struct Levels {
  // Entries of /proc/self/fd and /proc/self/task.
  int descriptors = 0;
  int threads = 0;
  // Resident and private, in bytes: the test cluster's store, which the process maps to look into,
  // is not counted.
  uint64_t memory = 0;
  // Allocated through malloc and not freed, which is where a leak shows first.
  uint64_t heap = 0;

  static Levels Now();
  std::string Text() const;
};

// What a run may have grown by and still count as level: caches and pools fill up to their limits,
// and a connection to a restarted server may still be closing. The run's own record of its work is
// bounded, so what is allocated may grow only a little. Returns what is wrong, or nothing.
std::string Rise(const Levels& before, const Levels& after);

}  // namespace tovi::fs::test
