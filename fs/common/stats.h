#pragma once

#include <atomic>
#include <cstdint>

namespace tovi::fs {

// The record that a server publishes, in System V shared memory, for its monitoring tools. They
// share its layout: 64-bit counters back to back, in this order. The library itself counts only
// into `rpc`:
//
//   ++serverStats->rpc.callsMade;
//   serverStats->rpc.bytesSent += length;
//
// Thread-safe.
struct Stats {
  // A statistic. It orders no other memory access.
  class Counter {
   public:
    void operator+=(uint64_t amount) { value_.fetch_add(amount, std::memory_order_relaxed); }
    void operator++() { *this += 1; }
    void Set(uint64_t value) { value_.store(value, std::memory_order_relaxed); }
    uint64_t Get() const { return value_.load(std::memory_order_relaxed); }

   private:
    std::atomic<uint64_t> value_{0};
  };

  static constexpr int MaxStatsSize = 4096;

  // Creates the segment under `key`, or takes the one that is there, and attaches it. One that
  // cannot be used, as when it is too small, is replaced. Null on failure.
  [[nodiscard]] static Stats* CreateShm(int key, int size);
  // Attaches the existing segment under `key`. Null on failure.
  [[nodiscard]] static Stats* AttachShm(int key, int size);

  struct CpuStats {
    Counter cpuCount, uptime, idle, user, nice, sys, wio;
  };
  struct DiskStats {
    Counter diskCount, readOps, readKBytes, writeOps, writeKBytes;
  };
  struct MemoryStats {
    Counter totalMB, usedMB, cached, shared, buffers, swapTotal, swapFree;
  };
  struct NetworkStats {
    static constexpr int numIfs = 8;
    Counter bytesIn[numIfs], bytesOut[numIfs], pktsIn[numIfs], pktsOut[numIfs];
  };
  struct LocalDiskStats {
    Counter flags;
  };
  struct FileserverStats {
    Counter reads, readBytes, localReads, localReadBytes, writes, writeBytes, localWrites,
        localWriteBytes, readCacheHits, readCacheMisses, readAheadIOS, readAheadBlocks,
        readAheadSessions, uncacheBlocks, penalizedReadAheads, slowReads, outOfWindowReads,
        randomReads, verySlowReads, raNone, raMedium, raLarge, raJumbo, compressedBlocks,
        unCompressedBlocks, compressFailedBlocks, bulkWrites, bulkWriteBytes, shmats, shmdts,
        advUncacheBlocks, stats[22];
  };
  struct CacheStats {
    Counter lookups[7], miss[7];
  };
  struct CleanerStats {
    Counter iDirties, dataDirties, metaDirties, nonRemapDirties, numDataCleans, numMetaCleans,
        numNonRemapCleans, numICleans, iReqCleans, dReqCleans, dReqBCleans, aReqCleans,
        numBlocksLeft, fileLockConflicts, numFlushAttempts, numIncompleteCleaners, allDfRefs,
        numFifoRetrails, emptyDirtyFiles, numFlushedContainers, numContainerFlushes;
  };
  struct RpcStats {
    Counter callsRecd, bytesRecd, callsMade, bytesSent, localCallsRecd, pokes, falsePokes;
  };
  struct IoStats {
    Counter reads, readBytes, readsInode, readInodeBytes, readsBTree, readBTreeBytes, readsData,
        readDataBytes, writes, writeBytes, writesInode, writeInodeBytes, writesBTree,
        writeBTreeBytes, writesData, writeDataBytes, trims, trimBytes;
  };
  struct LogStats {
    Counter logFlushes, forceFlushes, freeSpace, cleanerSpace, spaceConsumed, numTxns, icLogWaiters,
        logSpaceWaiters;
  };
  struct BTreeStats {
    Counter cachehits, cachemisses, logbytes, lookups, inserts, deletes, reorgs, splits, merges,
        cows;
  };
  struct TaskTrackerStats {
    Counter totalMapSlots, runningMaps, totalReduceSlots, runningReducers;
  };
  struct ResyncStats {
    Counter resyncCount, inodeResyncCount, blocksReadCount, numReadReqs, numBulkReadReqs,
        timedoutBulkReadReqs, msgSentCount, bytesSentCount, restoreCount, bytesReceivedCount,
        msgReceivedCount, throttleThreads, throttleTimeCount;
  };
  struct LoadStats {
    Counter load_one_perc, load_five_perc, load_fifteen_perc, proc_run;
  };
  struct FileServerAddStats {
    Counter servercapacitysizemb, serveravailablesizemb, serverusedsizemb, totaltovidisks,
        faileddisks;
  };
  struct DBStats {
    Counter tabletLoads, resvFree, resvWaits, checkAndPutRpcs, putRpcs, incrementRpcs, appendRpcs,
        tabletPuts, bucketWrites, bucketWriteBytes, flushes, forceFlushes, segFlushes,
        curFullCompacts, fullCompacts, miniCompacts, segCreates, spillCreates, getRpcs, tabletGets,
        bucketGets, segGets, spillGets, bloomskips, valueCacheUsedSize, valueCacheLookups,
        valueCacheHits, valueCacheFills, scanRpcs, scanRpcRows, tabletScans, bucketScans, segScans,
        spillScans, spillScanRows, ldbReads, blockReads, splitBlockedPuts, scanRASegments,
        scanRASpills, scanRAAdviseRanges, scanRABlocks, scanRASessions, importSegmentRpcs,
        importBucketRpcs, getPartitionSplitsRpcs;
  };
  struct DBReplStats {
    Counter bytesReceived, putsReceived, bytesSent, putsSent, bucketsSent;
  };

  CpuStats cpu;
  DiskStats disk;
  MemoryStats mem;
  NetworkStats netw;
  LocalDiskStats localdisk;
  FileserverStats fs;
  CacheStats cache;
  CleanerStats cleaner;
  RpcStats rpc;
  IoStats io;
  LogStats log;
  BTreeStats btree;
  TaskTrackerStats tt;
  ResyncStats resync;
  LoadStats load;
  FileServerAddStats fsadd;
  DBStats db;
  DBReplStats dbrepl;
};

static_assert(sizeof(Stats) == 2080);

// Never null: a record private to the process, unless a server points it at a segment before it
// starts any thread that counts.
extern Stats* serverStats;

}  // namespace tovi::fs
