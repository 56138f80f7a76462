import com.sun.management.OperatingSystemMXBean;
import com.tovi.fs.jni.ErrorValue;
import com.tovi.fs.jni.InodeAttributes;
import com.tovi.fs.jni.Page;
import com.tovi.fs.jni.SecondaryFid;
import com.tovi.fs.jni.ToviClient;
import com.tovi.security.JNISecurity;
import com.tovi.test.Cluster;
import java.io.FileWriter;
import java.io.IOException;
import java.io.PrintWriter;
import java.lang.management.ManagementFactory;
import java.util.List;
import java.util.Locale;

/**
 * Reads and writes a plain file through the natives, in calls of 16 whole pages, and appends a
 * sample of each repetition to the file that TOVI_BENCH_SAMPLES names:
 *
 * <pre>
 *   java -Djava.library.path=DIR_OF_LIBTOVI -cp tovi.jar:tovi-jni-tests.jar:tovi-bench.jar \
 *       ToviBench [read] [write]
 * </pre>
 *
 * <p>The library's settings, the sizes, the repetitions and the flushes are those of the C
 * interface's cases, which the figures are set against.
 */
public final class ToviBench {
  private static final int CALL_PAGES = 16;
  private static final int CALL_BYTES = CALL_PAGES * Page.SIZE;
  private static final long FILE_BYTES = 64 << 20;
  // Writes are sent in the background: waiting for them now and then makes the figure theirs.
  private static final int CALLS_PER_FLUSH = 32;
  private static final long SECONDS_PER_REPETITION = 200_000_000L;
  private static final int REPETITIONS = 5;
  private static final String PATH = "/bench/java";

  private final ToviClient natives = new ToviClient();
  private final long client;
  private final Page[] pages = new Page[CALL_PAGES];
  private final PrintWriter samples;

  private ToviBench(PrintWriter samples) throws IOException {
    this.samples = samples;
    // As the C interface starts the library: its shared-memory pool of 2560 pages, aggregated
    // writes and as many writers.
    require(ToviClient.init(2560, null, false, true, 8, null, 0, 0, 0, 0, 0, 0, 0) == 0,
        "starting the library");
    JNISecurity.SetParsingDone();
    Cluster cluster = Cluster.current();
    client = natives.OpenClient(cluster.name, cluster.dudas, null, false);
    require(client != 0, "opening a client");
    for (int i = 0; i < CALL_PAGES; i++) {
      pages[i] = new Page();
      pages[i].allocateByteBuf(Page.SIZE, true, false);
      for (int b = 0; b < Page.SIZE; b++) {
        pages[i].bbuf.put(b, (byte) ("the quick brown fox ".charAt((i + b) % 20)));
      }
    }
  }

  public static void main(String[] cases) throws IOException {
    String path = System.getenv("TOVI_BENCH_SAMPLES");
    try (PrintWriter samples = new PrintWriter(new FileWriter(path != null ? path : "/dev/stdout",
        true))) {
      new ToviBench(samples).run(List.of(cases));
      if (samples.checkError()) {
        throw new IOException("writing a sample");
      }
    }
  }

  private void run(List<String> cases) {
    makeFile();
    if (cases.contains("read")) {
      InodeAttributes file = open(0);
      SecondaryFid chunk = new SecondaryFid();
      long[] offset = {0};
      measure("read", () -> {
        place(offset[0]);
        int read = ToviClient.readRPC(client, file.filePtr, pages, offset[0] + CALL_BYTES - 1,
            chunk, null, null, null, null, null);
        require(read == CALL_BYTES, "a read");
        offset[0] = (offset[0] + CALL_BYTES) % FILE_BYTES;
      });
      require(ToviClient.closeFile(client, file.filePtr) == 0, "closing a file");
    }
    if (cases.contains("write")) {
      // Overwritten in place, so that the servers' store does not grow.
      InodeAttributes file = open(1);
      long[] offset = {0};
      int[] calls = {0};
      measure("write", () -> {
        write(file.filePtr, offset[0]);
        offset[0] = (offset[0] + CALL_BYTES) % FILE_BYTES;
        if (++calls[0] % CALLS_PER_FLUSH == 0) {
          require(ToviClient.flushJniBuffers(client, file.filePtr, 0) == 0, "a flush");
        }
      });
      require(ToviClient.closeFile(client, file.filePtr) == 0, "closing a file");
    }
  }

  private void makeFile() {
    ErrorValue error = new ErrorValue();
    long file = natives.create(client, PATH, 0, 0644, true, false, true, (short) 1, 0, true,
        error, null);
    require(file != 0, "creating a file");
    for (long offset = 0; offset < FILE_BYTES; offset += CALL_BYTES) {
      write(file, offset);
    }
    require(ToviClient.closeFile(client, file) == 0, "closing a file");
  }

  private InodeAttributes open(int readWrite) {
    InodeAttributes file = natives.open(client, PATH, readWrite, new ErrorValue(), null);
    require(file != null, "opening a file");
    return file;
  }

  private void write(long file, long offset) {
    place(offset);
    require(ToviClient.writeRPC(client, file, pages, 0, false, null) == 0, "a write");
  }

  /** Makes the pages one call's worth of whole pages from `offset` on. */
  private void place(long offset) {
    for (int i = 0; i < CALL_PAGES; i++) {
      pages[i].pageId = offset / Page.SIZE + i;
      pages[i].validStart = 0;
      pages[i].validLen = Page.SIZE;
    }
  }

  /** Times repetitions of `call`, each as many calls as fill its time, after one to warm up. */
  private void measure(String name, Runnable call) {
    OperatingSystemMXBean os =
        (OperatingSystemMXBean) ManagementFactory.getOperatingSystemMXBean();
    for (int repetition = -1; repetition < REPETITIONS; repetition++) {
      long calls = 0;
      long cpuStart = os.getProcessCpuTime();
      long start = System.nanoTime();
      long now;
      do {
        call.run();
        calls++;
        now = System.nanoTime();
      } while (now - start < SECONDS_PER_REPETITION);
      long cpu = os.getProcessCpuTime() - cpuStart;
      if (repetition >= 0) {
        // name items bytes seconds cpuSeconds peakBytes
        samples.printf(Locale.ROOT, "%s %d %d %.9f %.9f 0%n", name, calls, calls * CALL_BYTES,
            (now - start) / 1e9, cpu / 1e9);
      }
    }
  }

  private static void require(boolean ok, String what) {
    if (!ok) {
      throw new IllegalStateException("Failed: " + what);
    }
  }
}
