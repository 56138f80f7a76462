package com.tovi.fs.jni;

import static com.tovi.test.TableRows.bytes;
import static com.tovi.test.TableRows.cells;
import static com.tovi.test.TableRows.constraint;
import static com.tovi.test.TableRows.put;
import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertNull;

import com.tovi.test.Cluster;
import com.tovi.test.HeldClock;
import com.tovi.test.Tables;
import java.util.ArrayList;
import java.util.List;
import java.util.function.Consumer;
import java.util.function.Function;
import org.junit.BeforeClass;
import org.junit.Test;

/** Rows read by key, and the schema of an open table. */
public class TableGetTest {
  private static final String GETS = "proc=35.3";

  private static ToviClient natives;
  private static long client;
  private static long table;

  @BeforeClass
  public static void openTable() throws Exception {
    natives = new ToviClient();
    client = Cluster.openClient(natives);
    Tables.make("/gets", "f", "g");
    put("/gets", "r1 1 c1 10 new", "r1 1 c1 5 old", "r1 1 c2 7 x", "r1 2 d 3 y", "r2 1 c1 4 two");
    table = Tables.open(natives, client, "/gets");
  }

  private static ToviGet get(String key, int maxVersions) {
    ToviGet get = new ToviGet();
    get.key = bytes(key);
    get.result = new ToviResult();
    get.rowConstraint = constraint(maxVersions);
    return get;
  }

  private static int getRows(long handle, Object... gets) {
    return ToviTableTools.GetRPC(client, handle, gets, false);
  }

  private static int calls() throws Exception {
    return Integer.parseInt(Cluster.value(Cluster.control("count", GETS), "count"));
  }

  @Test
  public void versionsOfTwoFamiliesAreReadInPlace() {
    ToviGet both = get("r1", 5);
    ToviGet missing = get("nothing", 5);
    ToviGet newest = get("r1", 1);
    assertEquals(0, getRows(table, both, missing, newest));
    assertNotEquals(0, both.arenaAddr);
    assertEquals(0, newest.arenaAddr);

    ToviResult result = both.result;
    assertEquals(List.of("1:c1@10=new", "1:c1@5=old", "1:c2@7=x", "2:d@3=y"), cells(result));
    assertArrayEquals(new int[] {1, 2}, result.cfIds);
    assertArrayEquals(new int[] {2, 1}, result.cellsPerFamily);
    // The per-column arrays are as long as the per-cell ones.
    assertArrayEquals(new int[] {2, 1, 1, 0}, result.versions);
    assertEquals(4, result.columnOffsets.length);
    assertEquals(result.bufSize, result.bbuf.capacity());
    assertEquals(List.of("1:c1@10=new", "1:c2@7=x", "2:d@3=y"), cells(newest.result));
    // A row that is not there leaves its result alone.
    assertNull(missing.result.bbuf);

    assertEquals(0, ToviTableTools.FreeArena(client, table, both.arenaAddr));
    assertEquals(0, ToviTableTools.FreeArena(client, table, 0));
    assertEquals(-22, ToviTableTools.FreeArena(client, 0, 0));
  }

  /**
   * A reply whose length is a few bytes off announces data that the get does not take: the get is
   * tried again, as on a lost connection, and its row read whole.
   */
  @Test
  public void aRowWhoseReplyLengthIsOffIsReadAgain() throws Exception {
    String value = "v".repeat(10_000);
    Tables.make("/gets-damaged", "f");
    put("/gets-damaged", "big 1 c 1 " + value);
    long damaged = Tables.open(natives, client, "/gets-damaged");
    // The clock held, the pause before the next try costs no time.
    try (HeldClock held = HeldClock.hold()) {
      for (String added : List.of("200", "16", "4294967295")) {
        int before = calls();
        Cluster.control("fault", GETS, "times=1", "do=lengthen", "value=" + added);
        ToviGet big = get("big", 1);
        assertEquals(added, 0, getRows(damaged, big));
        assertEquals(added, List.of("1:c@1=" + value), cells(big.result));
        assertEquals(added, before + 2, calls());
        assertEquals(0, ToviTableTools.FreeArena(client, damaged, big.arenaAddr));
      }
    }
  }

  @Test
  public void constraintsChooseFamiliesColumnsAndTimes() {
    ToviGet family = get("r1", 5);
    family.rowConstraint = constraint(5, 2);
    ToviGet column = get("r1", 5);
    column.rowConstraint = constraint(5, 1);
    column.rowConstraint.columnsPerFamily = new int[] {1};
    column.rowConstraint.columns = new byte[][] {bytes("c1")};
    column.rowConstraint.numColumns = 1;
    column.rowConstraint.minStamp = 5;
    column.rowConstraint.maxStamp = 10;
    // An empty filter is no filter.
    column.filter = new byte[0];
    assertEquals(0, getRows(table, family, column));
    assertEquals(List.of("2:d@3=y"), cells(family.result));
    assertEquals(List.of("1:c1@5=old"), cells(column.result));
    assertEquals(0, ToviTableTools.FreeArena(client, table, family.arenaAddr));

    ToviGet[] none = new ToviGet[0];
    assertEquals(0, ToviTableTools.GetRPC(client, table, none, true));
  }

  @Test
  public void rowsOfOneTabletShareRequestsOfAHundred() throws Exception {
    Tables.make("/many", "f");
    List<String> cells = new ArrayList<>();
    List<ToviGet> gets = new ArrayList<>();
    for (int i = 0; i < 101; i++) {
      String key = String.format("k%03d", i);
      cells.add(key + " 1 c 1 v" + i);
      gets.add(get(key, 1));
    }
    put("/many", cells.toArray(new String[0]));
    long many = Tables.open(natives, client, "/many");
    Cluster.control("forget-calls");
    assertEquals(0, getRows(many, gets.toArray()));
    assertEquals(2, calls());
    for (int i = 0; i < 101; i++) {
      assertEquals(List.of("1:c@1=v" + i), cells(gets.get(i).result));
    }
    assertEquals(0, ToviTableTools.FreeArena(client, many, gets.get(0).arenaAddr));

    // Rows of one tablet that the array does not keep together go apart, once the client knows
    // both tablets.
    Tables.split("/many", "k050");
    for (String key : new String[] {"k070", "k001"}) {
      ToviGet known = get(key, 1);
      assertEquals(0, getRows(many, known));
      assertEquals(0, ToviTableTools.FreeArena(client, many, known.arenaAddr));
    }
    Cluster.control("forget-calls");
    ToviGet[] apart = {get("k001", 1), get("k070", 1), get("k002", 1)};
    assertEquals(0, getRows(many, (Object[]) apart));
    assertEquals(3, calls());
    assertEquals(List.of("1:c@1=v2"), cells(apart[2].result));
    assertEquals(0, ToviTableTools.FreeArena(client, many, apart[0].arenaAddr));
    assertEquals(0, ToviClient.closeFile(client, many));
  }

  @Test
  public void rowsFollowTheirTabletWhenItSplitsOrMoves() throws Exception {
    Tables.make("/moving", "f");
    put("/moving", "a 1 c 2 va2", "a 1 c 1 va1", "n 1 c 1 vn", "p 1 c 1 vp", "z 1 c 1 vz");
    long moving = Tables.open(natives, client, "/moving");
    ToviGet first = get("a", 1);
    assertEquals(0, getRows(moving, first));
    assertEquals(0, ToviTableTools.FreeArena(client, moving, first.arenaAddr));

    // The client still takes one tablet for all: z, n and p come back ERANGE and go again, z on
    // its own and n and p together, each row into its own get object.
    Tables.split("/moving", "m");
    Cluster.control("forget-calls");
    ToviGet[] gets = {get("z", 1), get("a", 2), get("n", 1), get("p", 1)};
    assertEquals(0, getRows(moving, (Object[]) gets));
    assertEquals(List.of("1:c@1=vz"), cells(gets[0].result));
    assertEquals(List.of("1:c@2=va2", "1:c@1=va1"), cells(gets[1].result));
    assertEquals(List.of("1:c@1=vn"), cells(gets[2].result));
    assertEquals(List.of("1:c@1=vp"), cells(gets[3].result));
    assertEquals(3, calls());
    assertEquals(0, ToviTableTools.FreeArena(client, moving, gets[0].arenaAddr));

    // A tablet that moved answers ESTALE, and the request goes to its new place.
    ToviGet known = get("a", 1);
    assertEquals(0, getRows(moving, known));
    assertEquals(0, ToviTableTools.FreeArena(client, moving, known.arenaAddr));
    Cluster.control("move-tablet", "path=/moving", "key=a");
    Cluster.control("forget-calls");
    ToviGet again = get("a", 1);
    assertEquals(0, getRows(moving, again));
    assertEquals(List.of("1:c@2=va2"), cells(again.result));
    assertEquals(2, calls());
    assertEquals(0, ToviTableTools.FreeArena(client, moving, again.arenaAddr));
    assertEquals(0, ToviClient.closeFile(client, moving));
  }

  @Test
  public void rowStatusesDecideTheCall() throws Exception {
    // Statuses for the rows r1, r2; the result; whether r2 was filled.
    Object[][] cases = {
      {"0,34", 0, true},
      {"0,2", 0, false},
      {"22,0", 0, true},
      {"0,116", -116, false},
      {"0,27", -27, false},
      {"27,27", -27, false},
      {"0,5", -5, false},
    };
    for (Object[] c : cases) {
      Cluster.control("script-rows", "path=/gets", GETS, "statuses=" + c[0]);
      ToviGet[] gets = {get("r1", 1), get("r2", 1)};
      assertEquals("statuses " + c[0], c[1], getRows(table, (Object[]) gets));
      assertEquals("statuses " + c[0], c[2], gets[1].result.bbuf != null);
      if ((int) c[1] == 0) {
        assertEquals(0, ToviTableTools.FreeArena(client, table, gets[0].arenaAddr));
      } else {
        // The arena of a failed call is gone.
        assertEquals("statuses " + c[0], 0, gets[0].arenaAddr);
      }
    }
  }

  @Test
  public void rowsThatMoveTwiceStillFillTheirOwnResults() throws Exception {
    // The rows that went again are told once more that they moved.
    Cluster.control("script-rows", "path=/gets", GETS, "statuses=0,34,34");
    Cluster.control("script-rows", "path=/gets", GETS, "statuses=34,34");
    Cluster.control("forget-calls");
    ToviGet[] gets = {get("r2", 1), get("r1", 5), get("r2", 1)};
    assertEquals(0, getRows(table, (Object[]) gets));
    assertEquals(3, calls());
    assertEquals(List.of("1:c1@4=two"), cells(gets[0].result));
    assertEquals(List.of("1:c1@10=new", "1:c1@5=old", "1:c2@7=x", "2:d@3=y"),
        cells(gets[1].result));
    assertEquals(List.of("1:c1@4=two"), cells(gets[2].result));
    assertEquals(0, ToviTableTools.FreeArena(client, table, gets[0].arenaAddr));
  }

  @Test
  public void malformedGetsAreRefused() {
    List<Consumer<ToviGet>> spoilers = List.of(
        g -> g.key = null,
        g -> g.result = null,
        g -> g.rowConstraint = null,
        g -> g.filter = new byte[] {(byte) 0xff, 1},
        g -> g.rowConstraint.numFamilies = 2,
        g -> g.rowConstraint.numFamilies = -1,
        g -> g.rowConstraint.numColumns = 1,
        g -> {
          g.rowConstraint.numColumns = 2;
          g.rowConstraint.columns = new byte[][] {bytes("c1"), bytes("c2")};
          g.rowConstraint.columnsPerFamily = new int[] {3};
        },
        g -> {
          g.rowConstraint.numColumns = 1;
          g.rowConstraint.columns = new byte[][] {null};
          g.rowConstraint.columnsPerFamily = new int[] {1};
        },
        g -> {
          g.rowConstraint.numColumns = 2;
          g.rowConstraint.columns = new byte[][] {bytes("c1")};
          g.rowConstraint.columnsPerFamily = new int[] {2};
        },
        g -> g.rowConstraint.columnsPerFamily = new int[] {-1});
    for (int i = 0; i < spoilers.size(); i++) {
      ToviGet good = get("r2", 1);
      ToviGet bad = get("r1", 1);
      bad.rowConstraint = constraint(1, 1);
      spoilers.get(i).accept(bad);
      assertEquals("case " + i, -22, getRows(table, good, bad));
      assertEquals("case " + i, 0, good.arenaAddr);
    }
    assertEquals(-22, getRows(table, get("r1", 1), null));
    assertEquals(-22, getRows(table, new Object()));
    assertEquals(-22, ToviTableTools.GetRPC(client, table, null, false));
    assertEquals(-22, getRows(0, get("r1", 1)));
  }

  @Test
  public void schemaAndFamilyNames() throws Exception {
    long version = Long.parseLong(Cluster.value(Cluster.control("schema", "path=/gets"), "version"));
    assertNull(ToviTableTools.GetSchema(client, table, version));
    assertNotNull(ToviTableTools.GetSchema(client, table, version - 1));
    assertNull(ToviTableTools.GetSchema(client, 0, 0));

    ErrorValue error = new ErrorValue();
    assertEquals("g", ToviTableTools.GetColumnFamilyName(client, table, 2, error));
    assertEquals(2, ToviTableTools.GetColumnFamilyId(client, table, "g", error));
    assertEquals(0, error.error);

    // A family added since the table was opened is found after one refresh.
    Cluster.control("add-family", "path=/gets", "name=h");
    assertEquals(3, ToviTableTools.GetColumnFamilyId(client, table, "h", error));
    assertEquals(0, error.error);
    assertNotNull(ToviTableTools.GetSchema(client, table, version));

    // Each refusal: the result it must give, and the error it must leave.
    List<Function<ErrorValue, Object>> refusals = List.of(
        e -> ToviTableTools.GetColumnFamilyName(client, table, 99, e),
        e -> ToviTableTools.GetColumnFamilyId(client, table, "nope", e),
        e -> ToviTableTools.GetColumnFamilyId(client, table, null, e),
        e -> ToviTableTools.GetColumnFamilyName(client, 0, 1, e),
        e -> ToviTableTools.GetColumnFamilyId(client, 0, "f", e));
    Object[] results = {null, 0, 0, null, 0};
    int[] errors = {2, 2, 2, -22, -22};
    for (int i = 0; i < errors.length; i++) {
      ErrorValue e = new ErrorValue();
      assertEquals("case " + i, results[i], refusals.get(i).apply(e));
      assertEquals("case " + i, errors[i], e.error);
    }
    assertEquals(0, ToviTableTools.GetColumnFamilyId(client, 0, "f", null));
  }
}
