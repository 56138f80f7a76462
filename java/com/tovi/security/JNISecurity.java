package com.tovi.security;

/**
 * The security layer of the process: cluster options, tickets and keys, encryption, and the
 * blacklist. Natives that return an array give null on failure, with the code in their holder.
 * They may be called from any thread.
 */
public class JNISecurity {
  static {
    System.loadLibrary("tovi");
  }

  /** Receives the error code of a native that returns an array. */
  public static class MutableErr {
    public int value;

    public void SetValue(int value) {
      this.value = value;
    }
  }

  public static native int Initialize();

  public static native void RemoveFromBlacklist(int[] uids);

  public static native void BlacklistAndCloseConnections(int[] uids, long[] blacklistTimes,
      boolean reinitBlacklist);

  public static native int PopulateServerKeyAndTicket(long[] bindings, String clusterName);

  public static native void SetParsingDone();

  public static native boolean IsParsingDone();

  public static native String GetClusterOption(String clusterName, String key);

  public static native int SetClusterOption(String clusterName, String key, String value);

  public static native String GetDudaPrincipal(String clusterName);

  public static native int GetDudaHttpsPort(String clusterName);

  public static native boolean IsReplayDetectionDisabled(String clusterName);

  public static native boolean IsKerberosEnabled(String clusterName);

  public static native String GetUserTicketAndKeyFileLocation();

  public static native int SetTicketAndKeyInternal(int keytype, String clusterName,
      byte[] ticketAndKey);

  public static native int SetTicketAndKeyFileInternal(String ticketFile);

  public static native int SetKeyInternal(int keyType, byte[] key);

  public static native int SetKeyFileInternal(int keyType, String keyFile);

  public static native void GenerateRandomBlock(byte[] block);

  public static native long GenerateRandomNumber();

  public static native boolean IsSecurityEnabled(String clusterName);

  public static native byte[] GetTicketAndKeyForClusterInternal(int keytype, String clusterName,
      MutableErr err);

  public static native byte[] DecodeDataFromKeyFile(byte[] data, MutableErr err);

  public static native byte[] EncodeDataForWritingToKeyFile(byte[] data, MutableErr err);

  public static native byte[] DecryptTicketInternal(byte[] encryptedTicket, MutableErr err);

  public static native byte[] RenewTicketAndKeyInternal(int keyType, byte[] ticketAndKey,
      long expiryTime, MutableErr err);

  public static native byte[] GenerateTicketAndKeyUsingServerKeyInternal(int keytype, byte[] key,
      String userName, int uid, int[] gids, long expiryTime, long maxRenewableTimeSec,
      boolean isExternal, MutableErr err);

  public static native byte[] GenerateTicketAndKeyInternal(int keytype, String userName, int uid,
      int[] gids, long expiryTime, long maxRenewableTimeSec, boolean isExternal, MutableErr err);

  public static native byte[] GetKeyInternal(int keytype, MutableErr err);

  public static native byte[] Decrypt(byte[] key, byte[] data, MutableErr err);

  public static native byte[] Encrypt(byte[] key, byte[] data, MutableErr err);

  public static native byte[] GetHash(int hashType, byte[] data);
}
