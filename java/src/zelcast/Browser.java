package zelcast;

/**
 * A browse for speakers, started by {@link Discovery#browse}, that reports
 * them to its {@link BrowseListener} until it is closed. A browse must be
 * closed: until then its thread runs. One dropped without close is stopped
 * once the VM's collector finds it, with a warning naming where it was
 * started.
 */
public final class Browser implements AutoCloseable {
  // The browse whose event the current thread is delivering, if any.
  private static final ThreadLocal<Core> DELIVERING = new ThreadLocal<Core>();

  static {
    Native.load();
  }

  /** What the native layer holds: never the browser itself, so a dropped browse can be found. */
  static final class Core implements Cleanup.Resource {
    final Object lock = new Object();
    final BrowseListener listener;
    long handle; // the native peer; 0 before start and once closed
    boolean closed;
    Cleanup.Ref ref;

    Core(BrowseListener listener) {
      this.listener = listener;
    }

    @Override
    public void release() {
      close();
    }

    void close() {
      long h;
      synchronized (lock) {
        if (closed) return;
        closed = true;
        h = handle;
        handle = 0;
      }
      if (ref != null) ref.unregister();
      nativeStop(h, DELIVERING.get() == this);
    }

    // Called by the native layer on the browse's thread for every event.
    void dispatch(int event, Speaker speaker) {
      synchronized (lock) {
        if (closed) return;
      }
      Core outer = DELIVERING.get();
      DELIVERING.set(this);
      try {
        switch (event) {
          case 1: listener.onSpeakerAppeared(speaker); break;
          case 2: listener.onSpeakerChanged(speaker); break;
          case 3: listener.onSpeakerGone(speaker); break;
          default: break;
        }
      } catch (Throwable t) {
        Log.listenerThrew("the browse listener", t);
      } finally {
        if (outer == null) DELIVERING.remove(); else DELIVERING.set(outer);
      }
    }
  }

  private final Core core;

  private Browser(BrowseListener listener) {
    core = new Core(listener);
  }

  static Browser start(BrowseListener listener) throws ZelcastException {
    if (listener == null) throw new NullPointerException("listener");
    Browser b = new Browser(listener);
    int[] code = new int[1];
    // Held while starting, so an event that closes the browse at once finds
    // its handle.
    synchronized (b.core.lock) {
      b.core.handle = nativeStart(b.core, code);
      if (b.core.handle == 0) throw new ZelcastException(code[0], "browse");
    }
    b.core.ref = Cleanup.register(b, b.core, "Browser");
    return b;
  }

  /**
   * Stops the browse: waits for an event being delivered on its thread (so
   * a listener must not wait for the thread that closes) and releases the
   * browse. No event is delivered once close has begun. Called inside one of
   * the browse's events, it returns at once and the thread ends after the
   * event. A second close does nothing.
   */
  @Override
  public void close() {
    core.close();
  }

  private static native long nativeStart(Core peer, int[] code);
  private static native void nativeStop(long handle, boolean insideListener);
}
