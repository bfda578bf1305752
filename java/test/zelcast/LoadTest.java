package zelcast;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.lang.ref.WeakReference;
import java.util.HashSet;
import java.util.Set;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * Long runs of the JNI layer: many events on one library thread, many
 * clients one after the other. Run in a VM of its own with -Xcheck:jni (which
 * reports local references piling up on a thread) and with the VM's own
 * thread pools fixed, so the process's thread count means ours.
 */
class LoadTest {
  @TempDir File dir;

  static int osThreads() {
    String[] tasks = new File("/proc/self/task").list();
    return tasks == null ? -1 : tasks.length;
  }

  static int descriptors() {
    String[] fds = new File("/proc/self/fd").list();
    return fds == null ? -1 : fds.length;
  }

  static int javaThreads() {
    return Thread.getAllStackTraces().size();
  }

  static String counts() {
    return "threads " + osThreads() + " (java " + javaThreads() + "), descriptors " + descriptors()
        + ", global references " + Client.liveGlobalRefs();
  }

  @Test
  void twentyThousandVolumeEventsOnOneThreadLeaveNothingBehind() throws Exception {
    try (FakeSpeaker fake = new FakeSpeaker()) {
      fake.keepNoAudio();
      int threads = osThreads(), java = javaThreads(), globals = Client.liveGlobalRefs();
      final AtomicInteger count = new AtomicInteger();
      final Set<Thread> seen = new HashSet<Thread>();
      Client client = new Client();
      client.setListener(new Listener() {
        @Override
        public void onVolume(float volume, String speakerAddress) {
          count.incrementAndGet();
          synchronized (seen) {
            seen.add(Thread.currentThread());
          }
        }
      });
      client.connect("127.0.0.1", fake.rtspPort(), 2000);
      client.playAudio(Fixtures.wav(dir, "source.wav", 2).getPath(), 0, -15.0f);
      try (Fixtures.Remote r = new Fixtures.Remote(client.getDacpPort(), fake.header("OPTIONS", "Active-Remote"))) {
        r.send("/ctrl-int/1/setproperty?dmcp.device-volume=-17.25", 20000);
      }
      assertTrue(Timing.waitUntil(5000, () -> count.get() == 20000), "events " + count.get());
      assertEquals(1, seen.size(), "threads the events came on (one connection: one thread, attached once)");
      client.close();
      System.out.println("after 20,000 events and close: " + counts());
      assertTrue(Timing.waitUntil(10000, () -> osThreads() <= threads && javaThreads() <= java),
          "back to " + threads + " threads (java " + java + "): " + counts());
      assertEquals(globals, Client.liveGlobalRefs());
    }
  }

  @Test
  void hundredConnectAndCloseCyclesLeaveNoThreadDescriptorOrReference() throws Exception {
    try (FakeSpeaker fake = new FakeSpeaker()) {
      cycle(fake); // the VM and the speaker make what they keep on first use
      System.gc();
      final int threads = osThreads(), java = javaThreads(), fds = descriptors(), globals = Client.liveGlobalRefs();
      System.out.println("baseline: " + counts());
      WeakReference<Object> last = null;
      for (int i = 0; i < 100; ++i) last = cycle(fake);
      System.out.println("after 100 cycles: " + counts());
      assertTrue(Timing.waitUntil(10000, () -> osThreads() <= threads && javaThreads() <= java),
          "back to " + threads + " threads (java " + java + "): " + counts());
      assertTrue(Timing.waitUntil(5000, () -> descriptors() <= fds), "back to " + fds + ": " + counts());
      assertEquals(globals, Client.liveGlobalRefs());
      // The VM may let go of a closed client and its listener: no reference to them is left.
      final WeakReference<Object> gone = last;
      assertTrue(Timing.waitUntil(5000, () -> {
        System.gc();
        return gone.get() == null;
      }), "the last listener is still reachable");
    }
  }

  // Returns a weak reference to the cycle's listener.
  private WeakReference<Object> cycle(FakeSpeaker fake) throws Exception {
    Listener listener = new Listener() {};
    Client c = new Client();
    c.setListener(listener);
    c.connect("127.0.0.1", fake.rtspPort(), 2000);
    assertTrue(c.isConnected());
    c.close();
    return new WeakReference<Object>(listener);
  }
}
