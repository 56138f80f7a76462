package com.tovi.fs.jni;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertSame;
import static org.junit.Assert.assertTrue;

import com.tovi.test.Cluster;
import com.tovi.test.PutRows;
import com.tovi.test.Tables;
import com.tovi.test.Wire;
import java.lang.ref.WeakReference;
import java.net.URLDecoder;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.IdentityHashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.TreeSet;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.Consumer;
import org.junit.BeforeClass;
import org.junit.Test;

public class TablePutTest {
  private static final long NOW = Long.MAX_VALUE;
  private static ToviClient natives;
  private static long client;

  @BeforeClass
  public static void openClient() throws Exception {
    natives = new ToviClient();
    client = Cluster.openClient(natives);
  }

  /** A new table with the families 1 and 2, split at the keys given, and open. */
  private static long table(String path, String... splits) throws Exception {
    Tables.make(path, "f", "g");
    for (String key : splits) {
      Tables.split(path, key);
    }
    return Tables.open(natives, client, path);
  }

  /** The stored cells, each as "row/family/column/version=value". */
  static List<String> cells(String path) throws Exception {
    List<String> cells = new ArrayList<>();
    for (String line : Cluster.control("cells", "path=" + path).split("\n")) {
      if (line.isBlank()) {
        continue;
      }
      cells.add(field(line, "row") + "/" + field(line, "family") + "/" + field(line, "column") + "/"
          + field(line, "version") + "=" + field(line, "value"));
    }
    return cells;
  }

  private static List<String> sorted(List<String> cells) {
    return new ArrayList<>(new TreeSet<>(cells));
  }

  private static String field(String line, String key) {
    return URLDecoder.decode(Cluster.value(line, key), StandardCharsets.UTF_8);
  }

  private static int put(long table, ToviPut... puts) {
    return ToviTableTools.PutOrDeleteRPC(client, table, puts, true, true, false);
  }

  /** Records the chains that its flushes hand to done(). */
  static class Chained extends ToviPut {
    static final List<ToviPut> heads = Collections.synchronizedList(new ArrayList<>());

    @Override
    public void done() {
      heads.add(this);
    }
  }

  static class Throwing extends ToviPut {
    static final AtomicInteger calls = new AtomicInteger();

    @Override
    public void done() {
      calls.incrementAndGet();
      throw new IllegalStateException("done() fails");
    }
  }

  @Test
  public void thousandsOfTinyPutsAndTheirCallbacks() throws Exception {
    long table = table("/tiny", "k03000");
    for (int batch = 0; batch < 10; batch++) {
      ToviPut[] puts = new ToviPut[400];
      for (int i = 0; i < puts.length; i++) {
        puts[i] = PutRows.put(String.format("k%05d", batch * 400 + i), 1, "c", "v", 7);
      }
      assertEquals(0, ToviTableTools.PutOrDeleteRPC(client, table, puts, false, false, false));
    }
    assertEquals(0, ToviTableTools.FlushPuts(client, table));
    assertEquals(4000, cells("/tiny").size());

    // Over two tablets, so at least two buffers: one done() each, on the first put in key order,
    // with every other put of its buffer reached through `next`.
    List<Chained> asked = new ArrayList<>();
    for (int i = 999; i >= 0; i--) {
      asked.add(PutRows.of(ToviPut.PUT_WITH_CALLBACK, String.format("k%05d", i * 7)).family(2)
          .cell("q", "w", 3).fill(new Chained()));
    }
    for (Chained put : asked) {
      put.status = -1;
      put.next = put;
    }
    Chained.heads.clear();
    assertEquals(0, put(table, asked.toArray(new ToviPut[0])));
    assertTrue("done() calls: " + Chained.heads.size(), Chained.heads.size() >= 2);
    Map<ToviPut, Boolean> reached = new IdentityHashMap<>();
    for (ToviPut head : Chained.heads) {
      String previous = "";
      for (ToviPut p = head; p != null; p = p.next) {
        String key = new String(p.key, StandardCharsets.UTF_8);
        assertTrue(key + " after " + previous, key.compareTo(previous) > 0);
        assertNull("reached twice", reached.put(p, true));
        previous = key;
      }
      assertEquals(0, head.status);
    }
    assertEquals(asked.size(), reached.size());
    assertEquals(5000, cells("/tiny").size());

    // A done() that throws is the caller's fault, and takes nothing down.
    ToviPut[] throwing = new ToviPut[20];
    for (int i = 0; i < throwing.length; i++) {
      throwing[i] = PutRows.of(ToviPut.PUT_WITH_CALLBACK, "t" + i).family(1).cell("c", "v", 1)
          .fill(new Throwing());
    }
    assertEquals(0, put(table, throwing));
    assertTrue(Throwing.calls.get() >= 1);
    assertEquals(0, put(table, PutRows.put("after", 1, "c", "v", 1)));
    assertTrue(cells("/tiny").contains("after/1/c/1=v"));
  }

  @Test
  public void aFailedFlushReachesDoneAndTheCaller() throws Exception {
    long table = table("/failing");
    // The server's refusal of the row, and a reply without the rows' statuses, which fails the
    // flush in the client: done() and the caller are told either positive.
    String[][] faults = {
        {"script-rows", "path=/failing", "proc=35.1", "statuses=13"},
        {"fault", "proc=35.1", "do=reply", "body=%08%00"},
    };
    int[] told = {13, 22};
    for (int i = 0; i < faults.length; i++) {
      Cluster.control(faults[i]);
      Chained.heads.clear();
      ToviPut asked = PutRows.of(ToviPut.PUT_WITH_CALLBACK, "a" + i).family(1).cell("c", "v", 1)
          .fill(new Chained());
      assertEquals(told[i], put(table, asked));
      assertEquals(List.of(asked), Chained.heads);
      assertEquals(told[i], asked.status);
    }
    // The error was told once; what comes next is written.
    assertEquals(0, put(table, PutRows.put("b", 1, "c", "v", 1)));
    assertEquals(List.of("b/1/c/1=v"), cells("/failing"));

    // Without waiting, the call hears of it as a failure in the background (5) if the answer is
    // quick, and otherwise the next call is told the error itself.
    Cluster.control("script-rows", "path=/failing", "proc=35.1", "statuses=13");
    int result = ToviTableTools.PutOrDeleteRPC(client, table,
        new ToviPut[] {PutRows.put("c", 1, "c", "v", 1)}, false, true, false);
    if (result != 5) {
      assertEquals(0, result);
      assertEquals(13, ToviTableTools.FlushPuts(client, table));
    }
    assertEquals(0, ToviTableTools.FlushPuts(client, table));
  }

  @Test
  public void deletesOfRowsColumnsAndVersions() throws Exception {
    long table = table("/deletes");
    assertEquals(0, put(table,
        PutRows.of(ToviPut.PUT, "d1").family(1).cell("a", "a2", 2).cell("a", "a1", 1)
            .cell("b", "b1", 1).cell("c", "c1", 1).family(2).cell("e", "e1", 1).build(),
        PutRows.put("d2", 1, "a", "x", 5),
        PutRows.put("d3", 1, "a", "x", 5)));

    // A whole-row delete declares nothing at all, and is still sent.
    ToviPut rowDelete = PutRows.of(ToviPut.DELETE_ROW, "d2").at(10).build();
    rowDelete.rowTotalBytes = 0;
    assertEquals(0, put(table, rowDelete));
    assertEquals(0, put(table,
        PutRows.of(ToviPut.DELETE_COLUMNS, "d1").family(1).cell("a", null, 1).exact()
            .cell("b", null, 10).build(),
        PutRows.of(ToviPut.DELETE_QUALIFIERS, "d1").family(2).cell("e", null, 10).build(),
        PutRows.of(ToviPut.DELETE_QUALIFIERS, "d3").family(1).cell("", null, 10).build()));
    assertEquals(List.of("d1/1/a/2=a2", "d1/1/c/1=c1"), sorted(cells("/deletes")));
  }

  @Test
  public void aRowMutationGoesWholeOrNotAtAll() throws Exception {
    long table = table("/mutations");
    assertEquals(0, put(table, PutRows.put("m", 1, "y", "old", 1)));
    ToviPut part = PutRows.put("m", 1, "x", "new", 2);
    part.tableUuid = new byte[] {1, 2, 3, 4, 5};
    ToviPut[] mutation = {
        part,
        PutRows.of(ToviPut.DELETE_COLUMNS, "m").family(1).cell("y", null, 5).build(),
        PutRows.of(ToviPut.PUT, "m").build(),
    };
    assertEquals(0, ToviTableTools.PutOrDeleteRPC(client, table, mutation, true, true, true));
    assertEquals(List.of("m/1/x/2=new"), cells("/mutations"));

    // Parts that add up to more than a row may take are refused before any is buffered.
    ToviPut first = PutRows.put("n", 1, "x", "1", 1);
    ToviPut second = PutRows.put("n", 1, "z", "2", 1);
    first.rowTotalBytes = 1L << 30;
    second.rowTotalBytes = 1L << 30;
    assertEquals(7, ToviTableTools.PutOrDeleteRPC(client, table,
        new ToviPut[] {first, second}, true, true, true));
    assertEquals(0, ToviTableTools.FlushPuts(client, table));
    assertEquals(List.of("m/1/x/2=new"), cells("/mutations"));
    assertEquals(22, ToviTableTools.PutOrDeleteRPC(client, table,
        new ToviPut[] {first, null}, true, true, true));
  }

  @Test
  public void checkAndPut() throws Exception {
    long table = table("/checked");
    assertEquals(0, put(table, PutRows.put("r", 1, "q", "old", 1)));
    byte[] r = PutRows.bytes("r");
    byte[] q = PutRows.bytes("q");

    ToviPut missed = PutRows.put("r", 1, "n", "new", 2);
    missed.status = 7;
    assertEquals(0, ToviTableTools.CheckAndPutOrDeleteRPC(client, table, r, true, 1, q,
        PutRows.bytes("other"), missed, true));
    assertEquals(7, missed.status);

    ToviPut held = PutRows.of(ToviPut.PUT, "r").family(1).cell("n", "new", 2).family(2)
        .cell("m", "more", 3).build();
    assertEquals(0, ToviTableTools.CheckAndPutOrDeleteRPC(client, table, r, true, 1, q,
        PutRows.bytes("old"), held, true));
    assertEquals(1, held.status);
    assertEquals(List.of("r/1/n/2=new", "r/1/q/1=old", "r/2/m/3=more"), sorted(cells("/checked")));

    // A buffered put of the row is seen by the check when the call flushes first.
    assertEquals(0, ToviTableTools.PutOrDeleteRPC(client, table,
        new ToviPut[] {PutRows.put("r", 1, "q", "newer", 5)}, false, false, false));
    ToviPut delete = PutRows.of(ToviPut.DELETE_ROW, "r").at(NOW - 1).build();
    assertEquals(0, ToviTableTools.CheckAndPutOrDeleteRPC(client, table, r, true, 1, q,
        PutRows.bytes("newer"), delete, true));
    assertEquals(1, delete.status);
    assertEquals(List.of(), cells("/checked"));

    // A tablet that moved is looked up again for as long as the server says so; one that is stale
    // and stays where it was is given up.
    byte[] s = PutRows.bytes("s");
    Cluster.control("forget-calls");
    Cluster.control("fault", "proc=35.5", "times=3", "do=fail", "value=34");
    ToviPut retried = PutRows.put("s", 1, "n", "x", 1);
    assertEquals(0, ToviTableTools.CheckAndPutOrDeleteRPC(client, table, s, true, 1, q, null,
        retried, false));
    assertEquals(1, retried.status);
    assertEquals("4", Cluster.value(Cluster.control("count", "proc=35.5"), "count"));
    Cluster.control("fault", "proc=35.5", "times=2", "do=fail", "value=116");
    assertEquals(116, ToviTableTools.CheckAndPutOrDeleteRPC(client, table, s, true, 1, q, null,
        retried, false));
    Cluster.control("clear-faults");
    assertEquals(List.of("s/1/n/1=x"), cells("/checked"));

    // A table that takes bulk loads takes no conditional put, nor any other.
    Cluster.control("tune-table", "path=/checked", "bulk-load=1");
    assertEquals(95, ToviTableTools.CheckAndPutOrDeleteRPC(client, table, r, true, 1, q, null,
        held, false));
    assertEquals(95, put(table, PutRows.put("r", 1, "q", "v", 1)));

    ToviPut broken = PutRows.put("r", 1, "n", "new", 2);
    broken.keyvals = new ToviKeyValue[0];
    Object[][] refused = {
        {0L, r, held}, {table, null, held}, {table, r, null}, {table, r, broken},
    };
    for (Object[] c : refused) {
      assertEquals(Arrays.toString(c), -22, ToviTableTools.CheckAndPutOrDeleteRPC(client,
          (Long) c[0], (byte[]) c[1], true, 1, q, null, (ToviPut) c[2], false));
    }
  }

  /** The checksum that a conditional request carries: the XOR of little-endian 32-bit words. */
  private static long xorChecksum(byte[]... pieces) {
    long checksum = 0;
    int position = 0;
    for (byte[] piece : pieces) {
      for (byte b : piece) {
        checksum ^= (b & 0xffL) << (8 * (position++ % 4));
      }
    }
    return checksum;
  }

  @Test
  public void aConditionalRequestAsTheServerGetsIt() throws Exception {
    long table = table("/conditional");
    long version = Long.parseLong(
        Cluster.value(Cluster.control("schema", "path=/conditional"), "version"));
    // Five bytes, so that the payload's words do not start on the key's.
    byte[] key = PutRows.bytes("row01");
    // Family 9, which the table lacks, has no cells and must not be described.
    ToviPut put = PutRows.of(ToviPut.PUT, "row01").family(1).cell("a", "2", 2).cell("a", "1", 1)
        .family(9).family(2).cell("b", "bb", 3).build();
    ToviPut delete = PutRows.of(ToviPut.DELETE_ROW, "row01").at(5).build();
    Cluster.control("forget-calls");
    assertEquals(0, ToviTableTools.CheckAndPutOrDeleteRPC(client, table, key, true, 1,
        PutRows.bytes("a"), null, put, false));
    assertEquals(1, put.status);
    assertEquals(List.of("row01/1/a/1=1", "row01/1/a/2=2", "row01/2/b/3=bb"),
        sorted(cells("/conditional")));
    assertEquals(0, ToviTableTools.CheckAndPutOrDeleteRPC(client, table, key, true, 2,
        PutRows.bytes("b"), PutRows.bytes("bb"), delete, false));
    assertEquals(1, delete.status);
    assertEquals(List.of(), cells("/conditional"));

    List<String> calls = Cluster.calls("35.5");
    assertEquals(2, calls.size());
    byte[] sent = Cluster.bytes(Cluster.value(calls.get(0), "body"));
    byte[] data = Wire.bytesField(sent, 11);
    assertEquals(version, Wire.varintField(sent, 2));
    assertEquals("row01", new String(Wire.bytesField(sent, 3), StandardCharsets.UTF_8));
    assertEquals(1, Wire.varintField(sent, 4));
    assertEquals("a", new String(Wire.bytesField(sent, 5), StandardCharsets.UTF_8));
    assertNull(Wire.bytesField(sent, 6));
    assertEquals(0, Wire.varintField(sent, 8));
    assertEquals(xorChecksum(key, data), Wire.varintField(sent, 9));
    // Families 1 and 2, which the server reads by these lengths: the stored cells show it.
    assertEquals(2, Wire.count(sent, 10));
    byte[] first = Wire.bytesField(sent, 10);
    assertEquals(1, Wire.varintField(first, 1));
    long firstLength = Wire.varintField(first, 2);
    assertTrue(firstLength > 0 && firstLength < data.length);

    // A whole-row delete carries no cells: its checksum is the key's alone.
    byte[] deleted = Cluster.bytes(Cluster.value(calls.get(1), "body"));
    assertEquals(version, Wire.varintField(deleted, 2));
    assertEquals("bb", new String(Wire.bytesField(deleted, 6), StandardCharsets.UTF_8));
    assertEquals(1, Wire.varintField(deleted, 8));
    assertEquals(xorChecksum(key), Wire.varintField(deleted, 9));
    assertEquals(0, Wire.count(deleted, 10));
    assertNull(Wire.bytesField(deleted, 11));
  }

  /** A put that a caller broke in one way, with the code that the put gets for it. */
  private static Object[] broken(String what, Consumer<ToviPut> breakIt) {
    return new Object[] {what, breakIt};
  }

  @Test
  public void malformedPutsGiveCodesAndLeaveNoReferences() throws Exception {
    long table = table("/malformed");
    List<Object[]> cases = List.of(
        broken("negative cell count", p -> p.numCells = -1),
        broken("negative size", p -> p.rowTotalBytes = -5),
        broken("no key", p -> p.key = null),
        broken("no cells", p -> p.keyvals = null),
        broken("fewer cells than counted", p -> p.keyvals = Arrays.copyOf(p.keyvals, 1)),
        broken("a null cell", p -> p.keyvals[1] = null),
        broken("more families than ids", p -> p.numFamilies = 3),
        broken("no family ids", p -> p.families = null),
        broken("a negative family count", p -> p.cellsPerFamily[0] = -1),
        broken("a column past its array", p -> p.keyvals[0].columnOff = 1000),
        broken("a negative column offset", p -> p.keyvals[0].columnOff = -1),
        broken("a value past its array", p -> p.keyvals[1].valueLen = Integer.MAX_VALUE),
        broken("a negative value length", p -> p.keyvals[1].valueLen = -1),
        broken("no serialized cell", p -> p.keyvals[0].serializedKeyValue = null),
        broken("a value without its column", p -> p.keyvals[0].firstCell = false),
        broken("a column left open", p -> p.keyvals[1].lastCell = false),
        broken("a column name too long", p -> {
          p.keyvals[0].serializedKeyValue = new byte[70000];
          p.keyvals[0].columnOff = 0;
          p.keyvals[0].columnLen = 70000;
          p.keyvals[0].valueOff = 0;
          p.keyvals[0].valueLen = 0;
        }),
        broken("a callback put without its value", p -> {
          p.type = ToviPut.PUT_WITH_CALLBACK;
          p.keyvals[0].qualifier = PutRows.bytes("a");
        }),
        broken("a cell of a kind that writes none, without its column", p -> {
          p.type = 2;
          p.keyvals[0].serializedKeyValue = null;
        }));
    List<WeakReference<ToviPut>> puts = new ArrayList<>();
    for (Object[] c : cases) {
      @SuppressWarnings("unchecked")
      Consumer<ToviPut> breakIt = (Consumer<ToviPut>) c[1];
      ToviPut put = PutRows.of(ToviPut.PUT, "bad").family(1).cell("a", "1", 1).family(2)
          .cell("b", "2", 1).build();
      breakIt.accept(put);
      puts.add(new WeakReference<>(put));
      assertEquals((String) c[0], 22, put(table, PutRows.put("good", 1, "c", "v", 1), put));
      assertEquals((String) c[0], 0, put(table, PutRows.put("next", 1, "c", "v", 1)));
    }
    assertEquals(22, put(table, PutRows.put("a", 1, "c", "v", 1), null));
    assertEquals(22, ToviTableTools.PutOrDeleteRPC(client, table, null, true, true, false));
    assertEquals(22, ToviTableTools.PutOrDeleteRPC(client, 0, new ToviPut[0], true, true, false));
    assertEquals(22, ToviTableTools.FlushPuts(client, 0));
    assertEquals(0, ToviTableTools.PutOrDeleteRPC(client, table, new ToviPut[0], true, true,
        false));

    // What was written, and what failed, holds no put object any longer.
    ToviPut asked = PutRows.of(ToviPut.PUT_WITH_CALLBACK, "cb").family(1).cell("c", "v", 1)
        .build();
    puts.add(new WeakReference<>(asked));
    assertEquals(0, put(table, asked));
    asked = null;
    assertEquals(0, PutRows.stillHeld(puts));
    Set<String> stored = new TreeSet<>(cells("/malformed"));
    assertFalse(stored.toString(), stored.stream().anyMatch(c -> c.startsWith("bad/")));
    assertTrue(stored.contains("next/1/c/1=v") && stored.contains("cb/1/c/1=v"));
  }
}
