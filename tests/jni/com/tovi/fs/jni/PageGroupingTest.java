package com.tovi.fs.jni;

import static org.junit.Assert.assertEquals;

import com.tovi.test.Cluster;
import com.tovi.test.Wire;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import org.junit.BeforeClass;
import org.junit.Test;

/**
 * How the pages of one call reach the file servers. Writes are not aggregated here, so a request
 * never carries the data of two buffered writes, and the requests show how the pages were grouped.
 */
public class PageGroupingTest {
  private static final String READ_PROCS = "28.22,28.122";
  private static final String WRITE_PROCS = "28.23,28.123";
  private static ToviClient natives;
  private static long client;

  @BeforeClass
  public static void openClient() throws Exception {
    natives = new ToviClient();
    client = Cluster.openClient(natives, false);
  }

  /** Page, first valid byte and count of valid bytes, for each page of a call. */
  private static Page[] pages(int[][] layout) {
    Page[] pages = new Page[layout.length];
    for (int i = 0; i < layout.length; i++) {
      pages[i] = new Page();
      pages[i].allocateByteBuf(Page.SIZE, false, false);
      pages[i].pageId = layout[i][0];
      pages[i].validStart = layout[i][1];
      pages[i].validLen = layout[i][2];
    }
    return pages;
  }

  private static int[][] whole(int firstPage, int count) {
    int[][] layout = new int[count][];
    for (int i = 0; i < count; i++) {
      layout[i] = new int[] {firstPage + i, 0, Page.SIZE};
    }
    return layout;
  }

  private static void release(Page[] pages) {
    for (Page page : pages) {
      assertEquals(0, page.releaseMemory(page.bbuf, false, false));
    }
  }

  /** "offset:count" of each request that arrived for the procedures, by offset. */
  private static List<String> requests(String procs, int offsetField, int countField)
      throws Exception {
    List<long[]> found = new ArrayList<>();
    for (String proc : procs.split(",")) {
      for (String call : Cluster.calls(proc)) {
        byte[] body = Cluster.bytes(Cluster.value(call, "body"));
        found.add(new long[] {Wire.varintField(body, offsetField),
            Wire.varintField(body, countField)});
      }
    }
    found.sort(Comparator.comparingLong(request -> request[0]));
    List<String> texts = new ArrayList<>();
    for (long[] request : found) {
      texts.add(request[0] + ":" + request[1]);
    }
    return texts;
  }

  private static InodeAttributes create(String path) {
    ErrorValue error = new ErrorValue();
    long file = natives.create(client, path, 0, 0644, true, false, true, (short) 1, 0, true,
        error, null);
    assertEquals(0, error.error);
    return new InodeAttributes(0, 0, 0, 0, 0, false, file);
  }

  @Test
  public void writesGoOutInGroupsOfUpTo16FollowingPages() throws Exception {
    InodeAttributes file = create("/grouped-writes");
    Object[][] cases = {
        // name, pages, requests
        // From page 12 (96 KiB): 16 pages to 224 KiB, then 4. A request holds at most 16 pages,
        // and the first ends at the 64 KiB cluster past its first 64 KiB of data.
        {"20 pages", whole(12, 20), List.of("98304:98304", "196608:32768", "229376:32768")},
        // The second half of a page follows the first in the file, but not as the next page.
        {"two halves", new int[][] {{40, 0, 4096}, {40, 4096, 4096}},
            List.of("327680:4096", "331776:4096")},
        // A group may begin inside its first page.
        {"inside", new int[][] {{41, 100, Page.SIZE - 100}, {42, 0, Page.SIZE}},
            List.of("335972:16284")},
    };
    for (Object[] c : cases) {
      Page[] pages = pages((int[][]) c[1]);
      Cluster.control("forget-calls");
      assertEquals(0, ToviClient.writeRPC(client, file.filePtr, pages, 0, false, null));
      assertEquals(0, ToviClient.flushJniBuffers(client, file.filePtr, 0));
      assertEquals((String) c[0], c[2], requests(WRITE_PROCS, 3, 2));
      release(pages);
    }
    assertEquals(0, ToviClient.closeFile(client, file.filePtr));
  }

  @Test
  public void readsGoOutInGroupsOfUpTo64ContiguousPages() throws Exception {
    InodeAttributes made = create("/grouped-reads");
    Page[] data = pages(whole(0, 96));
    assertEquals(0, ToviClient.writeRPC(client, made.filePtr, data, 0, true, null));
    assertEquals(0, ToviClient.closeFile(client, made.filePtr));
    release(data);

    ErrorValue error = new ErrorValue();
    InodeAttributes file = natives.open(client, "/grouped-reads", 0, error, null);
    assertEquals(0, error.error);
    Object[][] cases = {
        // name, pages, requests
        {"3 pages", whole(16, 3), List.of("131072:24576")},
        {"a gap", new int[][] {{16, 0, Page.SIZE}, {18, 0, Page.SIZE}},
            List.of("131072:8192", "147456:8192")},
        {"65 pages", whole(16, 65), List.of("131072:524288", "655360:8192")},
        // Reads need only the bytes to follow each other.
        {"two halves", new int[][] {{60, 0, 4096}, {60, 4096, 4096}}, List.of("491520:8192")},
    };
    for (Object[] c : cases) {
      int[][] layout = (int[][]) c[1];
      Page[] pages = pages(layout);
      Cluster.control("forget-calls");
      int bytes = 0;
      for (int[] page : layout) {
        bytes += page[2];
      }
      assertEquals(bytes, ToviClient.readRPC(client, file.filePtr, pages, 0, null, null, null,
          null, null, null));
      assertEquals((String) c[0], c[2], requests(READ_PROCS, 2, 3));
      release(pages);
    }
    assertEquals(0, ToviClient.closeFile(client, file.filePtr));
  }
}
