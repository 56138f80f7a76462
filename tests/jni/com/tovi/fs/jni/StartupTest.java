package com.tovi.fs.jni;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertNull;

import com.tovi.test.Cluster;
import java.util.ArrayList;
import java.util.List;
import org.junit.BeforeClass;
import org.junit.Test;

public class StartupTest {
  private static final String USER = System.getProperty("user.name");

  private static int init(UserNameHolder holder) {
    return ToviClient.init(0, "error", false, true, 2, holder, 0, 0, 0, 0, 0, 0, 0);
  }

  @BeforeClass
  public static void startOnce() throws InterruptedException {
    // Threads that start at once start the library once, and each fills its own holder.
    List<Thread> threads = new ArrayList<>();
    List<UserNameHolder> holders = new ArrayList<>();
    int[] results = new int[4];
    for (int i = 0; i < results.length; i++) {
      UserNameHolder holder = new UserNameHolder();
      holders.add(holder);
      int index = i;
      threads.add(new Thread(() -> results[index] = init(holder)));
    }
    threads.forEach(Thread::start);
    for (Thread thread : threads) {
      thread.join();
    }
    assertArrayEquals(new int[4], results);
    for (UserNameHolder holder : holders) {
      assertEquals(USER, holder.username);
    }
  }

  @Test
  public void aLaterInitFillsAnotherHolder() {
    UserNameHolder holder = new UserNameHolder();
    assertEquals(0, init(holder));
    assertEquals(USER, holder.username);
    assertEquals(0, init(null));
  }

  @Test
  public void userInfoOfTheProcessAndOfANamedUser() {
    ToviUserInfo process = new ToviUserInfo("anyone", false);
    assertEquals(0, ToviClient.GetUserInfo(process));
    assertEquals(new com.sun.security.auth.module.UnixSystem().getUid(), process.GetUserID());

    ToviUserInfo root = new ToviUserInfo("root", true);
    assertEquals(0, ToviClient.GetUserInfo(root));
    assertEquals(0, root.GetUserID());
    assertEquals(0, root.GetGroupIDList()[0]);

    ToviUserInfo unknown = new ToviUserInfo("no-such-user-here", true);
    assertEquals(-1, ToviClient.GetUserInfo(unknown));
    assertEquals(-1, unknown.GetUserID());
    assertNull(unknown.GetGroupIDList());

    assertEquals(-1, ToviClient.GetUserInfo(null));
    assertEquals(-1, ToviClient.GetUserInfo(new ToviUserInfo(null, false)));
  }

  @Test
  public void clientHandlesOpenAndClose() throws Exception {
    Cluster cluster = Cluster.current();
    ToviClient natives = new ToviClient();
    long client = natives.OpenClient(cluster.name, cluster.dudas, "authority", false);
    assertNotEquals(0, client);
    // The test cluster says 1 TiB, of which 1 GiB is used.
    JNIFsStatus status = natives.getStatus(client);
    assertEquals(1L << 40, status.capacity);
    assertEquals(1L << 30, status.used);
    assertEquals(status.capacity - status.used, status.remaining);
    assertEquals("127.0.0.1:5181", ToviClient.getZkConnectString(client, false));
    assertEquals("127.0.0.1:5181", ToviClient.getZkConnectString(client, true));
    assertEquals(null, natives.getStatus(0));
    assertEquals(null, ToviClient.getZkConnectString(0, false));
    natives.CloseClient(client);
    natives.CloseClient(0);

    assertEquals(0, natives.OpenClient(cluster.name, null, null, false));
    // A DUDA that no one answers at: port 1 of this host.
    assertEquals(0, natives.OpenClient(cluster.name, new long[] {0x7f000001L << 32 | 1}, null,
        false));
    // A port above 65535 is refused, not taken for the one that its low 16 bits name.
    long[] beyond = cluster.dudas.clone();
    beyond[0] += 1L << 16;
    assertEquals(0, natives.OpenClient(cluster.name, beyond, null, false));
  }

  @Test
  public void noPoolHasNoReadAheadPages() {
    assertEquals(0, ToviClient.getNumRAPages());
    assertEquals(0, ToviClient.getNumAvailRAPages());
    assertEquals(0, ToviClient.initSpoofedUser("spoof", 1, null, 2));
  }
}
