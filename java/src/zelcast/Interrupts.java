package zelcast;

import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Set;

/**
 * Thread.interrupt() for calls that wait inside the library, which the VM
 * cannot interrupt itself: while such a call runs, a watcher thread
 * ("zelcast-interrupts") looks at the calling thread every 10 ms and, once
 * it is interrupted, ends the call's wait. The watcher ends a second after
 * the last such call.
 */
final class Interrupts {
  static final class Watch {
    final Thread thread = Thread.currentThread();
    final Runnable abort;
    volatile boolean fired;

    Watch(Runnable abort) {
      this.abort = abort;
    }
  }

  private static final long PERIOD_MS = 10;
  private static final long IDLE_MS = 1000;
  private static final Set<Watch> WATCHED = new HashSet<Watch>();
  private static Thread watcher;

  private Interrupts() {}

  /** Watches the calling thread until {@link #end}; {@code abort} ends its call (it must not block). */
  static Watch begin(Runnable abort) {
    Watch w = new Watch(abort);
    synchronized (WATCHED) {
      WATCHED.add(w);
      if (watcher == null) {
        watcher = new Thread(new Runnable() {
          @Override
          public void run() {
            watch();
          }
        }, "zelcast-interrupts");
        watcher.setDaemon(true);
        watcher.start();
      }
      WATCHED.notifyAll();
    }
    return w;
  }

  static void end(Watch w) {
    synchronized (WATCHED) {
      WATCHED.remove(w);
    }
  }

  private static void watch() {
    List<Watch> now = new ArrayList<Watch>();
    for (;;) {
      now.clear();
      synchronized (WATCHED) {
        try {
          if (WATCHED.isEmpty()) {
            WATCHED.wait(IDLE_MS);
            if (WATCHED.isEmpty()) {
              watcher = null; // the next call that waits starts it again
              return;
            }
          }
          WATCHED.wait(PERIOD_MS);
        } catch (InterruptedException e) {
          continue; // the package's own thread: nobody asks it to stop
        }
        now.addAll(WATCHED);
      }
      for (Watch w : now) {
        if (w.fired || !w.thread.isInterrupted()) continue;
        w.fired = true;
        try {
          w.abort.run();
        } catch (Throwable t) {
          Log.write(Log.WARNING, "ending an interrupted call failed: " + Log.stackTrace(t));
        }
      }
    }
  }
}
