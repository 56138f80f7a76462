package com.tovi.test;

import com.tovi.fs.jni.RpcNative;
import com.tovi.security.JNISecurity;
import java.util.HexFormat;

/**
 * A Java server on the natives, for a test in another JVM: it serves program `PROGRAM` of a
 * secure cluster, opening tickets with the key it is given, and answers each call with the
 * caller's credentials as it received them. It prints its port, then serves until stopped.
 *
 *   EchoServer CLUSTER SERVER_KEY_HEX
 */
public final class EchoServer {
  public static final int PROGRAM = 5700;
  public static final int SERVER_KEY = 1;

  public static void main(String[] args) {
    JNISecurity.SetClusterOption(args[0], "secure", "true");
    JNISecurity.SetParsingDone();
    JNISecurity.SetKeyInternal(SERVER_KEY, HexFormat.of().parseHex(args[1]));
    int port = RpcNative.initAndExport(0, args[0], new int[] {PROGRAM});
    System.out.println(port);
    System.out.flush();
    for (;;) {
      RpcNative.CallContext call = new RpcNative.CallContext();
      RpcNative.waitForRequest(call);
      byte[] creds = call.credsArray != null ? call.credsArray : new byte[] {0};
      RpcNative.sendReply(call.binding, call.context, creds);
    }
  }
}
