import com.tovi.fs.jni.ErrorValue;
import com.tovi.fs.jni.ToviClient;
import com.tovi.fs.jni.ToviResult;
import com.tovi.fs.jni.ToviRowConstraint;
import com.tovi.fs.jni.ToviScan;
import com.tovi.fs.jni.ToviTableTools;
import com.tovi.security.JNISecurity;
import com.tovi.test.Cluster;
import java.io.FileWriter;
import java.io.IOException;
import java.io.PrintWriter;
import java.lang.management.ManagementFactory;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;

/**
 * Scans a table of made-up rows through the natives, as a Java reader does, and appends a sample
 * of each pass to the file that TOVI_BENCH_SAMPLES names.
 *
 * <pre>
 *   java -cp tovi.jar:tovi-jni-tests.jar:tovi-bench.jar TableScanBench TABLE ROWS PASS_ROWS
 * </pre>
 *
 * under the test cluster, whose TABLE has ROWS rows with the keys that it generates.
 */
public final class TableScanBench {
  private static final int ROWS_PER_CALL = 1000;
  private static final int WARM_UP_PASSES = 3;
  private static final int PASSES = 5;

  private TableScanBench() {}

  public static void main(String[] args) throws IOException {
    long rows = Long.parseLong(args[1]);
    int passRows = Integer.parseInt(args[2]);

    if (ToviClient.init(0, "error", false, true, 4, null, 0, 0, 0, 0, 0, 0, 0) != 0) {
      throw new IllegalStateException("the library did not start");
    }
    JNISecurity.SetParsingDone();
    Cluster cluster = Cluster.current();
    ToviClient natives = new ToviClient();
    long client = natives.OpenClient(cluster.name, cluster.dudas, null, false);
    ErrorValue error = new ErrorValue();
    long table = client == 0 ? 0 : natives.opentable(client, args[0], error, null);
    if (table == 0) {
      throw new IllegalStateException("cannot open " + args[0] + ": " + error.error);
    }

    ToviResult[] results = new ToviResult[ROWS_PER_CALL];
    for (int i = 0; i < results.length; i++) {
      results[i] = new ToviResult();
    }
    long start = 0;
    String samples = System.getenv("TOVI_BENCH_SAMPLES");
    try (PrintWriter out = new PrintWriter(
        samples != null ? new FileWriter(samples, StandardCharsets.UTF_8, true)
                        : new PrintWriter(System.out, true))) {
      for (int pass = 0; pass < WARM_UP_PASSES + PASSES; pass++) {
        long cpuBefore = processCpuNanos();
        long before = System.nanoTime();
        scan(client, table, results, start, passRows);
        double seconds = (System.nanoTime() - before) / 1e9;
        double cpuSeconds = (processCpuNanos() - cpuBefore) / 1e9;
        start = (start + passRows) % (rows - passRows);
        if (pass >= WARM_UP_PASSES) {
          out.printf("scan %d %d %.9f %.9f %d%n", passRows, passRows * 100L, seconds, cpuSeconds,
              peakBytes());
        }
      }
    }
    ToviClient.closeFile(client, table);
  }

  /** Reads `count` rows from the key of row `first` on, and touches each as a reader would. */
  private static void scan(long client, long table, ToviResult[] results, long first, int count) {
    ToviScan scan = new ToviScan();
    scan.startRow = String.format("row%010d", first).getBytes(StandardCharsets.UTF_8);
    scan.stopRow = new byte[0];
    scan.rowConstraint = new ToviRowConstraint();
    long scanner = ToviTableTools.GetScanner(client, table, scan);
    if (scanner == 0) {
      throw new IllegalStateException("no scanner");
    }
    long bytes = 0;
    for (int seen = 0; seen < count;) {
      check(ToviTableTools.ScanNext(client, table, scanner, ROWS_PER_CALL, results), "ScanNext");
      int filled = 0;
      while (filled < results.length && results[filled].bbuf != null) {
        ToviResult row = results[filled];
        bytes += row.valueLengths[0] + row.keyLength;
        row.bbuf = null;
        filled++;
      }
      if (filled == 0) {
        throw new IllegalStateException("the table ran out of rows after " + seen);
      }
      seen += filled;
      check(ToviTableTools.ScannerClearOldBuffer(client, table, scanner), "ScannerClearOldBuffer");
    }
    check(ToviTableTools.ScannerClose(client, table, scanner), "ScannerClose");
    if (bytes == 0) {
      throw new IllegalStateException("the rows were empty");
    }
  }

  private static void check(int result, String what) {
    if (result != 0) {
      throw new IllegalStateException(what + " failed with " + result);
    }
  }

  private static long processCpuNanos() {
    return ((com.sun.management.OperatingSystemMXBean) ManagementFactory
        .getOperatingSystemMXBean()).getProcessCpuTime();
  }

  /** The most that the process has had resident. */
  private static long peakBytes() throws IOException {
    for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
      if (line.startsWith("VmHWM:")) {
        return Long.parseLong(line.replaceAll("\\D", "")) * 1024;
      }
    }
    return 0;
  }
}
