package com.tovi.test;

import com.tovi.fs.jni.ToviKeyValue;
import com.tovi.fs.jni.ToviPut;
import java.lang.ref.WeakReference;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;

/**
 * Put objects as a Java caller fills them in: cells grouped by family, a column's versions one
 * after another, and rowTotalBytes the key's, names' and values' bytes.
 *
 * <pre>
 *   ToviPut put = PutRows.of(ToviPut.PUT, "row1").family(1).cell("c", "v", 5).build();
 * </pre>
 */
public final class PutRows {
  /** Where cells of kind PUT and DELETE_COLUMNS start in serializedKeyValue, to test offsets. */
  private static final int PREFIX = 3;

  private final byte type;
  private final byte[] key;
  private final List<Integer> families = new ArrayList<>();
  private final List<Integer> counts = new ArrayList<>();
  private final List<ToviKeyValue> cells = new ArrayList<>();
  private final List<String> columns = new ArrayList<>();
  private long rowTimeStamp;
  private long totalBytes;

  private PutRows(byte type, byte[] key) {
    this.type = type;
    this.key = key;
    this.totalBytes = key.length;
  }

  public static PutRows of(byte type, String key) {
    return new PutRows(type, bytes(key));
  }

  public static byte[] bytes(String text) {
    return text.getBytes(StandardCharsets.UTF_8);
  }

  /** A put of one cell, the only version of its column. */
  public static ToviPut put(String key, int family, String column, String value, long version) {
    return of(ToviPut.PUT, key).family(family).cell(column, value, version).build();
  }

  /**
   * Collects garbage until none of the puts is held any longer, or for ten seconds at most; how
   * many are still held then. A native that keeps a reference keeps its put.
   */
  public static long stillHeld(List<WeakReference<ToviPut>> puts) throws InterruptedException {
    long deadline = System.nanoTime() + 10_000_000_000L;
    while (puts.stream().anyMatch(w -> w.get() != null) && System.nanoTime() < deadline) {
      System.gc();
      Thread.sleep(10);
    }
    return puts.stream().filter(w -> w.get() != null).count();
  }

  /** The cells that follow go into this family. */
  public PutRows family(int id) {
    families.add(id);
    counts.add(0);
    return this;
  }

  /** A cell of the current family. For deletes the value is ignored. */
  public PutRows cell(String column, String value, long version) {
    byte[] name = bytes(column);
    byte[] data = bytes(value == null ? "" : value);
    ToviKeyValue cell = new ToviKeyValue();
    cell.timestamp = version;
    if (type == ToviPut.PUT || type == ToviPut.DELETE_COLUMNS) {
      cell.serializedKeyValue = new byte[PREFIX + name.length + data.length];
      System.arraycopy(name, 0, cell.serializedKeyValue, PREFIX, name.length);
      System.arraycopy(data, 0, cell.serializedKeyValue, PREFIX + name.length, data.length);
      cell.columnOff = PREFIX;
      cell.columnLen = name.length;
      cell.valueOff = PREFIX + name.length;
      cell.valueLen = data.length;
    } else {
      cell.qualifier = name;
      cell.value = data;
    }
    cells.add(cell);
    columns.add(families.size() + "/" + column);
    counts.set(counts.size() - 1, counts.get(counts.size() - 1) + 1);
    totalBytes += name.length + data.length;
    return this;
  }

  /** Of a whole-row delete. */
  public PutRows at(long timestamp) {
    rowTimeStamp = timestamp;
    return this;
  }

  /** The last cell, made an exact-version delete. */
  public PutRows exact() {
    cells.get(cells.size() - 1).deleteColumn = true;
    return this;
  }

  public ToviPut build() {
    return fill(new ToviPut());
  }

  /** Fills in `put`, which may be of a subclass. */
  public <T extends ToviPut> T fill(T put) {
    for (int i = 0; i < cells.size(); i++) {
      ToviKeyValue cell = cells.get(i);
      cell.firstCell = i == 0 || !columns.get(i - 1).equals(columns.get(i));
      cell.lastCell = i == cells.size() - 1 || !columns.get(i + 1).equals(columns.get(i));
    }
    put.type = type;
    put.key = key;
    put.families = families.stream().mapToInt(Integer::intValue).toArray();
    put.cellsPerFamily = counts.stream().mapToInt(Integer::intValue).toArray();
    put.numFamilies = families.size();
    put.numCells = cells.size();
    put.keyvals = cells.toArray(new ToviKeyValue[0]);
    put.rowTotalBytes = totalBytes;
    put.rowTimeStamp = rowTimeStamp;
    return put;
  }
}
