package com.tovi.fs.jni;

import static com.tovi.test.TableRows.bytes;
import static com.tovi.test.TableRows.constraint;
import static com.tovi.test.TableRows.put;
import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertNull;

import com.tovi.test.Cluster;
import com.tovi.test.Tables;
import java.nio.charset.StandardCharsets;
import java.util.List;
import java.util.concurrent.FutureTask;
import java.util.function.Consumer;
import org.junit.BeforeClass;
import org.junit.Test;

/** Counters that are added to and values that are appended to, in place. */
public class TableIncrementTest {
  private static ToviClient natives;
  private static long client;
  private static long table;

  @BeforeClass
  public static void openTable() throws Exception {
    natives = new ToviClient();
    client = Cluster.openClient(natives);
    Tables.make("/counts", "f", "g");
    table = Tables.open(natives, client, "/counts");
  }

  /** Columns of family 1, by name. */
  private static ToviIncrement increment(String key, String[] columns, long... deltas) {
    ToviIncrement increment = new ToviIncrement();
    increment.key = bytes(key);
    increment.deltas = deltas;
    increment.rowConstraint = constraint(1, 1);
    increment.rowConstraint.columnsPerFamily = new int[] {columns.length};
    increment.rowConstraint.numColumns = columns.length;
    increment.rowConstraint.columns = new byte[columns.length][];
    for (int i = 0; i < columns.length; i++) {
      increment.rowConstraint.columns[i] = bytes(columns[i]);
    }
    return increment;
  }

  private static int send(ToviIncrement increment) {
    return ToviTableTools.IncrementRPC(client, table, increment, true);
  }

  private static ToviKeyValue cell(String column, String value) {
    ToviKeyValue cell = new ToviKeyValue();
    String both = "<" + column + value + ">";
    cell.serializedKeyValue = bytes(both);
    cell.columnOff = 1;
    cell.columnLen = column.length();
    cell.valueOff = 1 + column.length();
    cell.valueLen = value.length();
    return cell;
  }

  /** An append to row `key` of family 2, with family 1 given but empty. */
  private static ToviPut append(String key, ToviKeyValue... cells) {
    ToviPut put = new ToviPut();
    put.key = bytes(key);
    put.type = ToviPut.PUT;
    put.numFamilies = 2;
    put.families = new int[] {1, 2};
    put.cellsPerFamily = new int[] {0, cells.length};
    put.keyvals = cells;
    put.numCells = cells.length;
    put.rowTimeStamp = -1;
    return put;
  }

  private static String value(ToviKeyValue cell) {
    return new String(cell.value, StandardCharsets.UTF_8);
  }

  @Test
  public void countersAddUp() {
    String[] columns = {"a", "b"};
    ToviIncrement first = increment("ctr", columns, 5, -2);
    assertEquals(0, send(first));
    assertArrayEquals(new long[] {5, -2}, first.newValues);
    assertNotEquals(0, first.timestamp);
    ToviIncrement second = increment("ctr", columns, 5, -2);
    assertEquals(0, send(second));
    assertArrayEquals(new long[] {10, -4}, second.newValues);
  }

  @Test
  public void aFailedColumnIsReportedAndTheOthersWritten() throws Exception {
    Cluster.control("script-rows", "path=/counts", "proc=35.4", "statuses=0,22,0");
    ToviIncrement increment = increment("three", new String[] {"x", "y", "z"}, 1, 2, 3);
    assertEquals(22, send(increment));
    assertEquals(1, increment.newValues[0]);
    assertEquals(3, increment.newValues[2]);
  }

  @Test
  public void callsFollowTheRowWhenItsTabletSplitsOrMoves() throws Exception {
    String[] columns = {"n"};
    assertEquals(0, send(increment("m1", columns, 1)));
    assertEquals(0, send(increment("z1", columns, 1)));
    ToviPut seed = append("z1", cell("v", "ab"));
    assertEquals(0, ToviTableTools.AppendRPC(client, table, seed, false, false));

    // The client's tablet answers ERANGE for a row that it no longer holds, and ESTALE once it
    // has moved.
    Tables.split("/counts", "t");
    ToviIncrement moved = increment("z1", columns, 1);
    assertEquals(0, send(moved));
    assertArrayEquals(new long[] {2}, moved.newValues);
    assertEquals(0, send(increment("m1", columns, 1)));
    Cluster.control("move-tablet", "path=/counts", "key=m1");
    ToviIncrement stale = increment("m1", columns, 1);
    assertEquals(0, send(stale));
    assertArrayEquals(new long[] {3}, stale.newValues);

    Cluster.control("move-tablet", "path=/counts", "key=z1");
    ToviPut appended = append("z1", cell("v", "cd"));
    assertEquals(0, ToviTableTools.AppendRPC(client, table, appended, true, true));
    assertEquals("abcd", value(appended.keyvals[0]));
  }

  @Test
  public void appendsReturnTheNewValuesOnlyWhenAsked() {
    ToviPut quiet = append("ap", cell("p", "12"), cell("q", "x"));
    assertEquals(0, ToviTableTools.AppendRPC(client, table, quiet, false, true));
    assertEquals(-1, quiet.rowTimeStamp);
    assertNull(quiet.keyvals[0].value);

    ToviPut told = append("ap", cell("p", "34"), cell("q", "y"));
    assertEquals(0, ToviTableTools.AppendRPC(client, table, told, true, false));
    assertEquals("1234", value(told.keyvals[0]));
    assertEquals("xy", value(told.keyvals[1]));
    assertNotEquals(-1, told.rowTimeStamp);
  }

  /**
   * A cell taken out of the put while its append is on the way: the answer has nowhere to go
   * whole, so nothing of it is written back, not even the row's time stamp.
   */
  @Test
  public void anAnswerThatLostACellWritesNothing() throws Exception {
    int before = Cluster.calls("35.6").size();
    Cluster.control("fault", "proc=35.6", "do=stall", "times=1");
    ToviPut put = append("gone", cell("p", "12"), cell("q", "x"));
    FutureTask<Integer> sent =
        new FutureTask<>(() -> ToviTableTools.AppendRPC(client, table, put, true, false));
    Thread sender = new Thread(sent);
    sender.start();
    // The cells were read before the request left, and the answer waits for the release.
    while (Cluster.calls("35.6").size() == before && !sent.isDone()) {
      Thread.sleep(10);
    }
    put.keyvals[1] = null;
    Cluster.control("release");
    assertEquals(-22, (int) sent.get());
    assertEquals(-1, put.rowTimeStamp);
    assertNull(put.keyvals[0].value);
  }

  @Test
  public void malformedIncrementsAreRefused() {
    List<Consumer<ToviIncrement>> spoilers = List.of(
        i -> i.key = null,
        i -> i.deltas = null,
        i -> i.deltas = new long[0],
        i -> i.rowConstraint = null,
        i -> i.rowConstraint.numFamilies = 5);
    for (int n = 0; n < spoilers.size(); n++) {
      ToviIncrement bad = increment("bad", new String[] {"a"}, 1);
      spoilers.get(n).accept(bad);
      assertEquals("case " + n, -22, send(bad));
      assertNull("case " + n, bad.newValues);
    }
    assertEquals(-22, ToviTableTools.IncrementRPC(client, table, null, false));
    assertEquals(-22, ToviTableTools.IncrementRPC(client, table, new Object(), false));
    assertEquals(-22, ToviTableTools.IncrementRPC(client, 0, increment("a", new String[] {"a"}, 1),
        false));
  }

  @Test
  public void malformedAppendsAreRefused() {
    // Spoilers of the put object, and the code that each must give.
    List<Consumer<ToviPut>> spoilers = List.of(
        p -> p.key = null,
        p -> p.type = ToviPut.PUT_WITH_CALLBACK,
        p -> p.numFamilies = 3,
        p -> p.cellsPerFamily = null,
        p -> p.cellsPerFamily[1] = -1,
        p -> p.keyvals = null,
        p -> p.cellsPerFamily[1] = 2,
        p -> p.keyvals[0] = null,
        p -> p.keyvals[0].serializedKeyValue = null,
        p -> p.keyvals[0].columnOff = -1,
        p -> p.keyvals[0].valueLen = 100,
        p -> p.keyvals[0].valueOff = Integer.MAX_VALUE);
    int[] codes = {-22, -22, -22, -22, -22, -22, 22, 22, 22, 22, 22, 22};
    for (int n = 0; n < spoilers.size(); n++) {
      ToviPut bad = append("bad", cell("c", "v"));
      spoilers.get(n).accept(bad);
      assertEquals("case " + n, codes[n], ToviTableTools.AppendRPC(client, table, bad, true, false));
      assertEquals("case " + n, -1, bad.rowTimeStamp);
    }
    assertEquals(-22, ToviTableTools.AppendRPC(client, table, null, true, false));
    assertEquals(-22, ToviTableTools.AppendRPC(client, 0, append("a", cell("c", "v")), true,
        false));
  }
}
