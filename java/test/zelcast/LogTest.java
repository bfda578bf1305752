package zelcast;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** The log listener: the library's lines and the Java layer's own, by level, on the threads that wrote them. */
class LogTest {
  @TempDir File dir;

  /** Keeps "LEVEL line" with the name of the thread each came on. */
  static final class Lines implements LogListener {
    final List<String> lines = new ArrayList<String>();
    final List<String> threads = new ArrayList<String>();

    @Override
    public synchronized void onLog(int level, String line) {
      lines.add(level + " " + line);
      threads.add(Thread.currentThread().getName());
    }

    synchronized String find(String part) {
      for (String l : lines) if (l.contains(part)) return l;
      return null;
    }

    synchronized String threadOf(String part) {
      for (int i = 0; i < lines.size(); ++i) if (lines.get(i).contains(part)) return threads.get(i);
      return null;
    }

    synchronized int size() {
      return lines.size();
    }
  }

  @AfterEach
  void defaultOutput() {
    Log.setListener(null, Log.INFO);
  }

  static void connectOnce() throws Exception {
    try (FakeSpeaker fake = new FakeSpeaker(); Client c = new Client()) {
      c.connect("127.0.0.1", fake.rtspPort(), 2000);
    }
  }

  @Test
  void theLibrarysLinesPassByLevelAndStopWithTheListener() throws Exception {
    Lines l = new Lines();
    Log.setListener(l, Log.DEBUG);
    connectOnce();
    String line = l.find("connect to 127.0.0.1:");
    assertNotNull(line, l.lines.toString());
    assertTrue(line.startsWith(Log.INFO + " "), line);
    assertFalse(line.endsWith("\n"));
    assertEquals(Thread.currentThread().getName(), l.threadOf("connect to 127.0.0.1:"), "the caller's line");

    Lines quiet = new Lines();
    Log.setListener(quiet, Log.WARNING);
    connectOnce();
    assertEquals(null, quiet.find("connect to"), "an info line below the level");
    Log.setListener(quiet, Log.NONE);
    int before = l.size();
    connectOnce();
    assertEquals(0, quiet.size());
    assertEquals(before, l.size(), "the old listener is not called again");
    assertTrue(Log.getDropped() >= 0);
    assertThrows(IllegalArgumentException.class, () -> Log.setListener(l, -1));
  }

  @Test
  void theJavaLayersOwnLinesGoToTheListenerFromTheLibrarysThreads() throws Exception {
    Lines l = new Lines();
    Log.setListener(l, Log.INFO);
    try (FakeSpeaker fake = new FakeSpeaker(); Client c = new Client()) {
      c.setListener(new Listener() {
        @Override
        public void onVolume(float volume, String speakerAddress) {
          throw new IllegalStateException("thrown by the test's listener");
        }
      });
      c.connect("127.0.0.1", fake.rtspPort(), 2000);
      c.playAudio(Fixtures.wav(dir, "source.wav", 5).getPath(), 0, -15.0f);
      try (Fixtures.Remote r = new Fixtures.Remote(c.getDacpPort(), fake.header("OPTIONS", "Active-Remote"))) {
        r.send("/ctrl-int/1/setproperty?dmcp.device-volume=-3", 1);
      }
      assertTrue(Timing.waitUntil(3000, () -> l.find("thrown by the test's listener") != null), l.lines.toString());
    }
    String line = l.find("thrown by the test's listener");
    assertTrue(line.startsWith(Log.WARNING + " ") && line.contains("the event listener threw"), line);
    assertEquals("zelcast-event", l.threadOf("thrown by the test's listener"));
  }

  @Test
  void aListenerThatThrowsOrSetsTheListenerBreaksNothing() throws Exception {
    final AtomicReference<Throwable> inside = new AtomicReference<Throwable>();
    final List<String> seen = new ArrayList<String>();
    Log.setListener(new LogListener() {
      @Override
      public void onLog(int level, String line) {
        synchronized (seen) {
          seen.add(line);
        }
        try {
          Log.setListener(null, Log.INFO);
        } catch (Throwable t) {
          inside.compareAndSet(null, t);
        }
        throw new IllegalStateException("a log listener that throws");
      }
    }, Log.DEBUG);
    connectOnce();
    connectOnce();
    assertTrue(inside.get() instanceof IllegalStateException, String.valueOf(inside.get()));
    synchronized (seen) {
      assertTrue(seen.size() >= 2, seen.toString());
    }
  }
}
