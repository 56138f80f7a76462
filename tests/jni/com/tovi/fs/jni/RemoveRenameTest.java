package com.tovi.fs.jni;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;

import com.tovi.test.Cluster;
import com.tovi.test.HeldClock;
import org.junit.BeforeClass;
import org.junit.Test;

public class RemoveRenameTest {
  private static ToviClient natives;
  private static long client;

  @BeforeClass
  public static void openClient() throws Exception {
    natives = new ToviClient();
    client = Cluster.openClient(natives);
  }

  private static int remove(String path, boolean recursive) {
    return natives.remove(client, path, recursive, new ErrorValue(), null);
  }

  private static int setattr(String path, int mask, String user, int mode) {
    return natives.setattr(client, path, mask, user, null, 0, 0, mode, (short) 1, true, null, 0,
        false, new ErrorValue(), null);
  }

  @Test
  public void removeTakesFilesLinksAndTrees() throws Exception {
    Cluster.control("make-file", "path=/r/file", "data=x");
    Cluster.control("make-file", "path=/r/tree/a/b", "data=x");
    Cluster.control("make-file", "path=/r/kept", "data=x");
    Cluster.control("make-symlink", "path=/r/link", "target=/r/kept");

    assertEquals(0, remove("/r/file", false));
    assertFalse(Cluster.exists("/r/file"));
    assertEquals(0, remove("/r/link", true));
    assertFalse(Cluster.exists("/r/link"));
    assertTrue(Cluster.exists("/r/kept"));

    assertEquals(39, remove("/r/tree", false));
    assertTrue(Cluster.exists("/r/tree/a/b"));
    // A trailing slash names the directory itself.
    assertEquals(0, remove("/r/tree/", true));
    assertFalse(Cluster.exists("/r/tree"));
  }

  /** How many path walks opening each path takes, in order. */
  private static int[] walksToOpen(String... paths) throws Exception {
    int[] walks = new int[paths.length];
    for (int i = 0; i < paths.length; i++) {
      int before = Cluster.calls("28.21").size();
      InodeAttributes file = natives.open(client, paths[i], 0, new ErrorValue(), null);
      assertEquals(paths[i], 0, ToviClient.closeFile(client, file.filePtr));
      walks[i] = Cluster.calls("28.21").size() - before;
    }
    return walks;
  }

  @Test
  public void aRemovalForgetsTheCachedPathsThatBeginWithItsPath() throws Exception {
    for (String name : new String[] {"a", "ab", "b", "moved"}) {
      Cluster.control("make-file", "path=/pc/" + name, "data=x");
    }
    // A cached path lasts seconds, and the control commands between two opens take some.
    try (HeldClock held = HeldClock.hold()) {
      assertEquals("[1, 1, 1]",
          java.util.Arrays.toString(walksToOpen("/pc/ab", "/pc/b", "/pc/moved")));
      assertEquals("[0, 0, 0]",
          java.util.Arrays.toString(walksToOpen("/pc/ab", "/pc/b", "/pc/moved")));

      // The match is on characters: "/pc/ab" goes with "/pc/a", "/pc/b" stays.
      assertEquals(0, remove("/pc/a", false));
      ErrorValue error = new ErrorValue();
      assertEquals(0, natives.rename(client, "/pc/moved", "/pc/c", error, null));
      assertEquals("[1, 0]", java.util.Arrays.toString(walksToOpen("/pc/ab", "/pc/b")));
      assertNull(natives.open(client, "/pc/moved", 0, error, null));
      assertEquals(2, error.error);
    }
  }

  @Test
  public void namesThatAreNoEntryRemoveNothing() throws Exception {
    Cluster.control("make-file", "path=/n/d/f", "data=x");
    for (String path : new String[] {"/", "", "/n/d/..", "/n/d/.", "n"}) {
      ErrorValue error = new ErrorValue();
      assertEquals(path, 22, natives.remove(client, path, true, error, null));
      assertEquals(path, 22, error.error);
    }
    assertTrue(Cluster.exists("/n/d/f"));
    assertEquals(-1, natives.remove(client, null, true, new ErrorValue(), null));
  }

  @Test
  public void anEntryBelowALinkIsTheTargetsEntry() throws Exception {
    Cluster.control("make-file", "path=/real/f", "data=x");
    Cluster.control("make-symlink", "path=/via", "target=/real");
    assertEquals(0, remove("/via/f", false));
    assertFalse(Cluster.exists("/real/f"));
    assertTrue(Cluster.exists("/via"));
  }

  @Test
  public void renameToANameOrIntoADirectory() throws Exception {
    Cluster.control("make-file", "path=/mv/a", "data=abc");
    Cluster.control("make-dir", "path=/mv/into");
    ErrorValue error = new ErrorValue();
    assertEquals(0, natives.rename(client, "/mv/a", "/mv/b", error, null));
    assertFalse(Cluster.exists("/mv/a"));
    assertEquals(3, Cluster.size("/mv/b"));
    assertEquals(0, natives.rename(client, "/mv/b", "/mv/into", error, null));
    assertEquals(3, Cluster.size("/mv/into/b"));
    assertEquals(0, error.error);

    assertEquals(2, natives.rename(client, "/mv/none", "/mv/c", error, null));
    assertEquals(2, error.error);
    assertEquals(-1, natives.rename(client, null, "/mv/c", error, null));
    assertEquals(-1, error.error);
  }

  @Test
  public void readlinkGivesTheTargetWhole() throws Exception {
    // A four-byte character, as the server stores it, comes back whole.
    String target = "/tovi/other/\uD83D\uDE00/end";
    Cluster.control("make-symlink", "path=/rl", "target=/tovi/other/%F0%9F%98%80/end");
    ErrorValue error = new ErrorValue();
    assertEquals(target, natives.readlink(client, "/rl", error));
    Cluster.control("make-file", "path=/rl-file", "data=x");
    assertNull(natives.readlink(client, "/rl-file", error));
    assertNotEquals(0, error.error);
  }

  @Test
  public void setattrChangesWhatTheMaskSelects() throws Exception {
    Cluster.control("make-file", "path=/sa", "mode=0644", "data=four");
    assertEquals(0, setattr("/sa", 0x100, null, -1));
    assertEquals(0, Cluster.size("/sa"));
    assertEquals(0, setattr("/sa", 0x10, null, 0600));
    String stat = Cluster.control("stat", "path=/sa");
    assertEquals(0600, Integer.parseInt(Cluster.value(stat, "mode")) & 0777);

    // By file id.
    String fid = Cluster.value(stat, "fid");
    assertEquals(0, setattr(fid, 0x400 | 0x10, null, 0640));
    assertEquals(0640,
        Integer.parseInt(Cluster.value(Cluster.control("stat", "path=/sa"), "mode")) & 0777);

    // A bit without its value, or a file id that does not parse, sends nothing.
    Cluster.control("forget-calls");
    assertEquals(22, setattr("/sa", 0x1, null, -1));
    assertEquals(22, setattr("/sa", 0x10, null, -1));
    assertEquals(22, setattr("1.2", 0x400 | 0x100, null, -1));
    assertEquals(22, setattr("/sa", 0x1, "no-such-user-here", -1));
    assertEquals("count=0", Cluster.control("count").trim());
    assertEquals(0, setattr("/sa", 0x1, "root", -1));

    // Without a new mode the change is to a symbolic link itself, with one to its target.
    Cluster.control("make-symlink", "path=/sa-link", "target=/sa");
    int nobody = new com.tovi.security.UnixUserGroupHelper().getUserId("nobody");
    assertEquals(0, setattr("/sa-link", 0x1, "nobody", -1));
    assertEquals(String.valueOf(nobody),
        Cluster.value(Cluster.control("stat", "path=/sa-link"), "uid"));
    assertEquals("0", Cluster.value(Cluster.control("stat", "path=/sa"), "uid"));
    assertEquals(0, setattr("/sa-link", 0x10, null, 0604));
    assertEquals(0604,
        Integer.parseInt(Cluster.value(Cluster.control("stat", "path=/sa"), "mode")) & 0777);

    // A stale cached path is walked again once.
    for (int[] c : new int[][] {{1, 0}, {2, 116}}) {
      Cluster.control("fault", "proc=28.125", "times=" + c[0], "do=fail", "value=116");
      assertEquals(c[1], setattr("/sa", 0x10, null, 0600));
      Cluster.control("clear-faults");
    }
  }
}
