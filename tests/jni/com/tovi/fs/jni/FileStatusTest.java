package com.tovi.fs.jni;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;

import com.tovi.test.Cluster;
import java.util.Arrays;
import java.util.Set;
import java.util.TreeSet;
import java.util.stream.Collectors;
import org.junit.BeforeClass;
import org.junit.Test;

public class FileStatusTest {
  private static ToviClient natives;
  private static long client;
  private static String clusterName;

  @BeforeClass
  public static void openClient() throws Exception {
    natives = new ToviClient();
    client = Cluster.openClient(natives);
    clusterName = Cluster.current().name;
    Cluster.control("make-file", "path=/st/file", "mode=0640", "data=0123456789");
    Cluster.control("make-dir", "path=/st/sub");
    Cluster.control("make-symlink", "path=/st/link", "target=/st/file");
    Cluster.control("make-file", "path=/st/%F0%9F%98%80", "data=x");
    Cluster.control("make-dir", "path=/empty");
    Cluster.control("make-symlink", "path=/away", "target=/tovi/elsewhere/base");
  }

  private static JNIFileStatus getattr(String path, ErrorValue error) {
    return natives.getattr(client, path, false, null, error, null);
  }

  @Test
  public void getattrDescribesAFileAndALinkItself() throws Exception {
    JNIFileStatus file = getattr("/st/file", new ErrorValue());
    assertEquals(10, file.length);
    assertFalse(file.isDirectory);
    assertEquals(0640, file.mode & 0777);
    assertEquals("root", file.owner);
    assertEquals("/st/file", file.path);
    assertNull(file.symlink);
    String fid = Cluster.value(Cluster.control("stat", "path=/st/file"), "fid");
    assertEquals(fid, file.cid + "." + file.cinum + "." + file.uniq);

    JNIFileStatus link = getattr("/st/link", new ErrorValue());
    assertEquals("/st/file", link.symlink);
    assertFalse(link.isDirectory);
    assertTrue(getattr("/st/sub", new ErrorValue()).isDirectory);
    com.tovi.test.Tables.make("/table", "f");
    JNIFileStatus table = getattr("/table", new ErrorValue());
    assertTrue(table.isTable);
    assertFalse(table.isDirectory);
    assertFalse(file.isTable);

    JNIFileStatus prefixed = natives.getattr(client, "/st/file", true, "given", null, null);
    assertEquals("/tovi/" + clusterName + "//st/file", prefixed.path);
    assertEquals("given", prefixed.authority);
    assertNull(natives.getattr(client, "/st/file", false, "", null, null).authority);
  }

  @Test
  public void getattrFailures() {
    Object[][] cases = {
        {"", 22, null},
        {"/st/missing", 2, null},
        {"/away/x", 136, "/tovi/elsewhere/base/x"},
    };
    for (Object[] c : cases) {
      ErrorValue error = new ErrorValue();
      assertNull(getattr((String) c[0], error));
      assertEquals((String) c[0], (int) (Integer) c[1], error.error);
      assertEquals(c[2], error.trailpath);
    }
    assertNull(getattr(null, null));
  }

  @Test
  public void readdirplusListsEveryEntryWithItsPath() throws Exception {
    for (String dir : new String[] {"/st", "/st/"}) {
      JNIFileStatus[] entries = natives.readdirplus(client, dir, false, false, false, null,
          new ErrorValue(), null);
      Set<String> paths = Arrays.stream(entries).map(e -> e.path).collect(
          Collectors.toCollection(TreeSet::new));
      assertEquals(Set.of("/st/file", "/st/sub", "/st/link", "/st/\uD83D\uDE00"), paths);
      JNIFileStatus link = Arrays.stream(entries).filter(e -> e.path.equals("/st/link"))
          .findFirst().get();
      assertEquals("/st/file", link.symlink);
    }
    assertEquals(0, natives.readdirplus(client, "/empty", false, false, false, null,
        new ErrorValue(), null).length);

    // By the directory's id, with no walk.
    String fid = Cluster.value(Cluster.control("stat", "path=/st"), "fid");
    assertEquals(4, natives.readdirplus(client, "/.tovi::fid::" + fid, false, false, false, null,
        new ErrorValue(), null).length);
  }

  @Test
  public void aVolumeLinkIsListedAsSuchOnlyWhenAsked() throws Exception {
    Cluster.control("make-volume", "volume=linked");
    Cluster.control("make-dir", "path=/vl");
    String link = Cluster.value(Cluster.control("make-volume-link", "path=/vl/to",
        "volume=linked", "type=1", "hidden=0"), "fid");

    JNIFileStatus plain = natives.readdirplus(client, "/vl", false, false, false, null,
        new ErrorValue(), null)[0];
    assertEquals("/vl/to", plain.path);
    assertTrue(plain.isDirectory);
    assertNull(plain.volumeName);
    assertEquals(0, plain.volumeCid);

    // Listed as a link: the volume's name, the link's own FID and its type, beside the FID of the
    // volume's root.
    JNIFileStatus asLink = natives.readdirplus(client, "/vl", true, false, false, null,
        new ErrorValue(), null)[0];
    assertFalse(asLink.isDirectory);
    assertEquals("linked", asLink.volumeName);
    assertEquals(link, asLink.volumeCid + "." + asLink.volumeCinum + "." + asLink.volumeUniq);
    assertEquals(1, asLink.volumeLinkType);
    assertEquals(plain.cid + "." + plain.cinum + "." + plain.uniq,
        asLink.cid + "." + asLink.cinum + "." + asLink.uniq);
    assertFalse(link.equals(asLink.cid + "." + asLink.cinum + "." + asLink.uniq));
  }

  @Test
  public void aStaleDirectoryIsReadAgainOnce() throws Exception {
    Object[][] cases = {{1, 0}, {2, 116}};
    for (Object[] c : cases) {
      Cluster.control("fault", "proc=28.9", "times=" + c[0], "do=fail", "value=116");
      ErrorValue error = new ErrorValue();
      JNIFileStatus[] entries = natives.readdirplus(client, "/st", false, false, false, null,
          error, null);
      Cluster.control("clear-faults");
      assertEquals((int) (Integer) c[1], error.error);
      assertEquals(error.error == 0, entries != null);
    }
    ErrorValue error = new ErrorValue();
    assertNull(natives.readdirplus(client, "/st/missing", false, false, false, null, error,
        null));
    assertEquals(2, error.error);
  }
}
