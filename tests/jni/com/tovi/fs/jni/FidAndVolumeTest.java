package com.tovi.fs.jni;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;

import com.tovi.test.Cluster;
import org.junit.BeforeClass;
import org.junit.Test;

public class FidAndVolumeTest {
  private static ToviClient natives;
  private static long client;
  private static String root;

  @BeforeClass
  public static void openClient() throws Exception {
    natives = new ToviClient();
    client = Cluster.openClient(natives);
    root = fidOf("/");
  }

  private static String fidOf(String path) throws Exception {
    return Cluster.value(Cluster.control("stat", "path=" + path), "fid");
  }

  @Test
  public void directoriesAndFilesBelowAFid() throws Exception {
    ErrorValue error = new ErrorValue();
    String made = natives.mkdirsFid(client, root, "f1/f2/f3", 0, 0755, true, 0, error, null);
    assertEquals(fidOf("/f1/f2/f3"), made);
    // Existing directories are used as they are.
    assertEquals(made, natives.mkdirsFid(client, root, "f1/f2/f3/", 0, 0755, true, 0, error,
        null));
    assertEquals(0, error.error);

    long file = natives.createFid(client, fidOf("/f1"), "g1/file", 0, 0644, 0, error, null);
    assertNotEquals(0, file);
    assertEquals(0, ToviClient.closeFile(client, file));
    assertTrue(Cluster.exists("/f1/g1/file"));

    // Over a file, or onto one that exists, nothing is made.
    assertEquals(0, natives.createFid(client, root, "f1/g1/file", 0, 0644, 0, error, null));
    assertEquals(17, error.error);
    error = new ErrorValue();
    assertNull(natives.mkdirsFid(client, root, "f1/g1/file/h", 0, 0755, true, 0, error, null));
    assertEquals(17, error.error);
    for (String[] bad : new String[][] {{"1.2", "x"}, {"", "x"}, {root, ""}, {root, "d/"}}) {
      error = new ErrorValue();
      assertEquals(0, natives.createFid(client, bad[0], bad[1], 0, 0644, 0, error, null));
      assertEquals(bad[0] + " " + bad[1], 22, error.error);
    }

    String[] parts = fidOf("/f1/f2").split("\\.");
    assertEquals("/f1/f2", natives.getPathFromFid(client, null, Integer.parseInt(parts[0]),
        Integer.parseInt(parts[1]), Integer.parseInt(parts[2]), null));
  }

  @Test
  public void removeFidTakesATreeButNotALinksTarget() throws Exception {
    Cluster.control("make-file", "path=/rf/tree/a/b", "data=x");
    Cluster.control("make-file", "path=/rf/target/kept", "data=x");
    Cluster.control("make-symlink", "path=/rf/link", "target=/rf/target");
    String rf = fidOf("/rf");
    ErrorValue error = new ErrorValue();
    assertEquals(20, natives.removeFid(client, rf, "link", error, null));
    assertEquals(20, error.error);
    assertTrue(Cluster.exists("/rf/target/kept"));
    for (String name : new String[] {"..", ".", "", "tree/a"}) {
      assertEquals(name, 22, natives.removeFid(client, rf, name, new ErrorValue(), null));
    }
    assertTrue(Cluster.exists("/rf/tree/a/b"));
    assertEquals(0, natives.removeFid(client, rf, "tree", error, null));
    assertFalse(Cluster.exists("/rf/tree"));
    // Without a name the directory is emptied, and stays.
    assertEquals(0, natives.removeFid(client, fidOf("/rf/target"), null, error, null));
    assertFalse(Cluster.exists("/rf/target/kept"));
    assertTrue(Cluster.exists("/rf/target"));
  }

  @Test
  public void volumesAreMountedLinkedAndUnmounted() throws Exception {
    Cluster.control("make-volume", "volume=extra");
    Cluster.control("make-dir", "path=/mnt");
    assertEquals(0, natives.mountVolume(client, "extra", "/mnt/extra", null, null, 0755));
    assertEquals("/mnt/extra",
        Cluster.value(Cluster.control("volume", "volume=extra"), "mount-path"));
    String[] parent = fidOf("/mnt").split("\\.");
    assertEquals(0, natives.unmountVolume(client, "extra", "/mnt/extra", null,
        Integer.parseInt(parent[0]), Integer.parseInt(parent[1]), Integer.parseInt(parent[2]),
        null));
    assertFalse(Cluster.exists("/mnt/extra"));

    assertEquals(0, natives.createVolLink(client, "extra", "/mnt/link", true, false, null));
    assertTrue(Cluster.exists("/mnt/link"));
    assertEquals(0, natives.deleteVolLink(client, "/mnt/link", null));
    assertFalse(Cluster.exists("/mnt/link"));

    // A mount point whose directory is missing is refused before any mount request.
    int mounts = Cluster.calls("28.85").size();
    assertEquals(2, natives.mountVolume(client, "extra", "/none/extra", null, null, 0755));
    assertEquals(mounts, Cluster.calls("28.85").size());

    String volume = Cluster.control("volume", "volume=extra");
    assertEquals(0, natives.createSnapshot(client, "extra",
        Integer.parseInt(Cluster.value(volume, "id")),
        Integer.parseInt(Cluster.value(volume, "name-container")), "first", false, null, null));
    assertTrue(Cluster.control("snapshots", "volume=extra").contains("name=first"));

    assertEquals(-1, natives.createVolLink(client, "extra", "nolink", true, false, null));
    assertEquals(-1, natives.deleteVolLink(client, "/none/link", null));
    assertEquals(-1, natives.mountVolume(client, null, "/mnt/x", null, null, 0755));
    assertEquals(-1, natives.createSnapshot(client, "extra", 1, 1, null, false, null, null));
    assertNotEquals(0, natives.mountVolume(client, "extra", "/mnt/y", "no-such-user-here", null,
        0755));
  }
}
