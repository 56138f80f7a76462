package com.tovi.fs.jni;

import java.nio.ByteBuffer;
import java.util.Arrays;

/**
 * Fills the results of gets and scans with the rows that the natives packed for them: making
 * each array here costs a fraction of making it through JNI.
 */
final class ToviResults {
  private ToviResults() {}

  /**
   * Fills results[first] up to results[first + count - 1]. For each row in turn, ints holds its
   * offset in bytes, its length, the length of its key (or -1 to leave keyLength as it is), and the
   * numbers of its cells, columns and families; then the offset, the length and the versions of
   * each column, the offset and the length of each value, and the id and the number of columns of
   * each family. stamps holds the time stamp of each cell in turn.
   *
   * @return how many were filled: all, or those before the first null result
   */
  static int fill(ToviResult[] results, int first, int count, int[] ints, long[] stamps,
      ByteBuffer bytes) {
    int at = 0;
    int stamp = 0;
    for (int r = first; r < first + count; r++) {
      ToviResult result = results[r];
      if (result == null) {
        return r - first;
      }
      int offset = ints[at++];
      int size = ints[at++];
      int keyLength = ints[at++];
      int cells = ints[at++];
      int columns = ints[at++];
      int families = ints[at++];
      // The per-column arrays are as long as the per-cell ones, with 0 past the columns.
      result.columnOffsets = Arrays.copyOfRange(ints, at, at + cells);
      Arrays.fill(result.columnOffsets, columns, cells, 0);
      at += columns;
      result.columnLengths = Arrays.copyOfRange(ints, at, at + cells);
      Arrays.fill(result.columnLengths, columns, cells, 0);
      at += columns;
      result.versions = Arrays.copyOfRange(ints, at, at + cells);
      Arrays.fill(result.versions, columns, cells, 0);
      at += columns;
      result.valueOffsets = Arrays.copyOfRange(ints, at, at + cells);
      at += cells;
      result.valueLengths = Arrays.copyOfRange(ints, at, at + cells);
      at += cells;
      result.timestamps = Arrays.copyOfRange(stamps, stamp, stamp + cells);
      stamp += cells;
      result.cfIds = Arrays.copyOfRange(ints, at, at + families);
      at += families;
      result.cellsPerFamily = Arrays.copyOfRange(ints, at, at + families);
      at += families;
      result.bbuf = bytes.slice(offset, size);
      result.bufSize = size;
      if (keyLength >= 0) {
        result.keyLength = keyLength;
      }
    }
    return count;
  }
}
