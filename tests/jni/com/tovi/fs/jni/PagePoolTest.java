package com.tovi.fs.jni;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertSame;
import static org.junit.Assert.assertTrue;

import com.tovi.test.Cluster;
import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.List;
import org.junit.BeforeClass;
import org.junit.Test;

/** Pages from the shared-memory pool, of which TOVI_CLIENT_RASHARE gives 1% to read-ahead. */
public class PagePoolTest {
  private static final int POOL = 2560;
  private static final int READ_AHEAD = POOL / 100;
  private static ToviClient natives;
  private static long client;

  @BeforeClass
  public static void openClient() throws Exception {
    assertEquals(0, ToviClient.init(100, "error", false, true, 2, null, 0, 0, 0, 0, 0, 0, 0));
    natives = new ToviClient();
    Cluster cluster = Cluster.current();
    client = natives.OpenClient(cluster.name, cluster.dudas, null, false);
    assertTrue(client != 0);
  }

  private static Page page(boolean inShm, boolean forReadAhead, boolean fromPool) {
    Page page = new Page();
    assertEquals(fromPool, page.allocateByteBuf(Page.SIZE, inShm, forReadAhead));
    assertNotNull(page.bbuf);
    return page;
  }

  @Test
  public void readAheadTakesNoMoreThanItsShareOfThePool() {
    assertEquals(READ_AHEAD, ToviClient.getNumRAPages());
    assertEquals(READ_AHEAD, ToviClient.getNumAvailRAPages());
    List<Page> ahead = new ArrayList<>();
    for (int i = 0; i < READ_AHEAD; i++) {
      ahead.add(page(true, true, true));
    }
    assertEquals(0, ToviClient.getNumAvailRAPages());

    // The share used up, read-ahead gets an ordinary page, and giving that back counts nothing.
    Page ordinary = page(true, true, false);
    assertEquals(0, ordinary.releaseMemory(ordinary.bbuf, false, true));
    assertEquals(0, ToviClient.getNumAvailRAPages());
    // Other users of the pool are not held to the share.
    Page other = page(true, false, true);
    assertEquals(0, other.releaseMemory(other.bbuf, true, false));

    for (Page page : ahead) {
      assertEquals(0, page.releaseMemory(page.bbuf, true, true));
    }
    assertEquals(READ_AHEAD, ToviClient.getNumAvailRAPages());
    assertEquals(0, new Page().releaseMemory(null, true, true));
  }

  @Test
  public void aPageWithABufferKeepsIt() {
    Page page = page(true, false, true);
    ByteBuffer held = page.bbuf;
    assertFalse(page.allocateByteBuf(Page.SIZE, true, false));
    assertSame(held, page.bbuf);
    assertEquals(0, page.releaseMemory(page.bbuf, true, false));
  }

  @Test
  public void poolPagesCarryDataToAndFromTheServers() throws Exception {
    Cluster.control("make-file", "path=/pooled", "mode=0666");
    ErrorValue error = new ErrorValue();
    InodeAttributes file = natives.open(client, "/pooled", 1, error, null);
    assertNotNull("error " + error.error, file);
    Page[] pages = {page(true, false, true), page(true, false, true), page(true, true, true)};
    for (int p = 0; p < pages.length; p++) {
      pages[p].pageId = p;
      pages[p].validLen = Page.SIZE;
      for (int i = 0; i < Page.SIZE; i++) {
        pages[p].bbuf.put(i, (byte) (p * 31 + i));
      }
    }
    assertEquals(0, ToviClient.writeRPC(client, file.filePtr, pages, 0, true, null));
    assertEquals(3L * Page.SIZE, Cluster.size("/pooled"));

    for (Page page : pages) {
      for (int i = 0; i < Page.SIZE; i++) {
        page.bbuf.put(i, (byte) 0);
      }
    }
    assertEquals(3 * Page.SIZE, ToviClient.readRPC(client, file.filePtr, pages, 0, null, null,
        null, null, null, null));
    for (int p = 0; p < pages.length; p++) {
      for (int i = 0; i < Page.SIZE; i += 1000) {
        assertEquals("page " + p + " byte " + i, (byte) (p * 31 + i), pages[p].bbuf.get(i));
      }
    }
    assertEquals(0, ToviClient.closeFile(client, file.filePtr));
    assertEquals(0, pages[0].releaseMemory(pages[0].bbuf, true, false));
    assertEquals(0, pages[1].releaseMemory(pages[1].bbuf, true, false));
    assertEquals(0, pages[2].releaseMemory(pages[2].bbuf, true, true));
  }
}
