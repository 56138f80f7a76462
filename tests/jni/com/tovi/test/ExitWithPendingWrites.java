package com.tovi.test;

import com.tovi.fs.jni.ErrorValue;
import com.tovi.fs.jni.Page;
import com.tovi.fs.jni.ToviClient;
import com.tovi.fs.jni.ToviPut;
import com.tovi.fs.jni.ToviTableTools;

/**
 * A JVM that ends while the library holds writes and table puts that the servers do not answer:
 *
 * <pre>
 *   ExitWithPendingWrites exit|return
 * </pre>
 *
 * <p>Once a first file and a first row are with the cluster, the servers are told to hold every
 * put and write, rows are put and sent without waiting, daemon threads keep writing files of their
 * own, and the program ends by System.exit or by returning from main. The JVM must then end at once, with status 0: no thread of the library may keep it
 * alive, and none may crash it as it goes.
 */
public final class ExitWithPendingWrites {
  private static final int WRITERS = 3;
  private static final int PAGES = 16;
  private static final int ROWS = 200;

  public static void main(String[] args) throws Exception {
    if (args.length != 1 || !(args[0].equals("exit") || args[0].equals("return"))) {
      throw new IllegalArgumentException("usage: ExitWithPendingWrites exit|return");
    }
    ToviClient natives = new ToviClient();
    long client = Cluster.openClient(natives);

    long first = create(natives, client, "/exit/first");
    check(ToviClient.writeRPC(client, first, pages(0), 0, true, null), "the first write");
    Tables.make("/exit/table", "f");
    long table = Tables.open(natives, client, "/exit/table");
    check(ToviTableTools.PutOrDeleteRPC(client, table, rows(0, 1), true, true, false),
        "the first put");

    // From here on no put and no write is answered.
    Cluster.control("fault", "proc=35.1", "do=stall");
    // Sent, but not waited for; and more that stay in their buffer.
    check(ToviTableTools.PutOrDeleteRPC(client, table, rows(1, ROWS), false, true, false),
        "the sent puts");
    check(ToviTableTools.PutOrDeleteRPC(client, table, rows(ROWS + 1, ROWS), false, false, false),
        "the buffered puts");
    Cluster.control("fault", "proc=28.123", "do=stall");
    for (int i = 0; i < WRITERS; i++) {
      long file = create(natives, client, "/exit/writer" + i);
      Thread writer = new Thread(() -> keepWriting(client, file));
      writer.setDaemon(true);
      writer.start();
    }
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

  private static ToviPut[] rows(int first, int count) {
    ToviPut[] puts = new ToviPut[count];
    for (int i = 0; i < count; i++) {
      puts[i] = PutRows.put(String.format("row%06d", first + i), 1, "c", "value " + i, 1);
    }
    return puts;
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
