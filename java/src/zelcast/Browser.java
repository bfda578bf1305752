package zelcast;

/**
 * A browse for speakers, started by {@link Discovery#browse}, that reports
 * them to its {@link BrowseListener} until it is closed. A browse must be
 * closed: until then its thread runs and the VM keeps it and its listener.
 */
public final class Browser implements AutoCloseable {
  // The browse whose event the current thread is delivering, if any.
  private static final ThreadLocal<Browser> DELIVERING = new ThreadLocal<Browser>();

  static {
    Native.load();
  }

  private final Object lock = new Object();
  private final BrowseListener listener;
  private long handle; // the native peer; 0 before start and once closed
  private boolean closed;

  private Browser(BrowseListener listener) {
    this.listener = listener;
  }

  static Browser start(BrowseListener listener) throws ZelcastException {
    if (listener == null) throw new NullPointerException("listener");
    Browser b = new Browser(listener);
    int[] code = new int[1];
    // Held while starting, so an event that closes the browse at once finds
    // its handle.
    synchronized (b.lock) {
      b.handle = nativeStart(b, code);
      if (b.handle == 0) throw new ZelcastException(code[0], "browse");
    }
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
    long h;
    synchronized (lock) {
      if (closed) return;
      closed = true;
      h = handle;
      handle = 0;
    }
    nativeStop(h, DELIVERING.get() == this);
  }

  // Called by the native layer on the browse's thread for every event. An
  // exception thrown here is logged and cleared there.
  void dispatch(int event, Speaker speaker) {
    synchronized (lock) {
      if (closed) return;
    }
    Browser outer = DELIVERING.get();
    DELIVERING.set(this);
    try {
      switch (event) {
        case 1: listener.onSpeakerAppeared(speaker); break;
        case 2: listener.onSpeakerChanged(speaker); break;
        case 3: listener.onSpeakerGone(speaker); break;
        default: break;
      }
    } finally {
      if (outer == null) DELIVERING.remove(); else DELIVERING.set(outer);
    }
  }

  private static native long nativeStart(Browser peer, int[] code);
  private static native void nativeStop(long handle, boolean insideListener);
}
