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
