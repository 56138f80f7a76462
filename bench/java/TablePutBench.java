import com.tovi.fs.jni.ErrorValue;
import com.tovi.fs.jni.ToviClient;
import com.tovi.fs.jni.ToviKeyValue;
import com.tovi.fs.jni.ToviPut;
import com.tovi.fs.jni.ToviTableTools;
import com.tovi.security.JNISecurity;
import com.tovi.test.Cluster;
import java.io.FileWriter;
import java.io.IOException;
import java.io.PrintWriter;
import java.lang.management.ManagementFactory;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * Buffered puts of 100-byte rows from Java into the table that it is given, as tovi-bench's
 * tables/put makes them in C++: the key "row" and ten digits, and in family 1 the column "c" with
 * one version. Each pass makes its put objects, hands them over a thousand at a time and flushes.
 *
 * <pre>
 *   java -Djava.library.path=BUILD -cp tovi.jar:tovi-bench-java.jar TablePutBench TABLE
 * </pre>
 *
 * It appends one line for each repetition to the file that TOVI_BENCH_SAMPLES names:
 * "put items bytes seconds cpuSeconds peakBytes".
 */
public final class TablePutBench {
  private static final int VALUE_BYTES = 100;
  private static final int PUTS_PER_PASS = 20000;
  private static final int PUTS_PER_CALL = 1000;
  private static final int REPETITIONS = 5;
  private static final long NANOS_PER_REPETITION = 200_000_000L;
  private static final byte[] COLUMN = {'c'};
  private static final int MEM_POOL_PAGES = 2560;
  private static final int WRITER_THREADS = 4;

  private static long next;

  public static void main(String[] args) throws Exception {
    long client = openClient();
    ErrorValue error = new ErrorValue();
    long table = new ToviClient().opentable(client, args[0], error, null);
    require(table != 0, "opening " + args[0] + ": " + error.error);
    byte[] value = new byte[VALUE_BYTES];
    Arrays.fill(value, (byte) 'v');

    pass(client, table, value);
    List<String> samples = new ArrayList<>();
    for (int repetition = 0; repetition < REPETITIONS; repetition++) {
      long cpu = cpuNanos();
      long start = System.nanoTime();
      long passes = 0;
      do {
        pass(client, table, value);
        passes++;
      } while (System.nanoTime() - start < NANOS_PER_REPETITION);
      double seconds = (System.nanoTime() - start) / 1e9;
      double cpuSeconds = (cpuNanos() - cpu) / 1e9;
      long items = passes * PUTS_PER_PASS;
      samples.add("put " + items + " " + items * VALUE_BYTES + " " + seconds + " " + cpuSeconds
          + " " + peakBytes());
    }
    require(ToviClient.closeFile(client, table) == 0, "closing the table");
    String path = System.getenv("TOVI_BENCH_SAMPLES");
    try (PrintWriter out = path != null ? new PrintWriter(new FileWriter(path, true))
                                        : new PrintWriter(System.out)) {
      samples.forEach(out::println);
    }
  }

  private static void pass(long client, long table, byte[] value) {
    ToviPut[] puts = new ToviPut[PUTS_PER_CALL];
    for (int done = 0; done < PUTS_PER_PASS; done += PUTS_PER_CALL) {
      for (int i = 0; i < PUTS_PER_CALL; i++) {
        puts[i] = row(next++, value);
      }
      require(ToviTableTools.PutOrDeleteRPC(client, table, puts, false, false, false) == 0,
          "a put");
    }
    require(ToviTableTools.FlushPuts(client, table) == 0, "the puts");
  }

  private static ToviPut row(long index, byte[] value) {
    byte[] key = {'r', 'o', 'w', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0'};
    for (int i = key.length - 1; index > 0; i--, index /= 10) {
      key[i] = (byte) ('0' + index % 10);
    }
    ToviKeyValue cell = new ToviKeyValue();
    cell.serializedKeyValue = new byte[COLUMN.length + value.length];
    System.arraycopy(COLUMN, 0, cell.serializedKeyValue, 0, COLUMN.length);
    System.arraycopy(value, 0, cell.serializedKeyValue, COLUMN.length, value.length);
    cell.columnLen = COLUMN.length;
    cell.valueOff = COLUMN.length;
    cell.valueLen = value.length;
    cell.firstCell = true;
    cell.lastCell = true;
    cell.timestamp = 1;
    ToviPut put = new ToviPut();
    put.type = ToviPut.PUT;
    put.key = key;
    put.families = new int[] {1};
    put.cellsPerFamily = new int[] {1};
    put.numFamilies = 1;
    put.numCells = 1;
    put.keyvals = new ToviKeyValue[] {cell};
    put.rowTotalBytes = key.length + COLUMN.length + value.length;
    return put;
  }

  /**
   * Starts the library as tables/put does, with its memory pool and writer threads, and opens a
   * client of the test cluster.
   */
  private static long openClient() throws IOException {
    require(ToviClient.init(MEM_POOL_PAGES, "error", false, true, WRITER_THREADS, null, 0, 0, 0, 0, 0,
        0, 0) == 0, "starting the library");
    JNISecurity.SetParsingDone();
    Cluster cluster = Cluster.current();
    long client = new ToviClient().OpenClient(cluster.name, cluster.dudas, null, false);
    require(client != 0, "a client of " + cluster.name);
    return client;
  }

  private static long cpuNanos() {
    return ((com.sun.management.OperatingSystemMXBean) ManagementFactory
        .getOperatingSystemMXBean()).getProcessCpuTime();
  }

  /** The most that the process has had resident, in bytes. */
  private static long peakBytes() throws IOException {
    for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
      if (line.startsWith("VmHWM:")) {
        return 1024 * Long.parseLong(line.replaceAll("\\D", ""));
      }
    }
    return 0;
  }

  private static void require(boolean ok, String what) {
    if (!ok) {
      System.err.println("Failed: " + what);
      System.exit(1);
    }
  }
}
