package com.tovi.fs.jni;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;

import com.tovi.security.UnixUserGroupHelper;
import com.tovi.test.Cluster;
import java.util.ArrayList;
import java.util.List;
import org.junit.BeforeClass;
import org.junit.Test;

/** Runs with impersonation switched on in the environment. */
public class IdentityTest {
  private static final String WALK = "28.21";
  private static final String READ = "28.122";
  private static ToviClient natives;
  private static long client;
  private static int nobody;

  @BeforeClass
  public static void openClient() throws Exception {
    Cluster.allowImpersonation();

    natives = new ToviClient();
    client = Cluster.openClient(natives);
    nobody = new UnixUserGroupHelper().getUserId("nobody");
    Cluster.control("make-file", "path=/shared", "mode=0666", "data=some bytes");
  }

  private static InodeAttributes open(Object userInfo) {
    return open("/shared", userInfo);
  }

  private static InodeAttributes open(String path, Object userInfo) {
    ErrorValue error = new ErrorValue();
    InodeAttributes attrs = natives.open(client, path, 0, error, userInfo);
    assertNotNull("error " + error.error, attrs);
    return attrs;
  }

  private static void read(InodeAttributes file) {
    Page page = new Page();
    page.allocateByteBuf(Page.SIZE, false, false);
    page.validLen = Page.SIZE;
    // A read takes no user: it goes as whoever the thread last acted for.
    assertEquals(~10, ToviClient.readRPC(client, file.filePtr, new Page[] {page}, 0, null, null,
        null, null, null, null));
    page.releaseMemory(page.bbuf, false, false);
  }

  @Test
  public void anImpersonatedUserReachesTheServerAndARefusedOneSendsNothing() throws Exception {
    Cluster.control("forget-calls");
    InodeAttributes file = open(new ToviUserInfo(nobody, new int[] {nobody}));
    assertEquals(List.of(nobody), Cluster.uids(WALK));
    assertEquals(0, ToviClient.closeFile(client, file.filePtr));

    Cluster.control("forget-calls");
    ErrorValue error = new ErrorValue();
    assertNull(natives.open(client, "/shared", 0, error,
        new ToviUserInfo(123456789, new int[] {1})));
    assertEquals(13, error.error);
    assertEquals("count=0", Cluster.control("count").trim());

    // One that is not impersonated is the process. A path not seen yet needs a walk.
    Cluster.control("make-file", "path=/another", "mode=0666");
    Cluster.control("forget-calls");
    file = open("/another", new ToviUserInfo("anyone", false));
    assertEquals(List.of(0), Cluster.uids(WALK));
    assertEquals(0, ToviClient.closeFile(client, file.filePtr));
  }

  /** What one native reports for a refused identity: its result, and the error object's. */
  private interface Refusal {
    int[] call(ErrorValue error);
  }

  @Test
  public void eachNativeReportsARefusedIdentityWithItsOwnSign() throws Exception {
    ToviUserInfo refused = new ToviUserInfo(123456789, new int[] {1});
    String root = Cluster.value(Cluster.control("stat", "path=/"), "fid");
    String[] fid = root.split("\\.");
    int cid = Integer.parseInt(fid[0]);
    int cinum = Integer.parseInt(fid[1]);
    int uniq = Integer.parseInt(fid[2]);
    // A file of its own, whose path the other tests do not find in the cache.
    Cluster.control("make-file", "path=/mine", "mode=0666", "data=mine");
    InodeAttributes file = open("/mine", null);
    Page page = new Page();
    page.allocateByteBuf(Page.SIZE, false, false);
    page.validLen = 1;

    Object[][] cases = {
        // native, {result, error field}
        {"getattr", (Refusal) e -> new int[] {
            natives.getattr(client, "/mine", false, null, e, refused) == null ? 0 : 1, e.error},
            new int[] {0, 13}},
        {"readdirplus", (Refusal) e -> new int[] {
            natives.readdirplus(client, "/", false, false, false, null, e, refused) == null ? 0
                : 1, e.error}, new int[] {0, -13}},
        {"open", (Refusal) e -> new int[] {
            natives.open(client, "/mine", 0, e, refused) == null ? 0 : 1, e.error},
            new int[] {0, 13}},
        {"openFid", (Refusal) e -> new int[] {
            natives.openFid(client, root, "mine", null, e, refused) == null ? 0 : 1, e.error},
            new int[] {0, 13}},
        {"create", (Refusal) e -> new int[] {(int) natives.create(client, "/new", 0, 0644, true,
            false, false, (short) 1, 0, false, e, refused), e.error}, new int[] {0, -13}},
        {"mkdirs", (Refusal) e -> new int[] {
            natives.mkdirs(client, "/newdir", 0, 0755, false, 0, e, false, false, refused),
            e.error}, new int[] {-13, -13}},
        {"createSymlink", (Refusal) e -> {
          natives.createSymlink(client, "/mine", "/link", false, 0, 0777, 0, e, refused);
          return new int[] {0, e.error};
        }, new int[] {0, -13}},
        {"remove", (Refusal) e -> new int[] {
            natives.remove(client, "/mine", false, e, refused), e.error}, new int[] {-13, -13}},
        {"rename", (Refusal) e -> new int[] {
            natives.rename(client, "/mine", "/moved", e, refused), e.error},
            new int[] {-13, -13}},
        {"setattr", (Refusal) e -> new int[] {natives.setattr(client, "/mine", 0x10, null, null,
            0, 0, 0600, (short) 1, false, null, 0, false, e, refused), e.error},
            new int[] {-13, -13}},
        {"createFid", (Refusal) e -> new int[] {
            (int) natives.createFid(client, root, "new", 0, 0644, 0, e, refused), e.error},
            new int[] {0, 13}},
        {"mkdirsFid", (Refusal) e -> new int[] {
            natives.mkdirsFid(client, root, "newdir", 0, 0755, false, 0, e, refused) == null ? 0
                : 1, e.error}, new int[] {0, 13}},
        {"removeFid", (Refusal) e -> new int[] {
            natives.removeFid(client, root, "mine", e, refused), e.error},
            new int[] {13, 13}},
        {"getPathFromFid", (Refusal) e -> new int[] {
            natives.getPathFromFid(client, null, cid, cinum, uniq, refused) == null ? 0 : 1, 0},
            new int[] {0, 0}},
        {"getContainerInfo", (Refusal) e -> new int[] {
            natives.getContainerInfo(client, new int[] {cid}, e, refused) == null ? 0 : 1,
            e.error}, new int[] {0, -13}},
        {"mountVolume", (Refusal) e -> new int[] {
            natives.mountVolume(client, "v", "/mnt", null, refused, 0755), 0},
            new int[] {-13, 0}},
        {"unmountVolume", (Refusal) e -> new int[] {
            natives.unmountVolume(client, "v", "/mnt", null, cid, cinum, uniq, refused), 0},
            new int[] {-13, 0}},
        {"createVolLink", (Refusal) e -> new int[] {
            natives.createVolLink(client, "v", "/vlink", true, false, refused), 0},
            new int[] {-13, 0}},
        {"deleteVolLink", (Refusal) e -> new int[] {
            natives.deleteVolLink(client, "/vlink", refused), 0}, new int[] {-13, 0}},
        {"createSnapshot", (Refusal) e -> new int[] {
            natives.createSnapshot(client, "v", 1, cid, "s", false, null, refused), 0},
            new int[] {-13, 0}},
        {"writeRPC", (Refusal) e -> new int[] {ToviClient.writeRPC(client, file.filePtr,
            new Page[] {page}, 0, true, refused), 0}, new int[] {-13, 0}},
    };
    for (Object[] c : cases) {
      Cluster.control("forget-calls");
      ErrorValue error = new ErrorValue();
      int[] got = ((Refusal) c[1]).call(error);
      assertEquals((String) c[0], java.util.Arrays.toString((int[]) c[2]),
          java.util.Arrays.toString(got));
      assertEquals((String) c[0], "count=0", Cluster.control("count").trim());
    }
    assertEquals(0, ToviClient.closeFile(client, file.filePtr));
    page.releaseMemory(page.bbuf, false, false);
  }

  @Test
  public void twoThreadsKeepTheirOwnIdentity() throws Exception {
    InodeAttributes[] files = new InodeAttributes[2];
    Thread[] threads = new Thread[2];
    Object[] users = {new ToviUserInfo(nobody, new int[] {nobody}), null};
    Object step = new Object();
    int[] turn = {0};
    List<Throwable> failures = new ArrayList<>();
    Cluster.control("forget-calls");
    for (int t = 0; t < 2; t++) {
      int me = t;
      threads[t] = new Thread(() -> {
        try {
          // Turns: open 0, open 1, read 0, read 1.
          for (int action = 0; action < 2; action++) {
            synchronized (step) {
              while (turn[0] != action * 2 + me) {
                step.wait();
              }
              if (action == 0) {
                files[me] = open(users[me]);
              } else {
                read(files[me]);
                assertEquals(0, ToviClient.closeFile(client, files[me].filePtr));
              }
              turn[0]++;
              step.notifyAll();
            }
          }
        } catch (Throwable e) {
          synchronized (failures) {
            failures.add(e);
          }
          synchronized (step) {
            turn[0] = 100;
            step.notifyAll();
          }
        }
      });
      threads[t].start();
    }
    for (Thread thread : threads) {
      thread.join();
    }
    assertTrue(failures.toString(), failures.isEmpty());
    assertEquals(List.of(nobody, 0), Cluster.uids(READ));
  }
}
