package com.tovi.fs.jni;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;

import com.tovi.test.Cluster;
import org.junit.BeforeClass;
import org.junit.Test;

public class NamespaceTest {
  private static ToviClient natives;
  private static long client;

  @BeforeClass
  public static void openClient() throws Exception {
    natives = new ToviClient();
    client = Cluster.openClient(natives);
    Cluster.control("make-symlink", "path=/away", "target=/tovi/elsewhere/base");
  }

  private static long create(String path, boolean append, boolean overwrite, boolean parents,
      ErrorValue error) {
    return natives.create(client, path, 0, 0644, true, append, overwrite, (short) 1, 0, parents,
        error, null);
  }

  private static void writeAndClose(long file, String text) {
    Page page = new Page();
    page.allocateByteBuf(Page.SIZE, false, false);
    page.bbuf.put(text.getBytes());
    page.validLen = text.length();
    assertEquals(0, ToviClient.writeRPC(client, file, new Page[] {page}, 0, false, null));
    assertEquals(0, ToviClient.closeFile(client, file));
    page.releaseMemory(page.bbuf, false, false);
  }

  @Test
  public void createMakesTheFileAndItsDirectories() throws Exception {
    ErrorValue error = new ErrorValue();
    long file = create("/made/on/the/way", false, false, true, error);
    assertNotEquals(0, file);
    assertEquals(0, error.error);
    writeAndClose(file, "twelve bytes");
    assertEquals(12, Cluster.size("/made/on/the/way"));

    error = new ErrorValue();
    assertEquals(0, create("/not/there/f", false, false, false, error));
    assertEquals(2, error.error);
    assertFalse(Cluster.exists("/not"));
  }

  @Test
  public void createOfAnExistingEntry() throws Exception {
    Cluster.control("make-dir", "path=/adir");
    Object[][] cases = {
        // append, overwrite, handle given, size after
        {false, false, false, 4L},
        {true, false, true, 4L},
        {true, true, true, 0L},
        {false, true, true, 0L},
    };
    for (Object[] c : cases) {
      Cluster.control("make-file", "path=/exists", "mode=0666", "data=four");
      ErrorValue error = new ErrorValue();
      long file = create("/exists", (Boolean) c[0], (Boolean) c[1], false, error);
      String name = "append " + c[0] + ", overwrite " + c[1];
      assertEquals(name, 17, error.error);
      assertEquals(name, c[2], file != 0);
      if (file != 0) {
        assertEquals(0, ToviClient.closeFile(client, file));
      }
      assertEquals(name, (long) (Long) c[3], Cluster.size("/exists"));
      Cluster.control("remove", "path=/exists");
    }
    ErrorValue error = new ErrorValue();
    assertEquals(0, create("/adir", true, true, false, error));
    assertEquals(17, error.error);
  }

  @Test
  public void aTruncationThatFailsFailsTheCreate() throws Exception {
    Cluster.control("make-file", "path=/keep", "mode=0666", "data=four");
    Cluster.control("fault", "proc=28.125", "do=fail", "value=5");
    ErrorValue error = new ErrorValue();
    assertEquals(0, create("/keep", false, true, false, error));
    Cluster.control("clear-faults");
    assertEquals(5, error.error);
    assertEquals(4, Cluster.size("/keep"));
  }

  @Test
  public void pathsThatNameNoEntryAreRefused() throws Exception {
    for (String path : new String[] {"", "noslash", "/trailing/", "/dir/.", "/dir/.."}) {
      ErrorValue error = new ErrorValue();
      assertEquals(path, 0, create(path, false, false, true, error));
      assertEquals(path, 22, error.error);
      error = new ErrorValue();
      assertEquals(path, 22, natives.mkdirs(client, path, 0, 0755, true, 0, error, false, true,
          null));
      assertEquals(path, 22, error.error);
    }
    assertFalse(Cluster.exists("/trailing"));
    assertEquals(0, create(null, false, false, true, null));
    assertEquals(0, natives.create(0, "/x", 0, 0644, true, false, false, (short) 1, 0, true,
        null, null));
  }

  @Test
  public void mkdirsMakesOrFindsADirectoryButNotOverAFile() throws Exception {
    ErrorValue error = new ErrorValue();
    assertEquals(0, natives.mkdirs(client, "/m/n/o", 0, 0755, true, 0, error, true, true, null));
    assertTrue(Cluster.exists("/m/n/o"));
    String fid = error.fid;
    assertEquals(fid, Cluster.value(Cluster.control("stat", "path=/m/n/o"), "fid"));

    error = new ErrorValue();
    assertEquals(0, natives.mkdirs(client, "/m/n/o", 0, 0755, true, 0, error, true, true, null));
    assertEquals(fid, error.fid);
    assertEquals(0, error.error);

    Cluster.control("make-file", "path=/m/file", "data=x");
    error = new ErrorValue();
    assertEquals(17, natives.mkdirs(client, "/m/file", 0, 0755, true, 0, error, false, true,
        null));
    assertEquals(17, error.error);
    assertEquals(20, natives.mkdirs(client, "/m/file/below", 0, 0755, true, 0, error, false,
        true, null));
    assertEquals(2, natives.mkdirs(client, "/p/q", 0, 0755, true, 0, error, false, false, null));
  }

  @Test
  public void symlinksAreMadeAndFollowed() throws Exception {
    Cluster.control("make-file", "path=/target", "mode=0666", "data=via link");
    ErrorValue error = new ErrorValue();
    natives.createSymlink(client, "/target", "/links/one", true, 0, 0755, 0, error, null);
    assertEquals(0, error.error);
    InodeAttributes attrs = natives.open(client, "/links/one", 0, error, null);
    assertEquals(8, attrs.filesize);
    assertEquals(0, ToviClient.closeFile(client, attrs.filePtr));

    natives.createSymlink(client, "/target", "/links/one", true, 0, 0755, 0, error, null);
    assertEquals(17, Math.abs(error.error));

    // An empty target is the server's to judge: it is sent as it is.
    error = new ErrorValue();
    Cluster.control("forget-calls");
    natives.createSymlink(client, "", "/links/empty", true, 0, 0755, 0, error, null);
    assertEquals(0, error.error);
    byte[] sent = Cluster.bytes(Cluster.value(Cluster.calls("28.16").get(0), "body"));
    assertEquals(1, com.tovi.test.Wire.count(sent, 3));
    assertEquals(0, com.tovi.test.Wire.bytesField(sent, 3).length);
  }

  @Test
  public void pathsThatLeaveTheClusterGiveTheRestOfThePath() {
    ErrorValue error = new ErrorValue();
    assertEquals(0, create("/away/sub/f", false, false, true, error));
    assertEquals(136, error.error);
    assertEquals("/tovi/elsewhere/base/sub/f", error.trailpath);

    error = new ErrorValue();
    assertEquals(136, natives.mkdirs(client, "/away/sub/d", 0, 0755, true, 0, error, false, true,
        null));
    assertEquals("/tovi/elsewhere/base/sub/d", error.trailpath);

    error = new ErrorValue();
    natives.createSymlink(client, "/x", "/away/l", true, 0, 0755, 0, error, null);
    assertEquals(136, error.error);
    assertEquals("/tovi/elsewhere/base/l", error.trailpath);
    assertNull(natives.open(client, "/away", 0, new ErrorValue(), null));
  }
}
