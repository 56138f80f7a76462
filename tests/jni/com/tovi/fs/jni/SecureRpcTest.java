package com.tovi.fs.jni;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertThrows;
import static org.junit.Assert.assertTrue;

import com.tovi.security.JNISecurity;
import com.tovi.security.ToviSecurityException;
import com.tovi.test.EchoServer;
import com.tovi.test.Wire;
import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.util.HexFormat;
import java.util.List;
import org.junit.AfterClass;
import org.junit.BeforeClass;
import org.junit.Test;

/** Secure calls between two JVMs, each of which uses the RPC runtime through the natives. */
public class SecureRpcTest {
  private static final String CLUSTER = "javasecure";
  private static final int LOOPBACK = 0x7f000001;
  private static final long NEVER = 4_000_000_000L;
  private static Process server;
  private static int port;

  @BeforeClass
  public static void startServer() throws Exception {
    byte[] key = new byte[32];
    JNISecurity.GenerateRandomBlock(key);
    server = new ProcessBuilder(List.of(ProcessHandle.current().info().command().get(),
        "-Xcheck:jni", "-Djava.library.path=" + System.getProperty("java.library.path"),
        "-cp", System.getProperty("java.class.path"), EchoServer.class.getName(), CLUSTER,
        HexFormat.of().formatHex(key)))
        .redirectError(ProcessBuilder.Redirect.INHERIT).start();
    port = Integer.parseInt(
        new BufferedReader(new InputStreamReader(server.getInputStream())).readLine().trim());
    assertTrue(port > 0);

    // The caller holds a ticket of the cluster, minted with the server's key.
    JNISecurity.SetClusterOption(CLUSTER, "secure", "true");
    JNISecurity.SetClusterOption("noticket", "secure", "true");
    JNISecurity.SetParsingDone();
    assertEquals(0, JNISecurity.SetKeyInternal(EchoServer.SERVER_KEY, key));
    JNISecurity.MutableErr err = new JNISecurity.MutableErr();
    byte[] ticket = JNISecurity.GenerateTicketAndKeyInternal(EchoServer.SERVER_KEY, "caller",
        4242, new int[] {4242, 77}, NEVER, 0, false, err);
    assertNotNull("error " + err.value, ticket);
    assertEquals(0, JNISecurity.SetTicketAndKeyInternal(EchoServer.SERVER_KEY, CLUSTER, ticket));
    assertTrue(RpcNative.init(0, null) > 0);
  }

  @AfterClass
  public static void stopServer() throws Exception {
    server.destroy();
    server.waitFor();
  }

  @Test
  public void aSecureCallCarriesTheCallersCredentials() {
    long binding = RpcNative.createBindingFor(LOOPBACK, port, CLUSTER, EchoServer.SERVER_KEY);
    for (int i = 0; i < 3; i++) {
      byte[] creds = RpcNative.sendRequest(binding, EchoServer.PROGRAM, 1, new byte[] {1, 2, 3});
      assertNotNull(creds);
      assertEquals(4242, Wire.varintField(creds, 1));
      assertEquals(2, Wire.count(creds, 2));
    }
  }

  @Test
  public void withoutATicketTheCallIsRefusedWithTheSecurityException() {
    // A binding belongs to its address, so the peer of another cluster has one of its own. The
    // call is refused before anything is sent to it.
    int otherPort = port == 65535 ? port - 1 : port + 1;
    long binding =
        RpcNative.createBindingFor(LOOPBACK, otherPort, "noticket", EchoServer.SERVER_KEY);
    ToviSecurityException e = assertThrows(ToviSecurityException.class,
        () -> RpcNative.sendRequest(binding, EchoServer.PROGRAM, 1, new byte[] {1}));
    assertEquals("You do not have a ticket to communicate with 127.0.0.1:" + otherPort
        + ". Retry after obtaining a new ticket using tovilogin", e.getMessage());
  }
}
