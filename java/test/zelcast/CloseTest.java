package zelcast;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.io.IOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.nio.channels.SocketChannel;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** Calls that must never hold an application's thread: close, disconnect and interrupt during a wait, and leaks. */
class CloseTest {
  /**
   * A loopback port whose listen queue is full: the kernel drops further
   * connection requests, so a connect to it waits for its time-out, as to a
   * host that never answers.
   */
  static final class SilentPort implements AutoCloseable {
    final ServerSocket server;
    final List<SocketChannel> fillers = new ArrayList<SocketChannel>();

    SilentPort() throws IOException {
      server = new ServerSocket(0, 1, InetAddress.getLoopbackAddress());
      InetSocketAddress at = new InetSocketAddress(InetAddress.getLoopbackAddress(), server.getLocalPort());
      try (Selector selector = Selector.open()) {
        for (int i = 0; i < 8; ++i) {
          SocketChannel ch = SocketChannel.open();
          ch.configureBlocking(false);
          fillers.add(ch);
          if (ch.connect(at)) continue;
          SelectionKey key = ch.register(selector, SelectionKey.OP_CONNECT);
          if (selector.select(50) == 0) break; // this one waits: the queue is full
          selector.selectedKeys().clear();
          key.cancel();
          selector.selectNow();
          ch.finishConnect();
        }
      }
    }

    int port() {
      return server.getLocalPort();
    }

    @Override
    public void close() throws IOException {
      for (SocketChannel ch : fillers) ch.close();
      server.close();
    }
  }

  static long millisSince(long t0) {
    return (System.nanoTime() - t0) / 1_000_000L;
  }

  // A connect waiting for a host that never answers, on a thread of its own;
  // returns the exception it ended with (or the time-out's), and its time.
  static final class Connecting extends Thread {
    final Client client;
    final int port;
    final AtomicReference<Throwable> ended = new AtomicReference<Throwable>();
    volatile long endedAt;
    volatile boolean interruptedAfter;

    Connecting(Client client, int port) {
      this.client = client;
      this.port = port;
    }

    @Override
    public void run() {
      try {
        client.connect("127.0.0.1", port, 6000);
      } catch (Throwable t) {
        ended.set(t);
      }
      endedAt = System.nanoTime();
      interruptedAfter = Thread.currentThread().isInterrupted();
    }

    int code() {
      Throwable t = ended.get();
      return t instanceof ZelcastException ? ((ZelcastException) t).getCode() : -1;
    }
  }

  // What ends the connect: close, disconnect or an interrupt of its thread.
  // Each returns within 100 ms, and the connect ends within 100 ms with
  // ABORTED; an interrupted thread keeps its flag.
  @Test
  void closeDisconnectAndInterruptEndAConnectWithin100Ms() throws Exception {
    try (SilentPort silent = new SilentPort()) {
      for (String how : new String[] {"close", "disconnect", "interrupt"}) {
        Client client = new Client();
        Connecting c = new Connecting(client, silent.port());
        c.start();
        Thread.sleep(300);
        assertTrue(c.isAlive(), how + ": the connect did not wait (the port's queue is not full)");
        long t0 = System.nanoTime();
        if (how.equals("close")) {
          client.close();
        } else if (how.equals("disconnect")) {
          client.disconnect(); // ends the connect and succeeds
        } else {
          c.interrupt();
        }
        long call = millisSince(t0);
        c.join(Timing.scaled(2000));
        long ended = (c.endedAt - t0) / 1_000_000L;
        System.out.println(how + ": returned in " + call + " ms, the connect ended in " + ended + " ms");
        assertTrue(call < Timing.scaled(100), how + " took " + call + " ms");
        assertTrue(ended < Timing.scaled(100), how + ": the connect ended after " + ended + " ms");
        assertEquals(ResultCode.ABORTED, c.code(), how + ": " + c.ended.get());
        assertEquals(how.equals("interrupt"), c.interruptedAfter, how + ": the interrupt flag");
        client.close();
      }
    }
  }

  @Test
  void aCallOnAnInterruptedThreadIsAbortedAtOnce() throws Exception {
    try (Client client = new Client()) {
      Thread.currentThread().interrupt();
      try {
        ZelcastException e = assertThrows(ZelcastException.class, () -> client.connect("127.0.0.1", 9, 1000));
        assertEquals(ResultCode.ABORTED, e.getCode());
        assertTrue(Thread.currentThread().isInterrupted());
      } finally {
        Thread.interrupted();
      }
    }
  }

  // Close while the listener sleeps 5 s: it returns at once, the listener
  // finishes on its own thread, no event follows, and the client's global
  // reference goes once the listener has returned.
  @Test
  void closeWhileAListenerSleepsReturnsWithin100Ms() throws Exception {
    final int globals = Client.liveGlobalRefs();
    final CountDownLatch inside = new CountDownLatch(1);
    final AtomicBoolean finished = new AtomicBoolean();
    final AtomicInteger events = new AtomicInteger();
    try (FakeSpeaker fake = new FakeSpeaker()) {
      Client client = new Client();
      client.setEventCallback((event, text1, text2) -> {
        events.incrementAndGet();
        inside.countDown();
        try {
          Thread.sleep(5000);
        } catch (InterruptedException e) {
          Thread.currentThread().interrupt();
        }
        finished.set(true);
      });
      client.connect("127.0.0.1", fake.rtspPort(), 2000);
      fake.dropConnection(); // the loss event
      assertTrue(inside.await(Timing.scaled(3000), TimeUnit.MILLISECONDS));
      long t0 = System.nanoTime();
      client.close();
      long took = millisSince(t0);
      System.out.println("close during a sleeping listener: " + took + " ms");
      assertTrue(took < Timing.scaled(100), "close took " + took + " ms");
      assertTrue(Timing.waitUntil(8000, () -> finished.get() && Client.liveGlobalRefs() == globals),
          "freed after the listener returned: " + Client.liveGlobalRefs());
      assertEquals(1, events.get());
    }
  }

  // The same for a group whose listener sleeps 5 s in the source's end.
  @Test
  void closeWhileAGroupListenerSleepsReturnsWithin100Ms(@TempDir File dir) throws Exception {
    final int globals = Client.liveGlobalRefs();
    final CountDownLatch inside = new CountDownLatch(1);
    final AtomicBoolean finished = new AtomicBoolean();
    final AtomicInteger events = new AtomicInteger();
    try (FakeSpeaker fake = new FakeSpeaker(); Client member = new Client()) {
      member.connect("127.0.0.1", fake.rtspPort(), 2000);
      Group group = new Group();
      group.setListener((event, m, text1, text2) -> {
        events.incrementAndGet();
        inside.countDown();
        try {
          Thread.sleep(5000);
        } catch (InterruptedException e) {
          Thread.currentThread().interrupt();
        }
        finished.set(true);
      });
      group.add(member);
      group.playAudio(Fixtures.wav(dir, "short.wav", 0.5).getPath(), 0, -15.0f);
      assertTrue(inside.await(Timing.scaled(8000), TimeUnit.MILLISECONDS), "the group's end event");
      long t0 = System.nanoTime();
      group.close();
      long took = millisSince(t0);
      System.out.println("group close during a sleeping listener: " + took + " ms");
      assertTrue(took < Timing.scaled(100), "close took " + took + " ms");
      assertThrows(IllegalStateException.class, group::getPositionMs);
      assertTrue(Timing.waitUntil(8000, () -> finished.get() && Client.liveGlobalRefs() == globals + 1),
          "freed after the listener returned: " + Client.liveGlobalRefs() + " from " + globals);
      assertEquals(1, events.get());
      assertTrue(member.isConnected(), "the member stays connected");
    }
  }

  static int descriptors() {
    String[] fds = new File("/proc/self/fd").list();
    return fds == null ? -1 : fds.length;
  }

  // 600 clients dropped without close: after a collection their sockets and
  // global references are back to where they were within 10 s, and each
  // left one warning naming where it was made.
  @Test
  void clientsNeverClosedAreReleasedWithAWarningEach() throws Exception {
    final List<String> warnings = new ArrayList<String>();
    Log.setListener((level, line) -> {
      if (line.contains("was never closed")) {
        synchronized (warnings) {
          warnings.add(line);
        }
      }
    }, Log.WARNING);
    try {
      new Client().close(); // what the VM and the library make on first use
      System.gc();
      final int fds = descriptors(), globals = Client.liveGlobalRefs();
      dropClients(600);
      System.out.println("600 clients dropped: " + descriptors() + " descriptors (from " + fds + ")");
      assertTrue(descriptors() >= fds + 600, "each client holds its sockets until it is found");
      long t0 = System.nanoTime();
      assertTrue(Timing.waitUntil(10000, () -> {
        System.gc();
        synchronized (warnings) {
          return descriptors() <= fds && Client.liveGlobalRefs() == globals && warnings.size() == 600;
        }
      }), "descriptors " + descriptors() + " (from " + fds + "), references " + Client.liveGlobalRefs() + " (from "
          + globals + "), warnings " + warnings.size());
      System.out.println("released in " + millisSince(t0) + " ms");
      String w = warnings.get(0);
      assertTrue(w.contains("a zelcast Client was never closed") && w.contains("dropClients"), w);
    } finally {
      Log.setListener(null, Log.INFO);
    }
  }

  // A group and a browse dropped without close: the same net, a warning
  // naming each kind, its global reference back.
  @Test
  void aGroupAndABrowseNeverClosedAreReleasedWithAWarning() throws Exception {
    final List<String> warnings = new ArrayList<String>();
    Log.setListener((level, line) -> {
      if (line.contains("was never closed")) {
        synchronized (warnings) {
          warnings.add(line);
        }
      }
    }, Log.WARNING);
    try {
      final int globals = Client.liveGlobalRefs();
      final boolean browsed = dropGroupAndBrowse();
      assertTrue(Timing.waitUntil(10000, () -> {
        System.gc();
        synchronized (warnings) {
          return Client.liveGlobalRefs() == globals && warnings.size() == (browsed ? 2 : 1);
        }
      }), "references " + Client.liveGlobalRefs() + " (from " + globals + "), warnings " + warnings);
      String all = String.join("\n", warnings);
      assertTrue(all.contains("a zelcast Group was never closed"), all);
      assertEquals(browsed, all.contains("a zelcast Browser was never closed"), all);
      assertTrue(all.contains("dropGroupAndBrowse"), all);
    } finally {
      Log.setListener(null, Log.INFO);
    }
  }

  // False when the machine has no interface to browse on.
  private static boolean dropGroupAndBrowse() throws ZelcastException {
    new Group();
    try {
      Discovery.browse(new BrowseListener() {});
      return true;
    } catch (ZelcastException e) {
      if (e.getCode() != ResultCode.CONNECT) throw e;
      return false;
    }
  }

  private static void dropClients(int n) throws ZelcastException {
    for (int i = 0; i < n; ++i) new Client();
  }
}
