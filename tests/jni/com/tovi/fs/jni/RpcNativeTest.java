package com.tovi.fs.jni;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;

import com.tovi.test.Cluster;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.BlockingQueue;
import org.junit.BeforeClass;
import org.junit.Test;

public class RpcNativeTest {
  private static final int PROGRAM = 5555;
  private static final int LOOPBACK = 0x7f000001;
  // What the server does with each procedure's request.
  private static final int ECHO_REVERSED = 1;
  private static final int REPLY_EMPTY = 2;
  private static final int REJECT = 3;

  private static int port;
  private static String cluster;
  private static final BlockingQueue<RpcNative.CallContext> served = new LinkedBlockingQueue<>();

  @BeforeClass
  public static void startServer() throws Exception {
    cluster = Cluster.current().name;
    port = RpcNative.initAndExport(0, null, new int[] {PROGRAM});
    assertTrue("port " + port, port > 0);
    assertEquals(port, RpcNative.init(port, null));
    for (int i = 0; i < 2; i++) {
      Thread server = new Thread(RpcNativeTest::serve);
      // It waits for calls for ever, which must not keep the JVM from exiting.
      server.setDaemon(true);
      server.start();
    }
  }

  private static void serve() {
    for (;;) {
      RpcNative.CallContext call = new RpcNative.CallContext();
      byte[] request = RpcNative.waitForRequest(call);
      served.add(call);
      switch (call.procedureId) {
        case ECHO_REVERSED:
          byte[] reply = new byte[request.length];
          for (int i = 0; i < request.length; i++) {
            reply[i] = request[request.length - 1 - i];
          }
          RpcNative.sendReply(call.binding, call.context, reply);
          break;
        case REPLY_EMPTY:
          RpcNative.sendReply(call.binding, call.context, new byte[0]);
          break;
        default:
          RpcNative.rejectCall(call.binding, call.context);
      }
    }
  }

  private static long binding() {
    long binding = RpcNative.createBindingFor(LOOPBACK, port, cluster, 1);
    assertNotEquals(0, binding);
    return binding;
  }

  @Test
  public void aCallCarriesItsBodyBothWays() throws Exception {
    served.clear();
    long binding = binding();
    byte[] big = new byte[100_000];
    for (int i = 0; i < big.length; i++) {
      big[i] = (byte) i;
    }
    for (byte[] request : new byte[][] {{1, 2, 3}, big}) {
      byte[] reply = RpcNative.sendRequest(binding, PROGRAM, ECHO_REVERSED, request);
      byte[] expected = new byte[request.length];
      for (int i = 0; i < request.length; i++) {
        expected[i] = request[request.length - 1 - i];
      }
      assertArrayEquals(expected, reply);
      RpcNative.CallContext call = served.take();
      assertEquals(PROGRAM, call.programId);
      assertEquals(ECHO_REVERSED, call.procedureId);
      assertTrue(call.allowsImpersonation);
      assertEquals(false, call.isCrossClusterCall);
      // A plain call carries no ticket, so no credentials.
      assertNull(call.credsArray);
    }
  }

  @Test
  public void anEmptyReplyAndARejectionGiveNull() throws Exception {
    long binding = binding();
    assertNull(RpcNative.sendRequest(binding, PROGRAM, REPLY_EMPTY, new byte[] {1}));
    assertNull(RpcNative.sendRequest(binding, PROGRAM, REJECT, new byte[] {1}));
    served.clear();
  }

  @Test
  public void bindingsNeedAnAddressAndAClusterName() {
    assertEquals(0, RpcNative.createBindingForIps(new int[0], port, cluster, 1));
    assertEquals(0, RpcNative.createBindingForIps(null, port, cluster, 1));
    assertEquals(0, RpcNative.createBindingFor(LOOPBACK, port, null, 1));
    long binding = RpcNative.createBindingForIpsWithSrcPort(new int[] {LOOPBACK}, port, 0,
        cluster, 1);
    assertEquals((long) LOOPBACK << 32 | port, RpcNative.getIpPortFromBinding(binding));
  }

  @Test
  public void nullHandlesAndArraysAreRefused() {
    assertNull(RpcNative.sendRequest(0, PROGRAM, ECHO_REVERSED, new byte[] {1}));
    assertNull(RpcNative.sendRequest(binding(), PROGRAM, ECHO_REVERSED, null));
    RpcNative.sendReply(0, 0, new byte[] {1});
    RpcNative.rejectCall(0, 0);
    RpcNative.doNotTimeout(0);
    assertEquals(0, RpcNative.getIpPortFromBinding(0));
  }

  @Test
  public void aContextWithoutTheFieldsIsRefusedAndTheNextOneServes() {
    // The servers' first call may have fixed the class already.
    try {
      assertNull(RpcNative.waitForRequest(new Object()));
    } catch (NoSuchFieldError expected) {
      // The first lookup failed, and says which field is missing.
    }
    assertNull(RpcNative.waitForRequest(null));
    assertArrayEquals(new byte[] {2, 1},
        RpcNative.sendRequest(binding(), PROGRAM, ECHO_REVERSED, new byte[] {1, 2}));
  }
}
