package com.tovi.test;

import com.tovi.fs.jni.ToviResult;
import com.tovi.fs.jni.ToviRowConstraint;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;

/** Rows of the test cluster's tables: seeded through its control commands, read from results. */
public final class TableRows {
  private TableRows() {}

  public static byte[] bytes(String text) {
    return text.getBytes(StandardCharsets.UTF_8);
  }

  /**
   * Stores cells, each given as "row family column version value" (a version of "-" leaves it to
   * the server).
   */
  public static void put(String path, String... cells) throws IOException, InterruptedException {
    List<String> words = new ArrayList<>(List.of("put-cells", "path=" + path));
    for (String cell : cells) {
      String[] parts = cell.split(" ", 5);
      words.add("row=" + parts[0]);
      words.add("family=" + parts[1]);
      words.add("column=" + parts[2]);
      if (!parts[3].equals("-")) {
        words.add("version=" + parts[3]);
      }
      words.add("value=" + (parts.length > 4 ? parts[4] : ""));
    }
    Cluster.control(words.toArray(new String[0]));
  }

  /** All versions of the families named, with no column or time limit. */
  public static ToviRowConstraint constraint(int maxVersions, int... families) {
    ToviRowConstraint constraint = new ToviRowConstraint();
    constraint.maxVersions = maxVersions;
    constraint.families = families;
    constraint.columnsPerFamily = new int[families.length];
    constraint.columns = new byte[0][];
    constraint.numFamilies = families.length;
    return constraint;
  }

  /** The bytes of a result's buffer at an offset. */
  public static String text(ToviResult result, int offset, int length) {
    byte[] out = new byte[length];
    ByteBuffer view = result.bbuf.duplicate();
    view.position(offset);
    view.get(out);
    return new String(out, StandardCharsets.UTF_8);
  }

  /** The key of a scanned row, which its buffer starts with. */
  public static String key(ToviResult result) {
    return text(result, 0, result.keyLength);
  }

  /** Every cell of a result as "family:column@version=value", in the result's order. */
  public static List<String> cells(ToviResult result) {
    List<String> cells = new ArrayList<>();
    int column = 0;
    int cell = 0;
    for (int f = 0; f < result.cfIds.length; f++) {
      for (int c = 0; c < result.cellsPerFamily[f]; c++, column++) {
        String name = text(result, result.columnOffsets[column], result.columnLengths[column]);
        for (int v = 0; v < result.versions[column]; v++, cell++) {
          cells.add(result.cfIds[f] + ":" + name + "@" + result.timestamps[cell] + "="
              + text(result, result.valueOffsets[cell], result.valueLengths[cell]));
        }
      }
    }
    return cells;
  }
}
