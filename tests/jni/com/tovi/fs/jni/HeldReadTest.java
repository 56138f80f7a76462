package com.tovi.fs.jni;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotSame;
import static org.junit.Assert.assertSame;
import static org.junit.Assert.assertTrue;

import com.tovi.test.Cluster;
import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.FutureTask;
import java.util.concurrent.TimeUnit;
import java.util.function.BooleanSupplier;
import org.junit.BeforeClass;
import org.junit.Test;

/**
 * A local read has the server write straight into a Java page of the pool. A try that ends without
 * a reply, as when another call finds the connection closed, leaves the server free to write there
 * when it gets to the request, though the read is tried again and returns. What later reads put in
 * the page must stay there, and so must what a program writes into a page that it put in the
 * read's array in place of the one read into. TOVI_CLIENT_RASHARE gives 1% of the pool to
 * read-ahead.
 */
public class HeldReadTest {
  private static final int POOL = 4096;
  private static final int SIZE = Page.SIZE;
  private static final long DEADLINE_SECONDS = 30;
  private static ToviClient natives;
  private static Cluster cluster;

  private enum Source { POOL, READ_AHEAD, USED_UP_POOL }

  /** How the held read ends: served late, tried again, or tried again with its array changed. */
  private enum Ending { SLOW, CONNECTION_LOST, PAGE_SWAPPED_OUT }

  @BeforeClass
  public static void start() throws Exception {
    assertEquals(0, ToviClient.init(POOL, "error", false, true, 2, null, 0, 0, 0, 0, 0, 0, 0));
    natives = new ToviClient();
    cluster = Cluster.current();
    Cluster.control("make-file", "path=/held", "data=" + "X".repeat(SIZE) + "Y".repeat(SIZE));
    Cluster.control("make-file", "path=/other", "data=other");
  }

  @Test
  public void aSlowReadKeepsItsPage() throws Exception {
    for (Source source : Source.values()) {
      heldRead(source, Ending.SLOW);
    }
  }

  @Test
  public void aReadHeldPastItsTryLeavesTheResultsOfLaterReadsAlone() throws Exception {
    for (Source source : Source.values()) {
      heldRead(source, Ending.CONNECTION_LOST);
    }
  }

  @Test
  public void thePageReadIntoIsMovedOffThoughTheArrayNoLongerHoldsIt() throws Exception {
    for (Source source : Source.values()) {
      heldRead(source, Ending.PAGE_SWAPPED_OUT);
    }
  }

  /**
   * Reads page 0 of /held into a Java page while Fs0 holds the request; unless the read is slow, a
   * read of another file at Fs0 then finds the connection closed, and the held read is tried
   * again. With PAGE_SWAPPED_OUT the program has meanwhile put a page of its own in the array, and
   * filled it. Then page 1 is read into the page, and only then does the server let the request
   * go.
   */
  private static void heldRead(Source source, Ending ending) throws Exception {
    String what = source + ", " + ending;
    boolean connectionLost = ending != Ending.SLOW;
    // A client that has not dropped Fs0 for the last case's failure.
    long client = natives.OpenClient(cluster.name, cluster.dudas, null, false);
    assertTrue(what, client != 0);
    Page page = new Page();
    assertTrue(what, page.allocateByteBuf(SIZE, true, source == Source.READ_AHEAD));
    ByteBuffer first = page.bbuf;
    Page swappedIn = new Page();
    swappedIn.allocateByteBuf(SIZE, true, false);
    ByteBuffer swappedInBuffer = swappedIn.bbuf;
    List<Page> rest = source == Source.USED_UP_POOL ? takeThePool() : List.of();
    int readAheadLeft = ToviClient.getNumAvailRAPages();
    InodeAttributes held = open(client, "/held");
    InodeAttributes other = open(client, "/other");

    Cluster.control("forget-calls");
    Cluster.control("fault", "proc=28.122", "at=fs0", "times=1", "do=stall");
    Page[] pages = {page};
    FutureTask<Integer> read = new FutureTask<>(() -> read(client, held, pages, 0));
    new Thread(read).start();
    await(what, () -> count("28.122", "fs0") == 1);
    if (ending == Ending.PAGE_SWAPPED_OUT) {
      pages[0] = swappedIn;
      fill(swappedInBuffer, 'W');
    }
    if (connectionLost) {
      Cluster.control("fault", "proc=28.122", "at=fs0", "times=1", "do=disconnect");
      Page elsewhere = new Page();
      assertFalse(elsewhere.allocateByteBuf(SIZE, false, false));
      assertEquals(what, ~"other".length(), read(client, other, new Page[] {elsewhere}, 0));
      assertEquals(0, elsewhere.releaseMemory(elsewhere.bbuf, false, false));
    } else {
      Cluster.control("release");
    }
    assertEquals(what, SIZE, (int) read.get(DEADLINE_SECONDS, TimeUnit.SECONDS));
    // The page read into has left the memory that the held request names by the time the read
    // returns, wherever the array points.
    assertEquals(what, connectionLost, first != page.bbuf);
    expectFilled(what + ", page 0", page.bbuf, 'X');
    assertEquals(what, SIZE, read(client, held, new Page[] {page}, 1));
    expectFilled(what + ", page 1", page.bbuf, 'Y');

    // A program that kept the buffer that the page had may still write there.
    if (first != page.bbuf) {
      fill(first, 'Z');
    }

    Cluster.control("release");
    await(what, HeldReadTest::heldCallIsDone);
    expectFilled(what + ", page 1 once the held request is served", page.bbuf, 'Y');
    // The page that took the read's place in the array is the program's alone.
    assertSame(what, swappedInBuffer, swappedIn.bbuf);
    if (ending == Ending.PAGE_SWAPPED_OUT) {
      expectFilled(what + ", the page swapped in", swappedIn.bbuf, 'W');
    }
    if (connectionLost) {
      assertNotSame(what, first, page.bbuf);
      // The late bytes went into the memory that the held request named.
      expectFilled(what + ", the buffer that the page had", first, 'X');
      assertEquals(what, -22, page.releaseMemory(first, true, source == Source.READ_AHEAD));
    } else {
      assertSame(what, first, page.bbuf);
    }
    // A new page takes the old one's place in read-ahead's share.
    assertEquals(what, readAheadLeft, ToviClient.getNumAvailRAPages());
    assertEquals(what, 0, page.releaseMemory(page.bbuf, true, source == Source.READ_AHEAD));
    assertEquals(what, 0, swappedIn.releaseMemory(swappedIn.bbuf, true, false));

    for (Page taken : rest) {
      assertEquals(0, taken.releaseMemory(taken.bbuf, true, false));
    }
    assertEquals(0, ToviClient.closeFile(client, held.filePtr));
    assertEquals(0, ToviClient.closeFile(client, other.filePtr));
    natives.CloseClient(client);
  }

  /** Every page of the pool that is free now. */
  private static List<Page> takeThePool() {
    List<Page> taken = new ArrayList<>();
    while (true) {
      Page page = new Page();
      if (!page.allocateByteBuf(SIZE, true, false)) {
        assertEquals(0, page.releaseMemory(page.bbuf, false, false));
        return taken;
      }
      taken.add(page);
    }
  }

  private static InodeAttributes open(long client, String path) {
    ErrorValue error = new ErrorValue();
    InodeAttributes file = natives.open(client, path, 0, error, null);
    assertTrue(path + ": error " + error.error, file != null);
    return file;
  }

  /** Reads page `pageId` of the file into the page that the array holds first. */
  private static int read(long client, InodeAttributes file, Page[] pages, long pageId) {
    pages[0].pageId = pageId;
    pages[0].validStart = 0;
    pages[0].validLen = SIZE;
    return ToviClient.readRPC(client, file.filePtr, pages, 0, null, null, null, null, null, null);
  }

  private static int count(String proc, String at) {
    try {
      return Integer.parseInt(Cluster.value(Cluster.control("count", "proc=" + proc, "at=" + at),
          "count"));
    } catch (Exception e) {
      throw new AssertionError(e);
    }
  }

  /** Once the server has answered the first read since the calls were forgotten. */
  private static boolean heldCallIsDone() {
    try {
      return Cluster.value(Cluster.calls("28.122").get(0), "status") != null;
    } catch (Exception e) {
      throw new AssertionError(e);
    }
  }

  private static void await(String what, BooleanSupplier condition) throws Exception {
    long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(DEADLINE_SECONDS);
    while (!condition.getAsBoolean()) {
      assertTrue(what + ": not in time", System.nanoTime() < deadline);
      Thread.sleep(10);
    }
  }

  private static void fill(ByteBuffer buffer, char value) {
    for (int i = 0; i < SIZE; i++) {
      buffer.put(i, (byte) value);
    }
  }

  private static void expectFilled(String what, ByteBuffer buffer, char value) {
    for (int i = 0; i < SIZE; i++) {
      assertEquals(what + " byte " + i, (byte) value, buffer.get(i));
    }
  }
}
