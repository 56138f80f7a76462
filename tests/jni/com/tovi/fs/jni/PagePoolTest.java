package com.tovi.fs.jni;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertSame;
import static org.junit.Assert.assertTrue;

import com.tovi.test.Cluster;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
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

  /**
   * Buffers that are not pages held by Java, and a page given back twice: refused, their memory
   * left alone, and the pages handed out after them each a page of its own.
   */
  @Test
  public void onlyAPageHeldByJavaIsTakenBack() throws Exception {
    Page pooled = page(true, false, true);
    Page ordinary = page(false, false, false);
    Page released = page(false, false, false);
    ByteBuffer releasedBuffer = released.bbuf;
    assertEquals(0, released.releaseMemory(releasedBuffer, false, false));
    fill(pooled.bbuf, 0x44);
    fill(ordinary.bbuf, 0x45);

    Path file = Files.createTempFile("page", ".bin");
    try (FileChannel channel = FileChannel.open(file, StandardOpenOption.READ,
        StandardOpenOption.WRITE)) {
      channel.write(ByteBuffer.allocate(Page.SIZE));
      List<ByteBuffer> written = List.of(ByteBuffer.allocateDirect(Page.SIZE),
          ByteBuffer.allocateDirect(16), ByteBuffer.allocate(Page.SIZE));
      for (ByteBuffer buffer : written) {
        fill(buffer, 0x33);
      }
      List<ByteBuffer> foreign = new ArrayList<>(written);
      foreign.add(channel.map(FileChannel.MapMode.READ_ONLY, 0, Page.SIZE));
      foreign.add(pooled.bbuf.slice(8, 100));
      foreign.add(pooled.bbuf.slice(0, 100));
      foreign.add(ordinary.bbuf.slice(Page.SIZE / 2, Page.SIZE / 2));
      foreign.add(releasedBuffer);
      for (ByteBuffer buffer : foreign) {
        for (boolean inShm : new boolean[] {true, false}) {
          assertEquals(buffer.toString(), -22, new Page().releaseMemory(buffer, inShm, false));
        }
      }

      List<Page> later = new ArrayList<>();
      for (int i = 0; i < 16; i++) {
        later.add(page(i % 2 == 0, false, i % 2 == 0));
        fill(later.get(i).bbuf, i);
      }
      for (int i = 0; i < later.size(); i++) {
        expectFilled("page " + i, later.get(i).bbuf, i);
      }
      for (ByteBuffer buffer : written) {
        expectFilled(buffer.toString(), buffer, 0x33);
      }
      expectFilled("the pool page", pooled.bbuf, 0x44);
      expectFilled("the ordinary page", ordinary.bbuf, 0x45);
      for (Page page : later) {
        assertEquals(0, page.releaseMemory(page.bbuf, page.bbuf != null, false));
      }
    } finally {
      Files.delete(file);
    }
    assertEquals(0, pooled.releaseMemory(pooled.bbuf, true, false));
    assertEquals(0, ordinary.releaseMemory(ordinary.bbuf, false, false));
  }

  /**
   * A buffer that was a page's before that page went back and out again, and views of a live
   * page's own buffer that cover it whole: none is the buffer of the page now out, so none gives
   * it back, and the page and those handed out after stay pages of their own.
   */
  @Test
  public void onlyThePagesOwnBufferGivesItBack() {
    for (boolean inShm : new boolean[] {true, false}) {
      Page first = page(inShm, false, inShm);
      ByteBuffer stale = first.bbuf;
      assertEquals(0, first.releaseMemory(stale, inShm, false));
      // The page just given back is the one handed out next.
      Page holder = page(inShm, false, inShm);
      List<ByteBuffer> notItsOwn = List.of(stale, holder.bbuf.duplicate(),
          holder.bbuf.slice(0, holder.bbuf.capacity()));
      for (ByteBuffer buffer : notItsOwn) {
        assertEquals(inShm + " " + buffer, -22, first.releaseMemory(buffer, inShm, false));
      }
      fill(holder.bbuf, 0x21);
      Page next = page(inShm, false, inShm);
      fill(next.bbuf, 0x22);
      expectFilled("the page held, inShm " + inShm, holder.bbuf, 0x21);
      assertEquals(0, next.releaseMemory(next.bbuf, inShm, false));
      assertEquals(0, holder.releaseMemory(holder.bbuf, inShm, false));
    }
  }

  private static void fill(ByteBuffer buffer, int value) {
    for (int i = 0; i < buffer.capacity(); i++) {
      buffer.put(i, (byte) value);
    }
  }

  private static void expectFilled(String what, ByteBuffer buffer, int value) {
    for (int i = 0; i < buffer.capacity(); i++) {
      assertEquals(what + " byte " + i, (byte) value, buffer.get(i));
    }
  }
}
