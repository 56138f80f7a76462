package com.tovi.fs.jni;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;

import com.tovi.kvstore.KvStoreClient;
import com.tovi.security.JNISecurity;
import com.tovi.test.Cluster;
import java.nio.file.Files;
import java.nio.file.Path;
import org.junit.BeforeClass;
import org.junit.Test;

/** The natives that the other classes have no call for. */
public class RemainingNativesTest {
  private static ToviClient natives;
  private static long client;

  @BeforeClass
  public static void openClient() throws Exception {
    natives = new ToviClient();
    client = Cluster.openClient(natives);
  }

  @Test
  public void openingByTheParentsIdOrByTheFilesOwn() throws Exception {
    Cluster.control("make-file", "path=/byid/f", "mode=0666", "data=0123456789");
    String parent = Cluster.value(Cluster.control("stat", "path=/byid"), "fid");
    String fid = Cluster.value(Cluster.control("stat", "path=/byid/f"), "fid");
    ErrorValue error = new ErrorValue();
    InodeAttributes file = natives.openFid(client, parent, "f", null, error, null);
    assertNotNull("error " + error.error, file);
    assertEquals(fid, file.cid + "." + file.cinum + "." + file.uniq);
    assertEquals(10, file.filesize);
    // Only the hint that the data is no longer needed goes to the servers.
    int advised = Cluster.calls("28.126").size();
    assertEquals(0, ToviClient.adviseFile(client, file.filePtr, 1, 0, 0));
    assertEquals(advised, Cluster.calls("28.126").size());
    assertEquals(0, ToviClient.adviseFile(client, file.filePtr, 0, 0, 0));
    assertEquals(advised + 1, Cluster.calls("28.126").size());
    assertEquals(0, ToviClient.closeFile(client, file.filePtr));

    InodeAttributes told = natives.openFidWithParams(client, fid, null, 1 << 20, 4, error, null);
    assertEquals(1 << 20, told.chunksize);
    assertEquals(fid, told.cid + "." + told.cinum + "." + told.uniq);
    assertEquals(0, ToviClient.closeFile(client, told.filePtr));

    for (String bad : new String[] {"1.2", ""}) {
      error = new ErrorValue();
      assertNull(natives.openFid(client, bad, "f", null, error, null));
      assertEquals(22, error.error);
      error = new ErrorValue();
      assertNull(natives.openFidWithParams(client, bad, null, 0, 0, error, null));
      assertEquals(22, error.error);
    }
    error = new ErrorValue();
    assertNull(natives.openFid(client, parent, "missing", null, error, null));
    assertEquals(2, error.error);
  }

  @Test
  public void pagesDecompressNothing() {
    Page page = new Page();
    assertTrue(page.decompress() < 0);
    assertEquals(0, page.releaseMemory(null, false, false));
    ToviClient.cleanup();
  }

  @Test
  public void bindingFlagsAndJavaPrograms() {
    // The runtime runs already, so a later start only gives back the port that it is given.
    assertEquals(7, RpcNative.init(7, null));
    RpcNative.registerProgramId(5600);
    long binding = RpcNative.createBindingFor(0x7f000001, 1, "c", 1);
    assertNotEquals(0, binding);
    RpcNative.doNotTimeout(binding);
    RpcNative.setAllowImpersonation(binding);
    RpcNative.setAllowImpersonation(0);
  }

  @Test
  public void securityOptionsKeysAndFilesThatJavaSets() throws Exception {
    assertEquals(0, JNISecurity.Initialize());
    assertEquals(0, JNISecurity.SetClusterOption("opts", "secure", "false"));
    assertFalse(JNISecurity.IsReplayDetectionDisabled("opts"));
    assertFalse(JNISecurity.IsKerberosEnabled("opts"));
    assertNotEquals(null, JNISecurity.GetDudaPrincipal("opts"));

    // A key written as a key file entry is read back from the file.
    byte[] key = new byte[32];
    JNISecurity.GenerateRandomBlock(key);
    JNISecurity.MutableErr err = new JNISecurity.MutableErr();
    byte[] keyMessage = com.tovi.test.Wire.bytesMessage(1, key);
    byte[] entry = JNISecurity.EncodeDataForWritingToKeyFile(keyMessage, err);
    Path file = Files.createTempFile("key", ".file");
    Files.write(file, entry);
    assertEquals(0, JNISecurity.SetKeyFileInternal(2, file.toString()));
    assertEquals(java.util.Arrays.toString(key),
        java.util.Arrays.toString(JNISecurity.GetKeyInternal(2, err)));
    Files.delete(file);
    assertNotEquals(0, JNISecurity.SetKeyFileInternal(2, "/no/such/file"));
    assertNotEquals(0, JNISecurity.SetTicketAndKeyFileInternal("/no/such/file"));
    assertEquals(22, JNISecurity.PopulateServerKeyAndTicket(new long[] {0}, "c"));
  }

  @Test
  public void aKeyValueClientOfOneFileServer() throws Exception {
    String address = Cluster.control("address", "at=fs0");
    long ip = Long.parseLong(Cluster.value(address, "ip"));
    String dotted = (ip >> 24) + "." + (ip >> 16 & 255) + "." + (ip >> 8 & 255) + "." + (ip & 255);
    int rootCid = Integer.parseInt(
        Cluster.value(Cluster.control("stat", "path=/"), "fid").split("\\.")[0]);
    KvStoreClient kv = new KvStoreClient();
    long direct = kv.OpenClientWithCid(Cluster.current().name, rootCid, dotted,
        Integer.parseInt(Cluster.value(address, "port")));
    assertNotEquals(0, direct);
    assertEquals(0, kv.create(direct, "/direct/store", 0755, 3));
    assertTrue(Cluster.exists("/direct/store"));
    kv.CloseClient(direct);

    // The client of this host's file server, at its fixed port, which the test cluster does not
    // use: it is made, and closed, without a call.
    kv.CloseClient(kv.OpenClient(null));
    assertEquals(-1, natives.createSnapshot(client, null, 1, 1, "s", false, null, null));
  }
}
