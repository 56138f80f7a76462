// The pauses between two tries of a call. `numTries` counts those made so far. Without a hard mount
// every pause is one second.

#pragma once

namespace tovi::fs {

// A second for each try, up to 90.
void DudaBackoff(int numTries, bool isHardMount);

// 15 seconds, then 5, then 3 each time: the DUDA needs a while to appoint a new master.
void DudaBackoffDecreasing(int numTries, bool isHardMount);

// One second while some DUDA has not been tried, then as DudaBackoff.
void DudaFastBackoff(bool allDudasChecked, int numTries, bool isHardMount);

}  // namespace tovi::fs
