package com.tovi.fs.jni;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;

import com.tovi.test.Cluster;
import com.tovi.test.HeldClock;
import org.junit.BeforeClass;
import org.junit.Test;

public class FileDataTest {
  private static final int CHUNK = 128 << 10;
  private static ToviClient natives;
  private static long client;

  @BeforeClass
  public static void openClient() throws Exception {
    natives = new ToviClient();
    client = Cluster.openClient(natives);
  }

  private static Page[] pages(long firstId, int count) {
    Page[] pages = new Page[count];
    for (int i = 0; i < count; i++) {
      pages[i] = new Page();
      assertFalse(pages[i].allocateByteBuf(Page.SIZE, false, false));
      pages[i].pageId = firstId + i;
      pages[i].validLen = Page.SIZE;
    }
    return pages;
  }

  private static void release(Page[] pages) {
    for (Page page : pages) {
      assertEquals(0, page.releaseMemory(page.bbuf, false, false));
      page.bbuf = null;
    }
  }

  private static byte patternAt(long offset) {
    return (byte) (offset * 7 + offset / 8191);
  }

  private static void fill(Page[] pages) {
    for (Page page : pages) {
      for (int i = 0; i < page.validLen; i++) {
        page.bbuf.put(page.validStart + i, patternAt(page.pageId * Page.SIZE + page.validStart + i));
      }
    }
  }

  private static void assertPattern(Page[] pages, int count) {
    for (int p = 0; p < count; p++) {
      Page page = pages[p];
      byte[] got = new byte[page.validLen];
      byte[] want = new byte[page.validLen];
      for (int i = 0; i < page.validLen; i++) {
        got[i] = page.bbuf.get(page.validStart + i);
        want[i] = patternAt(page.pageId * Page.SIZE + page.validStart + i);
      }
      assertArrayEquals("page " + page.pageId, want, got);
    }
  }

  private static InodeAttributes open(String path, int readWrite) {
    ErrorValue error = new ErrorValue();
    InodeAttributes attrs = natives.open(client, path, readWrite, error, null);
    assertNotNull(path + ": error " + error.error, attrs);
    assertEquals(0, error.error);
    return attrs;
  }

  private static int read(InodeAttributes file, Page[] pages) {
    for (Page page : pages) {
      page.validLen = Page.SIZE;
    }
    return ToviClient.readRPC(client, file.filePtr, pages, 0, new SecondaryFid(), null, null,
        null, new ErrorValue(), file);
  }

  @Test
  public void dataAcrossTheFirst64KiBAndAChunkReadsBackBeforeAndAfterAFlush() throws Exception {
    Cluster.control("make-file", "path=/data", "mode=0666", "chunk-size=" + CHUNK);
    InodeAttributes file = open("/data", 1);
    assertEquals(CHUNK, file.chunksize);

    // 20 whole pages from page 6 on: 48 KiB to 208 KiB, over both boundaries. The first write
    // starts inside its page.
    Page[] written = pages(6, 20);
    written[0].validStart = 100;
    written[0].validLen = Page.SIZE - 100;
    fill(written);
    Page[] head = pages(0, 7);
    head[6].validLen = 100;
    fill(head);
    assertEquals(0, ToviClient.writeRPC(client, file.filePtr, written, 0, false, null));
    assertEquals(0, ToviClient.writeRPC(client, file.filePtr, head, 0, false, null));

    // Buffered, yet a read sees it.
    Page[] readBack = pages(0, 26);
    assertEquals(26 * Page.SIZE, read(file, readBack));
    assertPattern(readBack, 26);
    assertEquals(26 * Page.SIZE, ToviClient.getAttrs(client, file.filePtr, file));

    assertEquals(0, ToviClient.flushJniBuffers(client, file.filePtr, 0));
    assertEquals(0, ToviClient.closeFile(client, file.filePtr));

    InodeAttributes again = open("/data", 0);
    assertEquals(26 * Page.SIZE, again.filesize);
    Page[] afterFlush = pages(0, 26);
    assertEquals(26 * Page.SIZE, read(again, afterFlush));
    assertPattern(afterFlush, 26);

    // Past the end: what there was, and then the end.
    Page[] tail = pages(25, 3);
    assertEquals(~Page.SIZE, read(again, tail));
    assertPattern(tail, 1);
    assertEquals(0, ToviClient.closeFile(client, again.filePtr));
    release(written);
    release(head);
    release(readBack);
    release(afterFlush);
    release(tail);
  }

  @Test
  public void aFailedWriteSticksToTheFileAndReadsGoOn() throws Exception {
    Cluster.control("make-file", "path=/full", "mode=0666", "data=hello");
    InodeAttributes file = open("/full", 1);
    Page[] second = pages(1, 1);
    fill(second);
    Cluster.control("fault", "proc=28.123", "times=-1", "do=fail", "value=28");
    assertEquals(0, ToviClient.writeRPC(client, file.filePtr, second, 0, false, null));
    assertEquals(-28, ToviClient.flushJniBuffers(client, file.filePtr, 0));
    Cluster.control("clear-faults");

    // Every later write and flush of the file reports it, and a read still reads what the
    // servers hold.
    assertEquals(-28, ToviClient.writeRPC(client, file.filePtr, second, 0, false, null));
    assertEquals(-28, ToviClient.flushJniBuffers(client, file.filePtr, 0));
    Page[] first = pages(0, 1);
    int read = ToviClient.readRPC(client, file.filePtr, first, 0, null, null, null, null, null,
        null);
    assertTrue("read " + read, read != Integer.MAX_VALUE);
    assertEquals('h', first[0].bbuf.get(0));
    assertEquals(-28, ToviClient.closeFile(client, file.filePtr));
    release(second);
    release(first);
  }

  @Test
  public void pagesOutsideTheirBuffersAreRefused() throws Exception {
    Cluster.control("make-file", "path=/bounds", "mode=0666", "data=abc");
    InodeAttributes file = open("/bounds", 1);
    Page[] page = pages(0, 1);
    page[0].validStart = 8000;
    page[0].validLen = 500;
    assertEquals(-22, ToviClient.writeRPC(client, file.filePtr, page, 0, true, null));
    page[0].validStart = -1;
    assertEquals(Integer.MAX_VALUE, ToviClient.readRPC(client, file.filePtr, page, 0, null,
        null, null, null, null, null));
    // A buffer asked for larger than a page still ends with the page.
    Page big = new Page();
    big.allocateByteBuf(1 << 20, false, false);
    assertEquals(Page.SIZE, big.bbuf.capacity());
    assertFalse(big.allocateByteBuf(Page.SIZE, false, false));
    release(new Page[] {big, page[0]});
    assertEquals(0, ToviClient.closeFile(client, file.filePtr));
  }

  @Test
  public void aTableHandleCarriesNoFileData() throws Exception {
    com.tovi.test.Tables.make("/table", "f");
    long table = com.tovi.test.Tables.open(natives, client, "/table");
    Page[] page = pages(0, 1);
    int writes = Cluster.calls("28.123").size();
    assertEquals(-22, ToviClient.writeRPC(client, table, page, 0, true, null));
    assertEquals(Integer.MAX_VALUE, ToviClient.readRPC(client, table, page, 0, null, null, null,
        null, null, null));
    assertEquals(writes, Cluster.calls("28.123").size());
    assertEquals(0, ToviClient.closeFile(client, table));
    release(page);
  }

  @Test
  public void nullArgumentsAndHandlesAreRefusedWithoutACrash() {
    Page[] page = pages(0, 1);
    assertEquals(Integer.MAX_VALUE, ToviClient.readRPC(0, 0, page, 0, null, null, null, null,
        null, null));
    assertEquals(0, ToviClient.readRPC(client, 0, null, 0, null, null, null, null, null, null));
    assertEquals(0, ToviClient.readRPC(client, 0, new Page[] {null}, 0, null, null, null, null,
        null, null));
    assertEquals(-22, ToviClient.writeRPC(client, 0, page, 0, false, null));
    assertEquals(-22, ToviClient.flushJniBuffers(client, 0, 0));
    assertEquals(-22, ToviClient.closeFile(client, 0));
    assertEquals(0, ToviClient.adviseFile(client, 0, 1, 0, 0));
    assertEquals(-1, ToviClient.getAttrs(client, 0, null));
    ErrorValue error = new ErrorValue();
    assertNull(natives.open(client, null, 0, error, null));
    assertEquals(22, error.error);
    assertNull(natives.open(0, "/x", 0, null, null));
    release(page);
  }

  @Test
  public void aFileReadByItsIdOpensAHandleForJava() throws Exception {
    Cluster.control("make-file", "path=/byfid", "mode=0666", "data=hello");
    InodeAttributes file = open("/byfid", 0);
    String fid = file.cid + "." + file.cinum + "." + file.uniq;
    assertEquals(0, ToviClient.closeFile(client, file.filePtr));

    Page[] page = pages(0, 1);
    ErrorValue error = new ErrorValue();
    InodeAttributes attrs = new InodeAttributes(0, 0, 0, 0, 0, false, 0);
    assertEquals(~5, ToviClient.readRPC(client, 0, page, 0, null, fid, null, null, error, attrs));
    assertEquals("hello", new String(new byte[] {page[0].bbuf.get(0), page[0].bbuf.get(1),
        page[0].bbuf.get(2), page[0].bbuf.get(3), page[0].bbuf.get(4)}));
    // The read opened the file, and Java takes the handle over.
    assertNotEquals(0, error.fileptr);
    assertEquals(error.fileptr, attrs.filePtr);
    assertEquals(5, attrs.filesize);
    assertEquals(0, ToviClient.closeFile(client, error.fileptr));
    assertEquals(0, ToviClient.readRPC(client, 0, page, 0, null, "1.2", null, null, null, null));
    release(page);
  }

  @Test
  public void openReportsEachFailure() throws Exception {
    Cluster.control("make-dir", "path=/dir");
    Cluster.control("make-symlink", "path=/away", "target=/tovi/elsewhere/base");
    Cluster.control("make-file", "path=/stale", "mode=0666", "data=x");
    Object[][] cases = {
        // path, the procedures that answer 116 once each, error, trail path
        {"", new String[0], 22, null},
        {"/missing", new String[0], 2, null},
        {"/dir", new String[0], 22, null},
        {"/away/f", new String[0], 136, "/tovi/elsewhere/base/f"},
        // The cached path proves stale, and a new walk finds the file.
        {"/stale", new String[] {"28.1"}, 0, null},
        // The new walk is stale too.
        {"/stale", new String[] {"28.1", "28.21"}, 116, null},
    };
    for (Object[] c : cases) {
      String path = (String) c[0];
      String[] faults = (String[]) c[1];
      ErrorValue error = new ErrorValue();
      error.trailpath = "untouched";
      InodeAttributes attrs;
      // The warm path stays cached however long the control commands take.
      try (HeldClock held = HeldClock.hold()) {
        if (faults.length > 0) {
          InodeAttributes warm = open(path, 0);
          assertEquals(0, ToviClient.closeFile(client, warm.filePtr));
        }
        for (String proc : faults) {
          Cluster.control("fault", "proc=" + proc, "do=fail", "value=116");
        }
        attrs = natives.open(client, path, 0, error, null);
      }
      Cluster.control("clear-faults");
      String name = "'" + path + "' with " + faults.length + " faults";
      assertEquals(name, (int) (Integer) c[2], error.error);
      assertEquals(name, c[3] == null ? "untouched" : c[3], error.trailpath);
      assertEquals(name, error.error == 0, attrs != null);
      if (attrs != null) {
        assertTrue(attrs.filePtr != 0);
        assertEquals(0, ToviClient.closeFile(client, attrs.filePtr));
      }
    }
  }
}
