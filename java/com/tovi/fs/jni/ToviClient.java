package com.tovi.fs.jni;

/** The file system of one cluster, through the native library. */
public class ToviClient {
  static {
    System.loadLibrary("tovi");
  }

  /** Starts the library; 0, a start-up error, or 1 when the classes below are not all there. */
  public static native int init(int memPoolSize, String allTrace, boolean disableLocalIO,
      boolean aggregateWrites, int numWriterThreads, Object jniusername, int rpcTimeout,
      int dbPutThresholdMB, int dbPutThresholdSec, int dbPutBufSize, int slowOpsThreshold,
      int blQueueSizeMB, int blFlags);

  public static native void cleanup();

  /** Fills a ToviUserInfo with the identity that requests for it carry. */
  public static native int GetUserInfo(Object userInfo);

  public static native int initSpoofedUser(String spoofedUser, int spoofedUid,
      String spoofedGroup, int spoofedGid);

  public static native int getNumRAPages();

  public static native int getNumAvailRAPages();

  /** A client handle, or 0. `ips` are packed DUDA addresses. */
  public native long OpenClient(String cluster, long[] ips, String auth, boolean dontCache);

  public native void CloseClient(long clntPtr);
}
