package com.tovi.fs.jni;

/**
 * The RPC runtime as a transport for Java servers and tools. Messages are serialised bytes.
 *
 * <p>Any number of threads may call the natives at once; each blocks until its work is done. The
 * threads in {@link #waitForRequest} share the incoming calls, each call going to one of them.
 */
public class RpcNative {
  static {
    System.loadLibrary("tovi");
  }

  /** What waitForRequest fills in for one incoming call. */
  public static class CallContext {
    public long binding;
    public long context;
    public long peerIpPort;
    public int programId;
    public int procedureId;
    public boolean allowsImpersonation;
    public boolean isCrossClusterCall;
    public byte[] credsArray;
  }

  public static native void doNotTimeout(long binding);

  public static native void setAllowImpersonation(long binding);

  public static native void registerProgramId(int programId);

  public static native void sendReply(long binding, long context, byte[] reply);

  public static native void rejectCall(long binding, long context);

  public static native byte[] sendRequest(long binding, int programId, int procedureId,
      byte[] request);

  public static native int init(int port, String clusterName);

  public static native int initAndExport(int port, String clusterName, int[] programIds);

  public static native long createBindingForIpsWithSrcPort(int[] ipaddrs, int port, int srcPort,
      String clusterName, int keyType);

  public static native long createBindingForIps(int[] ipaddrs, int port, String clusterName,
      int keyType);

  public static native long createBindingFor(int ipaddr, int port, String clusterName,
      int keyType);

  public static native long getIpPortFromBinding(long binding);

  public static native byte[] waitForRequest(Object context);
}
