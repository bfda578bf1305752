package zelcast;

import java.lang.ref.PhantomReference;
import java.lang.ref.ReferenceQueue;
import java.util.Collections;
import java.util.IdentityHashMap;
import java.util.Set;

/**
 * The safety net for objects that were never closed: each client, browse
 * and group registers here as it is made, with where it was made; one that
 * becomes unreachable while still open is released on the package's own
 * thread ("zelcast-cleaner", which runs only while such objects exist) and a warning naming where it was made is
 * logged. A close unregisters it. This is how the platform's own classes
 * guard their descriptors; it is a net, not a way to close: a dropped
 * object keeps its sockets and threads until the VM's collector finds it.
 */
final class Cleanup {
  /** What releases the native side of one object; it must not hold the object itself. */
  interface Resource {
    void release();
  }

  static final class Ref extends PhantomReference<Object> {
    private final Resource resource;
    private final String what;
    private final Throwable origin;

    Ref(Object owner, Resource resource, String what) {
      super(owner, QUEUE);
      this.resource = resource;
      this.what = what;
      this.origin = new Throwable("created here");
    }

    /** Called at close: the object no longer needs the net. */
    void unregister() {
      LIVE.remove(this);
      clear();
    }
  }

  private static final ReferenceQueue<Object> QUEUE = new ReferenceQueue<Object>();
  // Keeps the references themselves reachable until they are queued.
  private static final Set<Ref> LIVE = Collections.synchronizedSet(
      Collections.newSetFromMap(new IdentityHashMap<Ref, Boolean>()));
  private static final long IDLE_MS = 1000;
  private static Thread thread;

  private Cleanup() {}

  static Ref register(Object owner, Resource resource, String what) {
    Ref ref = new Ref(owner, resource, what);
    LIVE.add(ref);
    synchronized (Cleanup.class) {
      if (thread == null) {
        thread = new Thread(new Runnable() {
          @Override
          public void run() {
            drain();
          }
        }, "zelcast-cleaner");
        thread.setDaemon(true);
        thread.start();
      }
    }
    return ref;
  }

  // Runs while objects are registered; ends a second after the last has
  // gone, and the next registration starts it again.
  private static void drain() {
    for (;;) {
      Ref ref;
      try {
        ref = (Ref) QUEUE.remove(IDLE_MS);
      } catch (InterruptedException e) {
        continue; // the package's own thread: nobody asks it to stop
      }
      if (ref == null) {
        synchronized (Cleanup.class) {
          if (LIVE.isEmpty()) {
            thread = null;
            return;
          }
        }
        continue;
      }
      if (!LIVE.remove(ref)) continue; // closed meanwhile
      Log.write(Log.WARNING, "a zelcast " + ref.what + " was never closed and has been released now; it was created "
          + Log.stackTrace(ref.origin));
      try {
        ref.resource.release();
      } catch (Throwable t) {
        Log.write(Log.WARNING, "releasing a " + ref.what + " that was never closed failed: " + Log.stackTrace(t));
      }
    }
  }
}
