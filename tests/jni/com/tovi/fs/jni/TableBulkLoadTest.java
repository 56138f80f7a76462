package com.tovi.fs.jni;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotEquals;

import com.tovi.test.Cluster;
import com.tovi.test.PutRows;
import com.tovi.test.Tables;
import java.lang.ref.WeakReference;
import java.util.ArrayList;
import java.util.List;
import java.util.TreeSet;
import org.junit.BeforeClass;
import org.junit.Test;

public class TableBulkLoadTest {
  private static ToviClient natives;
  private static long client;

  @BeforeClass
  public static void openClient() throws Exception {
    natives = new ToviClient();
    client = Cluster.openClient(natives);
  }

  /** A table with the families 1 and 2 over two tablets, loaded whole or into its partition. */
  private static long table(String path, boolean full) throws Exception {
    Tables.make(path, "f", "g");
    Tables.split(path, "r0500");
    if (full) {
      Cluster.control("tune-table", "path=" + path, "bulk-load=1");
    }
    return Tables.open(natives, client, path);
  }

  /** Row i: two versions of one column in family 1, and one cell in family 2 for even rows. */
  private static ToviPut row(int i, byte type) {
    PutRows row = PutRows.of(type, String.format("r%04d", i)).family(1)
        .cell("a", "new" + i, 20).cell("a", "old" + i, 10);
    if (i % 2 == 0) {
      row.family(2).cell("b", "b" + i, 5);
    }
    return row.build();
  }

  private static ToviPut[] rows(int from, int to) {
    ToviPut[] rows = new ToviPut[to - from];
    for (int i = from; i < to; i++) {
      // Rows that ask for a callback are loaded like any other, and get none.
      rows[i - from] = row(i, i % 3 == 0 ? ToviPut.PUT_WITH_CALLBACK : ToviPut.PUT);
    }
    return rows;
  }

  private static List<String> expected(int count) {
    TreeSet<String> cells = new TreeSet<>();
    for (int i = 0; i < count; i++) {
      String key = String.format("r%04d", i);
      cells.add(key + "/1/a/20=new" + i);
      cells.add(key + "/1/a/10=old" + i);
      if (i % 2 == 0) {
        cells.add(key + "/2/b/5=b" + i);
      }
    }
    return new ArrayList<>(cells);
  }

  @Test
  public void fullAndIncrementalLoadsStoreEveryCell() throws Exception {
    for (boolean full : new boolean[] {true, false}) {
      String path = full ? "/full" : "/incremental";
      long table = table(path, full);
      long loader = ToviTableTools.GetBulkLoader(client, table);
      assertNotEquals(0, loader);
      List<WeakReference<ToviPut>> puts = new ArrayList<>();
      for (int from = 0; from < 1000; from += 250) {
        ToviPut[] batch = rows(from, from + 250);
        for (ToviPut put : batch) {
          puts.add(new WeakReference<>(put));
        }
        assertEquals(0, ToviTableTools.BulkLoaderAppend(client, table, loader, batch));
      }
      assertEquals(0, ToviTableTools.BulkLoaderClose(client, table, loader));
      assertEquals(path, expected(1000), new ArrayList<>(new TreeSet<>(TablePutTest.cells(path))));

      // The loader keeps no put object once it has the row.
      assertEquals(0, PutRows.stillHeld(puts));
    }
  }

  @Test
  public void refusalsGiveCodes() throws Exception {
    long table = table("/refused", true);
    assertEquals(0, ToviTableTools.GetBulkLoader(client, 0));
    long loader = ToviTableTools.GetBulkLoader(client, table);
    assertNotEquals(0, loader);

    ToviPut tooLarge = row(0, ToviPut.PUT);
    // 7 for each of three cells and 1 for each of two families on top.
    tooLarge.rowTotalBytes = (1L << 31) - 23;
    ToviPut largest = row(2, ToviPut.PUT);
    largest.rowTotalBytes = (1L << 31) - 24;
    ToviPut manyFamilies = PutRows.of(ToviPut.PUT, "r0003").build();
    manyFamilies.numFamilies = 65;
    manyFamilies.families = new int[65];
    manyFamilies.cellsPerFamily = new int[65];
    manyFamilies.keyvals = new ToviKeyValue[65];
    for (int i = 0; i < 65; i++) {
      manyFamilies.families[i] = 1 + i % 2;
      manyFamilies.cellsPerFamily[i] = 1;
      manyFamilies.keyvals[i] = row(3, ToviPut.PUT).keyvals[0];
      manyFamilies.keyvals[i].lastCell = true;
    }
    manyFamilies.numCells = 65;
    ToviPut brokenCell = row(4, ToviPut.PUT);
    brokenCell.keyvals[1].valueOff = 1 << 20;
    ToviPut unknownFamily = row(5, ToviPut.PUT);
    unknownFamily.families[0] = 9;

    Object[][] cases = {
        {"no loader", table, 0L, new ToviPut[] {row(1, ToviPut.PUT)}, 22},
        {"no table", 0L, loader, new ToviPut[] {row(1, ToviPut.PUT)}, 22},
        {"no rows", table, loader, new ToviPut[0], 22},
        {"a null array", table, loader, null, 22},
        {"a null row", table, loader, new ToviPut[] {null}, 22},
        {"a row too large", table, loader, new ToviPut[] {tooLarge}, 7},
        {"more than 64 families", table, loader, new ToviPut[] {manyFamilies}, 22},
        {"a cell past its array", table, loader, new ToviPut[] {brokenCell}, 22},
        {"a whole-row delete, which adds nothing", table, loader,
            new ToviPut[] {PutRows.of(ToviPut.DELETE_ROW, "r0000").at(5).build()}, 0},
        {"the largest row", table, loader, new ToviPut[] {largest}, 0},
    };
    for (Object[] c : cases) {
      assertEquals((String) c[0], (int) (Integer) c[4], ToviTableTools.BulkLoaderAppend(client,
          (Long) c[1], (Long) c[2], (ToviPut[]) c[3]));
    }
    // The loader's own refusals end the load, which reports the first of them when it closes.
    assertEquals(22, ToviTableTools.BulkLoaderAppend(client, table, loader,
        new ToviPut[] {unknownFamily}));
    assertEquals(0, ToviTableTools.BulkLoaderAppend(client, table, loader, rows(6, 8)));
    assertEquals(-22, ToviTableTools.BulkLoaderClose(client, table, 0));
    assertEquals(22, ToviTableTools.BulkLoaderClose(client, table, loader));

    long again = ToviTableTools.GetBulkLoader(client, table);
    assertEquals(0, ToviTableTools.BulkLoaderAppend(client, table, again, rows(10, 12)));
    assertEquals(22, ToviTableTools.BulkLoaderAppend(client, table, again, rows(11, 12)));
    assertEquals(22, ToviTableTools.BulkLoaderClose(client, table, again));
  }
}
