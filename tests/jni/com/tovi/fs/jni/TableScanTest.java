package com.tovi.fs.jni;

import static com.tovi.test.TableRows.bytes;
import static com.tovi.test.TableRows.cells;
import static com.tovi.test.TableRows.constraint;
import static com.tovi.test.TableRows.key;
import static com.tovi.test.TableRows.put;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertNull;

import com.tovi.test.Cluster;
import com.tovi.test.HeldClock;
import com.tovi.test.Tables;
import java.util.ArrayList;
import java.util.List;
import java.util.function.Consumer;
import org.junit.BeforeClass;
import org.junit.Test;

/** Range scans, from tablet to tablet. */
public class TableScanTest {
  private static ToviClient natives;
  private static long client;
  private static long table;
  private static final List<String> KEYS = new ArrayList<>();

  @BeforeClass
  public static void openTable() throws Exception {
    natives = new ToviClient();
    client = Cluster.openClient(natives);
    Tables.make("/scans", "f", "g");
    List<String> cells = new ArrayList<>();
    for (char c = 'a'; c <= 't'; c++) {
      KEYS.add("row" + c);
      cells.add("row" + c + " 1 c 2 new" + c);
      cells.add("row" + c + " 1 c 1 old" + c);
      cells.add("row" + c + " 2 d 1 " + c);
    }
    put("/scans", cells.toArray(new String[0]));
    Tables.split("/scans", "rowg");
    Tables.split("/scans", "rowp");
    table = Tables.open(natives, client, "/scans");
  }

  private static ToviScan scan(String start, String stop) {
    ToviScan scan = new ToviScan();
    scan.startRow = bytes(start);
    scan.stopRow = bytes(stop);
    scan.rowConstraint = constraint(1);
    return scan;
  }

  private static long open(ToviScan scan) {
    long scanner = ToviTableTools.GetScanner(client, table, scan);
    assertNotEquals(0, scanner);
    return scanner;
  }

  /** A scanned row, read before its bytes go. */
  private static final class Row {
    final String key;
    final List<String> cells;

    Row(ToviResult result) {
      assertEquals(result.bufSize, result.bbuf.capacity());
      key = key(result);
      cells = cells(result);
    }
  }

  /** Every row of the scanner, `perCall` at a time into an array of `slots`. */
  private static List<Row> drain(long scanner, int perCall, int slots) {
    return drain(table, scanner, perCall, slots);
  }

  private static List<Row> drain(long table, long scanner, int perCall, int slots) {
    List<Row> rows = new ArrayList<>();
    for (;;) {
      ToviResult[] results = new ToviResult[slots];
      for (int i = 0; i < slots; i++) {
        results[i] = new ToviResult();
      }
      assertEquals(0, ToviTableTools.ScanNext(client, table, scanner, perCall, results));
      int filled = 0;
      while (filled < slots && results[filled].bbuf != null) {
        filled++;
      }
      for (int i = filled; i < slots; i++) {
        assertNull(results[i].bbuf);
      }
      if (filled == 0) {
        return rows;
      }
      for (int i = 0; i < filled; i++) {
        rows.add(new Row(results[i]));
      }
      // The rows of earlier calls may go now.
      assertEquals(0, ToviTableTools.ScannerClearOldBuffer(client, table, scanner));
    }
  }

  private static List<String> keys(List<Row> rows) {
    List<String> keys = new ArrayList<>();
    for (Row row : rows) {
      keys.add(row.key);
    }
    return keys;
  }

  @Test
  public void aScanCrossesTablets() {
    long scanner = open(scan("", ""));
    List<Row> rows = drain(scanner, 7, 7);
    assertEquals(KEYS, keys(rows));
    // Offsets count from the key's start.
    assertEquals(List.of("1:c@2=newt", "2:d@1=t"), rows.get(rows.size() - 1).cells);
    assertEquals(0, ToviTableTools.ScannerClose(client, table, scanner));
  }

  /**
   * A reply whose length is a few bytes off announces data that the scan does not take: the fetch is
   * tried again, as on a lost connection, and the rows come whole.
   */
  @Test
  public void aScanWhoseReplyLengthIsOffFetchesAgain() throws Exception {
    String value = "v".repeat(10_000);
    Tables.make("/scans-damaged", "f");
    put("/scans-damaged", "big 1 c 1 " + value, "small 1 c 1 s");
    long damaged = Tables.open(natives, client, "/scans-damaged");
    // The clock held, the pause before the next try costs no time.
    try (HeldClock held = HeldClock.hold()) {
      for (String added : List.of("200", "16", "4294967295")) {
        Cluster.control("forget-calls");
        Cluster.control("fault", "proc=35.2", "times=1", "do=lengthen", "value=" + added);
        long scanner = ToviTableTools.GetScanner(client, damaged, scan("", ""));
        assertNotEquals(added, 0, scanner);
        List<Row> rows = drain(damaged, scanner, 10, 10);
        assertEquals(added, List.of("big", "small"), keys(rows));
        assertEquals(added, List.of("1:c@1=" + value), rows.get(0).cells);
        assertEquals(added, "2", Cluster.value(Cluster.control("count", "proc=35.2"), "count"));
        assertEquals(0, ToviTableTools.ScannerClose(client, damaged, scanner));
      }
    }
  }

  @Test
  public void rangesConstraintsAndEmptyFilters() {
    ToviScan range = scan("rowe", "rowr");
    range.rowConstraint = constraint(2, 1);
    range.filter = new byte[0];
    range.shouldFlush = true;
    long scanner = open(range);
    List<Row> rows = drain(scanner, 100, 100);
    assertEquals(KEYS.subList(4, 17), keys(rows));
    assertEquals(List.of("1:c@2=newe", "1:c@1=olde"), rows.get(0).cells);
    assertEquals(0, ToviTableTools.ScannerClose(client, table, scanner));

    // A start key that equals the stop key asks for that row alone.
    scanner = open(scan("rowk", "rowk"));
    assertEquals(List.of("rowk"), keys(drain(scanner, 10, 10)));
    assertEquals(0, ToviTableTools.ScannerClose(client, table, scanner));
  }

  @Test
  public void noMoreRowsAreTakenThanTheArrayHolds() {
    long scanner = open(scan("", ""));
    // Asking for more than fit must not lose those that did not.
    assertEquals(KEYS, keys(drain(scanner, 5000, 3)));
    assertEquals(0, ToviTableTools.ScannerClose(client, table, scanner));
  }

  @Test
  public void malformedScansAreRefused() throws Exception {
    List<Consumer<ToviScan>> spoilers = List.of(
        s -> s.startRow = null,
        s -> s.stopRow = null,
        s -> s.rowConstraint = null,
        s -> s.rowConstraint.numColumns = 3,
        s -> s.filter = new byte[] {(byte) 0xff, 1});
    for (int i = 0; i < spoilers.size(); i++) {
      ToviScan bad = scan("", "");
      spoilers.get(i).accept(bad);
      assertEquals("case " + i, 0, ToviTableTools.GetScanner(client, table, bad));
    }
    assertEquals(0, ToviTableTools.GetScanner(client, table, null));
    assertEquals(0, ToviTableTools.GetScanner(client, table, new Object()));
    assertEquals(0, ToviTableTools.GetScanner(client, 0, scan("", "")));

    long scanner = open(scan("", ""));
    ToviResult[] results = {new ToviResult()};
    Object[][] refusals = {
      {ToviTableTools.ScanNext(client, table, 0, 1, results), -22},
      {ToviTableTools.ScanNext(client, table, scanner, 1, null), -22},
      {ToviTableTools.ScanNext(client, table, scanner, -1, results), -22},
      {ToviTableTools.ScanNext(client, table, scanner, 1, new ToviResult[1]), -22},
      {ToviTableTools.ScanNext(client, 0, scanner, 1, results), -22},
      {ToviTableTools.ScannerClearOldBuffer(client, table, 0), -22},
      {ToviTableTools.ScannerClearOldBuffer(client, 0, scanner), -22},
      {ToviTableTools.ScannerClose(client, table, 0), -22},
      {ToviTableTools.ScannerClose(client, 0, scanner), -22},
    };
    for (int i = 0; i < refusals.length; i++) {
      assertEquals("case " + i, refusals[i][1], refusals[i][0]);
    }
    assertNull(results[0].bbuf);
    assertEquals(0, ToviTableTools.ScannerClose(client, table, scanner));

    // A table that is being bulk loaded cannot be scanned.
    Tables.make("/loading", "f");
    Cluster.control("tune-table", "path=/loading", "bulk-load=1");
    long loading = Tables.open(natives, client, "/loading");
    assertEquals(0, ToviTableTools.GetScanner(client, loading, scan("", "")));
    assertEquals(0, ToviClient.closeFile(client, loading));
  }
}
