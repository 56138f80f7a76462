package com.tovi.security;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertThrows;
import static org.junit.Assert.assertTrue;

import com.tovi.fs.jni.RpcNative;
import com.tovi.test.Wire;
import java.security.MessageDigest;
import java.util.Arrays;
import org.junit.BeforeClass;
import org.junit.Test;
import org.junit.function.ThrowingRunnable;

public class JNISecurityTest {
  private static final int SERVER_KEY = 1;
  private static final int TOVFS_UTIL_KEY = 2;
  private static final int EINVAL = 22;
  private static final long NEVER = 4_000_000_000L;
  private static final byte[] KEY = new byte[32];
  private static boolean parsedBeforeStart;

  @BeforeClass
  public static void start() {
    parsedBeforeStart = JNISecurity.IsParsingDone();
    assertTrue(RpcNative.init(0, null) > 0);
    JNISecurity.GenerateRandomBlock(KEY);
  }

  private static void assertIllegal(String text, ThrowingRunnable call) {
    IllegalArgumentException e = assertThrows(IllegalArgumentException.class, call);
    assertEquals(text, e.getMessage());
  }

  private static byte[] mint(int uid, boolean external) {
    JNISecurity.MutableErr err = new JNISecurity.MutableErr();
    byte[] ticketAndKey = JNISecurity.GenerateTicketAndKeyInternal(SERVER_KEY, "user" + uid, uid,
        new int[] {uid, 7}, NEVER, 3600, external, err);
    assertNotNull("error " + err.value, ticketAndKey);
    return ticketAndKey;
  }

  /** The uid in the ticket of `ticketAndKey`, as a server opens it, or minus the error. */
  private static long openedUid(byte[] ticketAndKey) {
    JNISecurity.MutableErr err = new JNISecurity.MutableErr();
    byte[] ticket = JNISecurity.DecryptTicketInternal(Wire.bytesField(ticketAndKey, 1), err);
    if (ticket == null) {
      return -err.value;
    }
    return Wire.varintField(Wire.bytesField(ticket, 1), 1);
  }

  @Test
  public void ticketsAreMintedRenewedDecryptedAndBlacklisted() throws Exception {
    assertEquals(0, JNISecurity.SetKeyInternal(SERVER_KEY, KEY));
    byte[] ticketAndKey = mint(1234, true);
    assertEquals(1234, openedUid(ticketAndKey));

    JNISecurity.MutableErr err = new JNISecurity.MutableErr();
    byte[] renewed = JNISecurity.RenewTicketAndKeyInternal(SERVER_KEY, ticketAndKey, NEVER - 1,
        err);
    assertNotNull("error " + err.value, renewed);
    // The renewal span caps the expiry asked for.
    assertEquals(Wire.varintField(ticketAndKey, 5), Wire.varintField(renewed, 5));
    assertEquals(Wire.varintField(renewed, 5) + 3600, Wire.varintField(renewed, 4));
    assertEquals(1234, openedUid(renewed));

    // A ticket made before its user was blacklisted is refused, once the list has reached the
    // RPC thread.
    JNISecurity.BlacklistAndCloseConnections(new int[] {1234},
        new long[] {System.currentTimeMillis() + 60_000}, false);
    long deadline = System.currentTimeMillis() + 10_000;
    while (openedUid(ticketAndKey) > 0 && System.currentTimeMillis() < deadline) {
      Thread.sleep(10);
    }
    assertEquals(-128, openedUid(ticketAndKey));
    assertEquals(4321, openedUid(mint(4321, true)));
    JNISecurity.RemoveFromBlacklist(new int[] {1234});
    deadline = System.currentTimeMillis() + 10_000;
    while (openedUid(ticketAndKey) < 0 && System.currentTimeMillis() < deadline) {
      Thread.sleep(10);
    }
    assertEquals(1234, openedUid(ticketAndKey));

    // Minted with a raw key, the ticket opens with that key once it is installed.
    byte[] utilKey = new byte[32];
    JNISecurity.GenerateRandomBlock(utilKey);
    byte[] util = JNISecurity.GenerateTicketAndKeyUsingServerKeyInternal(TOVFS_UTIL_KEY, utilKey,
        null, 55, new int[] {55}, NEVER, 0, false, err);
    assertNotNull(util);
    assertEquals(0, JNISecurity.SetKeyInternal(TOVFS_UTIL_KEY, utilKey));
    assertEquals(55, openedUid(util));
    assertArrayEquals(utilKey, JNISecurity.GetKeyInternal(TOVFS_UTIL_KEY, err));

    // And a ticket installed for a cluster comes back whole.
    assertEquals(0, JNISecurity.SetTicketAndKeyInternal(SERVER_KEY, "elsewhere", ticketAndKey));
    assertArrayEquals(ticketAndKey,
        JNISecurity.GetTicketAndKeyForClusterInternal(SERVER_KEY, "elsewhere", err));
  }

  @Test
  public void badTicketArgumentsFailWithTheirCode() {
    Object[][] cases = {
        // what, the code it leaves
        {(Runnable) () -> JNISecurity.GetKeyInternal(4, holder()), EINVAL},
        {(Runnable) () -> JNISecurity.GetKeyInternal(3, holder()), 2},
        {(Runnable) () -> JNISecurity.DecryptTicketInternal(new byte[] {1, 2}, holder()), EINVAL},
        {(Runnable) () -> JNISecurity.DecryptTicketInternal(null, holder()), EINVAL},
        {(Runnable) () -> JNISecurity.RenewTicketAndKeyInternal(SERVER_KEY, new byte[] {(byte) 0xff},
            NEVER, holder()), 74},
        {(Runnable) () -> JNISecurity.GenerateTicketAndKeyInternal(SERVER_KEY, null, 1,
            new int[] {1}, 0, 0, false, holder()), EINVAL},
        {(Runnable) () -> JNISecurity.GenerateTicketAndKeyInternal(9, null, 1, new int[] {1},
            NEVER, 0, false, holder()), EINVAL},
        {(Runnable) () -> JNISecurity.GenerateTicketAndKeyUsingServerKeyInternal(SERVER_KEY,
            new byte[16], null, 1, new int[] {1}, NEVER, 0, false, holder()), EINVAL},
        {(Runnable) () -> JNISecurity.DecodeDataFromKeyFile(new byte[] {'!', '!'}, holder()),
            EINVAL},
    };
    for (int i = 0; i < cases.length; i++) {
      last = new JNISecurity.MutableErr();
      ((Runnable) cases[i][0]).run();
      assertEquals("case " + i, (int) (Integer) cases[i][1], last.value);
    }
    assertEquals(74, JNISecurity.SetTicketAndKeyInternal(SERVER_KEY, "c", new byte[] {(byte) 0xff}));
    assertEquals(EINVAL, JNISecurity.SetTicketAndKeyInternal(SERVER_KEY, null, new byte[0]));
    // A holder without SetValue still gets a null answer, and the process goes on.
    assertNull(JNISecurity.GetKeyInternal(4, null));
  }

  private static JNISecurity.MutableErr last;

  private static JNISecurity.MutableErr holder() {
    return last;
  }

  @Test
  public void keyFileEntriesEncodeAndDecode() {
    JNISecurity.MutableErr err = new JNISecurity.MutableErr();
    byte[] message = "a message of some length".getBytes();
    byte[] entry = JNISecurity.EncodeDataForWritingToKeyFile(message, err);
    assertNotNull(entry);
    assertArrayEquals(message, JNISecurity.DecodeDataFromKeyFile(entry, err));
    assertEquals(0, err.value);
  }

  @Test
  public void aKeyFileInstallsItsKeyUnderAKeyTypeOnly() throws Exception {
    byte[] key = new byte[32];
    JNISecurity.GenerateRandomBlock(key);
    byte[] message = new byte[34];
    message[0] = 0x0a;  // the key's field, 32 bytes long
    message[1] = 32;
    System.arraycopy(key, 0, message, 2, 32);
    JNISecurity.MutableErr err = new JNISecurity.MutableErr();
    byte[] entry = JNISecurity.EncodeDataForWritingToKeyFile(message, err);
    java.nio.file.Path file = java.nio.file.Files.createTempFile("key", ".txt");
    file.toFile().deleteOnExit();
    java.nio.file.Files.write(file, (new String(entry) + "\n").getBytes());

    final int dudaKey = 0;
    assertEquals(0, JNISecurity.SetKeyFileInternal(9, file.toString()));
    assertNull(JNISecurity.GetKeyInternal(dudaKey, err));
    assertEquals(2, JNISecurity.SetKeyFileInternal(9, file + ".missing"));
    assertEquals(0, JNISecurity.SetKeyFileInternal(dudaKey, file.toString()));
    assertArrayEquals(key, JNISecurity.GetKeyInternal(dudaKey, err));
  }

  @Test
  public void encryptionWithARawKey() throws Exception {
    JNISecurity.MutableErr err = new JNISecurity.MutableErr();
    byte[] data = new byte[100];
    Arrays.fill(data, (byte) 3);
    byte[] blob = JNISecurity.Encrypt(KEY, data, err);
    assertEquals(132, blob.length);
    assertArrayEquals(data, JNISecurity.Decrypt(KEY, blob, err));
    assertEquals(0, JNISecurity.Encrypt(KEY, new byte[0], err).length);
    assertEquals(0, err.value);

    byte[] otherKey = KEY.clone();
    otherKey[0] ^= 1;
    Object[][] refused = {
        {otherKey, blob},
        {KEY, Arrays.copyOf(blob, 20)},
        {Arrays.copyOf(KEY, 16), blob},
        {null, blob},
        {KEY, null},
    };
    for (Object[] c : refused) {
      err.value = 0;
      assertNull(JNISecurity.Decrypt((byte[]) c[0], (byte[]) c[1], err));
      assertEquals(EINVAL, err.value);
    }
    err.value = 0;
    assertNull(JNISecurity.Encrypt(Arrays.copyOf(KEY, 16), data, err));
    assertEquals(EINVAL, err.value);

    byte[] empty = MessageDigest.getInstance("SHA-256").digest(new byte[0]);
    assertArrayEquals(empty, JNISecurity.GetHash(0, new byte[0]));
    assertArrayEquals(MessageDigest.getInstance("SHA-256").digest(data),
        JNISecurity.GetHash(7, data));
    assertFalse(JNISecurity.GenerateRandomNumber() == JNISecurity.GenerateRandomNumber());
  }

  @Test
  public void clusterOptionsAnswerOnceRead() {
    if (!parsedBeforeStart && !JNISecurity.IsParsingDone()) {
      assertIllegal("JNISecurity_GetDudaHttpsPort: called before Parsing Done",
          () -> JNISecurity.GetDudaHttpsPort("any"));
    }
    JNISecurity.SetParsingDone();
    assertTrue(JNISecurity.IsParsingDone());
    assertEquals(7443, JNISecurity.GetDudaHttpsPort("no-such-cluster"));
    assertEquals(0, JNISecurity.SetClusterOption("optioned", "secure", "true"));
    assertTrue(JNISecurity.IsSecurityEnabled("optioned"));
    assertEquals("true", JNISecurity.GetClusterOption("optioned", "secure"));
    assertNull(JNISecurity.GetClusterOption("optioned", "no-such-option"));
    assertIllegal("JNISecurity_GetClusterOption: NULL cluster name argument",
        () -> JNISecurity.GetClusterOption("optioned", null));
    assertIllegal("JNISecurity_IsSecurityEnabled: NULL cluster name argument",
        () -> JNISecurity.IsSecurityEnabled(null));
    assertIllegal("JNISecurity_SetClusterOption: NULL cluster name argument",
        () -> JNISecurity.SetClusterOption(null, "secure", "true"));
  }

  @Test
  public void argumentChecksOfTheBlacklistAndTheServerKey() {
    String prefix = "JNISecurity_BlacklistAndCloseConnections: ";
    assertIllegal(prefix + "No user ids to be blacklisted.",
        () -> JNISecurity.RemoveFromBlacklist(new int[0]));
    assertIllegal(prefix + "No user ids to be blacklisted.",
        () -> JNISecurity.BlacklistAndCloseConnections(null, new long[] {1}, false));
    assertIllegal(prefix + "No blacklisting times specified.",
        () -> JNISecurity.BlacklistAndCloseConnections(new int[] {1}, new long[0], false));
    assertIllegal(prefix + "Number of user ids does not equal number of blacklist times passed",
        () -> JNISecurity.BlacklistAndCloseConnections(new int[] {1, 2, 3}, new long[] {1, 2},
            false));
    assertIllegal("JNISecurity_PopulateServerKeyAndTicket: NULL cluster name argument",
        () -> JNISecurity.PopulateServerKeyAndTicket(new long[] {1}, null));
    assertIllegal("JNISecurity_PopulateServerKeyAndTicket: No Bindings passed in argument",
        () -> JNISecurity.PopulateServerKeyAndTicket(new long[0], "c"));
  }

  @Test
  public void theUserTicketFileIsWhereTheEnvironmentSays() {
    String location = System.getenv("TOVI_TICKETFILE_LOCATION");
    String expected = location != null ? location
        : "/tmp/toviticket_" + new com.sun.security.auth.module.UnixSystem().getUid();
    assertEquals(expected, JNISecurity.GetUserTicketAndKeyFileLocation());
  }
}
