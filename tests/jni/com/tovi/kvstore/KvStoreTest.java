package com.tovi.kvstore;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;

import com.tovi.fs.jni.ErrorValue;
import com.tovi.fs.jni.ToviClient;
import com.tovi.test.Cluster;
import com.tovi.test.HeldClock;
import com.tovi.test.Wire;
import org.junit.BeforeClass;
import org.junit.Test;

public class KvStoreTest {
  private static final int VAR_KEY = 3;
  private static ToviClient natives;
  private static long client;
  private static final KvStoreClient kv = new KvStoreClient();

  @BeforeClass
  public static void openClient() throws Exception {
    natives = new ToviClient();
    client = Cluster.openClient(natives);
    Cluster.control("make-kvstore", "path=/kvs", "key-type=" + VAR_KEY);
    for (String key : new String[] {"a", "b", "c"}) {
      Cluster.control("put-kv", "path=/kvs", "key=" + key, "value=v" + key);
    }
  }

  @Test
  public void storesAreMadeFoundTypedAndRemoved() throws Exception {
    assertEquals(0, kv.create(client, "/kv/made/store", 0755, VAR_KEY));
    assertTrue(Cluster.exists("/kv/made/store"));
    byte[] fid = kv.lookup(client, "/kv/made/store");
    assertNotNull(fid);
    assertEquals(VAR_KEY, kv.gettype(client, fid));
    assertEquals(0, kv.gettype(client, new byte[] {(byte) 0xff}));
    assertNull(kv.lookup(client, "/kv/none"));

    Cluster.control("make-file", "path=/kv/plain", "data=x");
    assertNotEquals(0, kv.remove(client, "/kv/plain"));
    assertTrue(Cluster.exists("/kv/plain"));
    assertEquals(0, kv.remove(client, "/kv/made/store"));
    assertFalse(Cluster.exists("/kv/made/store"));
    assertEquals(-1, kv.remove(client, null));
    assertEquals(22, kv.create(client, "nostore", 0755, VAR_KEY));
  }

  @Test
  public void bothRemovalsWalkAStalePathAgainOnce() throws Exception {
    for (boolean store : new boolean[] {true, false}) {
      // How many lookups of the entry find it stale.
      for (int stale = 1; stale <= 2; stale++) {
        String dir = "/stale/" + (store ? "store" : "file") + stale;
        String path = dir + "/entry";
        if (store) {
          Cluster.control("make-kvstore", "path=" + path, "key-type=" + VAR_KEY);
        } else {
          Cluster.control("make-file", "path=" + path, "data=x");
        }
        int err;
        // The directory's path stays cached however long the control commands take.
        try (HeldClock held = HeldClock.hold()) {
          // With the directory's path cached, the first walk is the entry's.
          assertNotNull(kv.lookup(client, dir));
          Cluster.control("forget-calls");
          Cluster.control("fault", "proc=28.21", "do=fail", "value=116");
          if (stale == 2) {
            Cluster.control("fault", "proc=28.21", "skip=1", "do=fail", "value=116");
          }
          err = store ? kv.remove(client, path)
                      : natives.remove(client, path, false, new ErrorValue(), null);
        }
        Cluster.control("clear-faults");
        String name = path + " stale " + stale + " times";
        assertEquals(name, stale == 1 ? 0 : 116, err);
        assertEquals(name, stale == 2, Cluster.exists(path));
        // Entry, directory, entry: the directory's cached path went with the entry's.
        assertEquals(name, 3, Cluster.calls("28.21").size());
      }
    }
  }

  @Test
  public void scansByPathAndById() throws Exception {
    ErrorValue error = new ErrorValue();
    byte[] all = natives.scanKV(client, "/kvs", null, new byte[0], 0, error);
    assertNotNull("error " + error.error, all);
    assertEquals(3, Wire.count(all, 1));
    byte[] fromB = natives.scanKV(client, "/kvs", Wire.varKey("b"), null, 0, error);
    assertEquals(2, Wire.count(fromB, 1));

    String fid = Cluster.value(Cluster.control("stat", "path=/kvs"), "fid");
    assertEquals(3, Wire.count(natives.scanKV(client, "/.tovi::fid::" + fid, null, null, 0,
        error), 1));
    // A stale answer to a scan by FID is asked once more, and twice is the error.
    Cluster.control("fault", "proc=28.35", "do=fail", "value=116");
    assertEquals(3, Wire.count(natives.scanKV(client, "/.tovi::fid::" + fid, null, null, 0,
        error), 1));
    Cluster.control("fault", "proc=28.35", "times=2", "do=fail", "value=116");
    error = new ErrorValue();
    assertNull(natives.scanKV(client, "/.tovi::fid::" + fid, null, null, 0, error));
    assertEquals(116, error.error);
    Cluster.control("clear-faults");
    error = new ErrorValue();

    byte[] fidMsg = kv.lookup(client, "/kvs");
    byte[] page = natives.scankvgivenfid(client, fidMsg, Wire.varKey("a"), null, error);
    assertNotNull("error " + error.error, page);
    assertEquals(3, Wire.count(page, 2));

    Object[][] refused = {
        {"", null, 22},
        {"/kvs", new byte[] {(byte) 0xff}, 22},
        {"/none", null, 2},
    };
    for (Object[] c : refused) {
      error = new ErrorValue();
      assertNull(natives.scanKV(client, (String) c[0], (byte[]) c[1], null, 0, error));
      assertEquals((String) c[0], (int) (Integer) c[2], error.error);
    }
    error = new ErrorValue();
    assertNull(natives.scankvgivenfid(client, new byte[0], Wire.varKey("a"), null, error));
    assertEquals(22, error.error);
  }

  @Test
  public void aClientOfOneFileServerNeedsItsAddress() {
    assertEquals(0, kv.OpenClientWithCid(null, 1, "localhost", 5660));
    assertEquals(0, kv.OpenClientWithCid(null, 1, null, 5660));
    kv.CloseClient(0);
    kv.setNoDelete(client, 1, true);
  }
}
