package com.tovi.test;

import com.tovi.fs.jni.ErrorValue;
import com.tovi.fs.jni.Page;
import com.tovi.fs.jni.ToviClient;

/**
 * A JVM that ends while the library holds writes that the servers do not answer:
 *
 * <pre>
 *   ExitWithPendingWrites exit|return
 * </pre>
 *
 * <p>Once a first file is with the cluster, the servers are told to hold every write, daemon
 * threads keep writing files of their own, and the program ends by System.exit or by returning
 * from main. The JVM must then end at once, with status 0: no thread of the library may keep it
 * alive, and none may crash it as it goes.
 */
public final class ExitWithPendingWrites {
  private static final int WRITERS = 3;
  private static final int PAGES = 16;

  public static void main(String[] args) throws Exception {
    if (args.length != 1 || !(args[0].equals("exit") || args[0].equals("return"))) {
      throw new IllegalArgumentException("usage: ExitWithPendingWrites exit|return");
    }
    ToviClient natives = new ToviClient();
    long client = Cluster.openClient(natives);

    long first = create(natives, client, "/exit/first");
    check(ToviClient.writeRPC(client, first, pages(0), 0, true, null), "the first write");

    // From here on no write is answered.
    Cluster.control("fault", "proc=28.123", "do=stall");
    for (int i = 0; i < WRITERS; i++) {
      long file = create(natives, client, "/exit/writer" + i);
      Thread writer = new Thread(() -> keepWriting(client, file));
      writer.setDaemon(true);
      writer.start();
    }
    // TODO: end with table puts pending as well, once the table put natives are in: open a table,
    // stall PutProc (proc=35.1), and put rows with ToviTableTools.PutOrDeleteRPC without flushing.
    Thread.sleep(500);

    if (args[0].equals("exit")) {
      System.exit(0);
    }
  }

  /** Once the pool's pages all wait for the servers, a write blocks in the library. */
  private static void keepWriting(long client, long file) {
    for (long pageId = 0; ; pageId += PAGES) {
      if (ToviClient.writeRPC(client, file, pages(pageId), 0, false, null) != 0) {
        return;
      }
    }
  }

  private static long create(ToviClient natives, long client, String path) {
    ErrorValue error = new ErrorValue();
    long file = natives.create(client, path, 0, 0644, true, false, true, (short) 1, 0, true, error,
        null);
    if (file == 0) {
      throw new IllegalStateException("creating " + path + " failed with " + error.error);
    }
    return file;
  }

  private static Page[] pages(long firstId) {
    Page[] pages = new Page[PAGES];
    for (int i = 0; i < PAGES; i++) {
      pages[i] = new Page();
      if (pages[i].allocateByteBuf(Page.SIZE, false, false)) {
        throw new IllegalStateException("no page");
      }
      pages[i].pageId = firstId + i;
      pages[i].validLen = Page.SIZE;
    }
    return pages;
  }

  private static void check(int result, String what) {
    if (result != 0) {
      throw new IllegalStateException(what + " failed with " + result);
    }
  }
}
