package com.tovi.fs.jni;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;

import com.tovi.test.Cluster;
import java.util.Arrays;
import org.junit.BeforeClass;
import org.junit.Test;

public class LocationTest {
  private static final long KIB = 1024;
  private static ToviClient natives;
  private static long client;
  private static int cid;

  @BeforeClass
  public static void openClient() throws Exception {
    natives = new ToviClient();
    client = Cluster.openClient(natives);
    Cluster.control("make-file", "path=/big", "mode=0666", "chunk-size=" + 128 * KIB);
    Cluster.control("write", "path=/big", "offset=" + (300 * KIB - 1), "data=x");
    cid = Integer.parseInt(
        Cluster.value(Cluster.control("stat", "path=/big"), "fid").split("\\.")[0]);
  }

  /** Offset and length of each piece. */
  private static long[][] pieces(long start, long len, boolean usePrimaryFid) {
    JNIBlockLocation[] blocks = natives.getBlockInfo(client, "/big", start, len, usePrimaryFid,
        true, new ErrorValue());
    assertNotNull(blocks);
    long[][] pieces = new long[blocks.length][];
    for (int i = 0; i < blocks.length; i++) {
      pieces[i] = new long[] {blocks[i].offset, blocks[i].length};
      assertTrue(blocks[i].hosts.length > 0);
      assertEquals(blocks[i].hosts[0] + ":", blocks[i].names[0].substring(0,
          blocks[i].hosts[0].length() + 1));
    }
    return pieces;
  }

  @Test
  public void eachChunkOfARangeIsOnePiece() {
    Object[][] cases = {
        // start, length, use the primary FID, pieces
        {0L, 300 * KIB, false,
            new long[][] {{0, 128 * KIB}, {128 * KIB, 128 * KIB}, {256 * KIB, 44 * KIB}}},
        {0L, 300 * KIB, true, new long[][] {{0, 64 * KIB}, {64 * KIB, 64 * KIB},
            {128 * KIB, 128 * KIB}, {256 * KIB, 44 * KIB}}},
        {100 * KIB, 100 * KIB, false, new long[][] {{100 * KIB, 28 * KIB}, {128 * KIB, 72 * KIB}}},
    };
    for (Object[] c : cases) {
      assertEquals(Arrays.deepToString((long[][]) c[3]),
          Arrays.deepToString(pieces((Long) c[0], (Long) c[1], (Boolean) c[2])));
    }
    // Past the end of the file there is nothing to locate, which is no error either.
    ErrorValue error = new ErrorValue();
    assertNull(natives.getBlockInfo(client, "/big", 400 * KIB, 10, false, false, error));
    assertEquals(0, error.error);
  }

  @Test
  public void aChunkNotWrittenStandsOnThePrimarysServers() {
    JNIBlockLocation[] blocks = natives.getBlockInfo(client, "/big", 0, 300 * KIB, false, true,
        new ErrorValue());
    // Nothing was written between 64 KiB and 256 KiB; the last chunk holds the one byte.
    String primaryMaster = natives.getServerForCid(client, cid, new ErrorValue());
    for (JNIBlockLocation hole : new JNIBlockLocation[] {blocks[0], blocks[1]}) {
      assertEquals(0, hole.cid);
      assertEquals(0, hole.diskBlocks);
      assertEquals(primaryMaster, hole.master);
    }
    assertTrue(blocks[2].cid != 0);
  }

  @Test
  public void badRangesAndPathsAreRefused() {
    for (long[] range : new long[][] {{-1, 10}, {0, -10}}) {
      ErrorValue error = new ErrorValue();
      assertNull(natives.getBlockInfo(client, "/big", range[0], range[1], false, false, error));
      assertEquals(22, error.error);
    }
    ErrorValue error = new ErrorValue();
    assertNull(natives.getBlockInfo(client, "/none", 0, 10, false, false, error));
    assertEquals(2, error.error);
  }

  @Test
  public void aContainersServers() {
    long[] servers = ToviClient.getFidServers(client, cid);
    assertNotNull(servers);
    assertTrue(servers.length > 0);
    String master = natives.getServerForCid(client, cid, new ErrorValue());
    assertTrue(master, master.matches(".+:\\d+"));
    assertEquals(servers[0] & 0xffff, Long.parseLong(master.substring(master.indexOf(':') + 1)));
    byte[] info = natives.getContainerInfo(client, new int[] {cid}, new ErrorValue(), null);
    assertTrue(info.length > 0);
    assertNull(ToviClient.getFidServers(0, cid));
  }
}
