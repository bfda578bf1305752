package zelcast;

import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.Executor;
import java.util.concurrent.RejectedExecutionException;

/**
 * A group of speakers that plays one source in step: the Java face of
 * {@code zelcast_group}. Its members are connected {@link Client}s; each
 * keeps its own session with its speaker (payload, encryption, password,
 * volume), and the transport (play, pause, resume, seek, stop) belongs to
 * the group. The source is read once and every speaker plays each frame at
 * the same instant.
 *
 * <pre>{@code
 * try (Group g = new Group()) {
 *   g.setListener((event, member, text1, text2) -> ...);
 *   g.add(kitchen);                           // connected clients
 *   g.add(hall);
 *   g.playAudio("/sdcard/song.mp3", 0, -15.0f);
 *   ...                                       // pause, resume, seek, add, remove
 * }                                           // close: members stay connected, idle
 * }</pre>
 *
 * <p>While a client is a member, its {@link Client#playAudio},
 * {@link Client#pause}, {@link Client#resume}, {@link Client#stop} and
 * {@link Client#setProgress} are refused with {@link ResultCode#IN_GROUP};
 * {@link Client#setVolume} sets its own speaker's volume and
 * {@link Client#disconnect} takes it out of the group first.
 *
 * <p>Threads: any thread may call; calls on one group are serialised.
 * {@link #add} and {@link #playAudio} run the members' handshakes on the
 * caller's thread and block as {@link Client#playAudio} does, so an Android
 * application makes them off the main thread. The listener runs on the
 * group's event thread (see {@link GroupListener}), or on the executor set.
 *
 * <p>A group must be closed; one dropped without close is released once the
 * VM's collector finds it, with a warning naming where it was made.
 * Arguments are never null unless marked {@link Nullable}.
 */
public final class Group implements AutoCloseable {
  static {
    Native.load();
  }

  private static final ThreadLocal<Core> DELIVERING = new ThreadLocal<Core>();

  /** What the native layer holds: never the group itself, so a dropped group can be found. */
  static final class Core implements Cleanup.Resource {
    final Object lock = new Object();
    long handle;
    int calls;
    int delivering; // events the native layer is delivering now
    boolean closing;
    PlayState state = PlayState.IDLE;
    final List<Client> members = new ArrayList<Client>();
    volatile GroupListener listener;
    volatile Executor executor;
    Cleanup.Ref ref;

    @Override
    public void release() {
      close();
    }

    void close() {
      boolean wouldWait;
      synchronized (lock) {
        if (closing) return;
        closing = true;
        // The release waits for a call in flight and for the group's event
        // thread (perhaps this one): then another thread finishes it.
        wouldWait = calls > 0 || delivering > 0;
      }
      if (ref != null) ref.unregister();
      if (wouldWait || DELIVERING.get() == this) {
        Thread t = new Thread(new Runnable() {
          @Override
          public void run() {
            finishClose();
          }
        }, "zelcast-close");
        t.setDaemon(true);
        t.start();
      } else {
        finishClose();
      }
    }

    private void finishClose() {
      long h;
      boolean interrupted = false;
      synchronized (lock) {
        while (calls > 0) {
          try {
            lock.wait();
          } catch (InterruptedException e) {
            interrupted = true;
          }
        }
        h = handle;
        handle = 0;
        members.clear();
      }
      if (h != 0) nativeRelease(h);
      if (interrupted) Thread.currentThread().interrupt();
    }

    long enter() {
      synchronized (lock) {
        if (closing) throw new IllegalStateException("the group is closed");
        calls++;
        return handle;
      }
    }

    void exit() {
      synchronized (lock) {
        if (--calls == 0 && closing) lock.notifyAll();
      }
    }

    Client memberOf(long pointer) {
      synchronized (lock) {
        for (Client c : members) {
          if (c.memberPointer == pointer) return c;
        }
        return null;
      }
    }

    // Called by the native layer on the group's event thread.
    void dispatch(final int event, long member, byte[] text1, byte[] text2) {
      final Client c = memberOf(member);
      synchronized (lock) {
        if (closing) return;
        if (event == Event.GROUP_MEMBER_LEFT && c != null) members.remove(c);
        if (event == Event.STOPPED) state = PlayState.IDLE;
        delivering++;
      }
      try {
        deliverOrHandOver(event, c, text1, text2);
      } finally {
        synchronized (lock) {
          delivering--;
        }
      }
    }

    private void deliverOrHandOver(final int event, final Client c, byte[] text1, byte[] text2) {
      final GroupListener l = listener;
      if (l == null) return;
      final String t1 = Client.javaString(text1);
      final String t2 = Client.javaString(text2);
      Executor ex = executor;
      if (ex == null) {
        deliver(l, event, c, t1, t2);
        return;
      }
      try {
        ex.execute(new Runnable() {
          @Override
          public void run() {
            deliver(l, event, c, t1, t2);
          }
        });
      } catch (RejectedExecutionException e) {
        Log.write(Log.WARNING, "the group's executor refused an event (" + event + "): dropped");
      }
    }

    private void deliver(GroupListener l, int event, Client c, String t1, String t2) {
      Core outer = DELIVERING.get();
      DELIVERING.set(this);
      try {
        l.onGroupEvent(event, c, t1, t2);
      } catch (Throwable t) {
        Log.listenerThrew("the group listener", t);
      } finally {
        if (outer == null) DELIVERING.remove(); else DELIVERING.set(outer);
      }
    }
  }

  private final Core core = new Core();

  /** A new empty group, idle. */
  public Group() throws ZelcastException {
    core.handle = nativeNew(core);
    if (core.handle == 0) throw new ZelcastException(ResultCode.NO_MEMORY, "zelcast_group_new");
    core.ref = Cleanup.register(this, core, "Group");
  }

  /** Sets the listener for the group's events; null for none. */
  public void setListener(@Nullable GroupListener listener) {
    core.listener = listener;
  }

  /** Where the listener runs: null (the default) on the group's event thread, else on this executor. */
  public void setExecutor(@Nullable Executor executor) {
    core.executor = executor;
  }

  private interface MemberCall {
    int call(long group, long member);
  }

  private void onMember(String name, Client client, MemberCall c) throws ZelcastException {
    if (client == null) throw new NullPointerException("client");
    long g = core.enter();
    try {
      long m = client.core.enter();
      try {
        check(c.call(g, m), name);
      } finally {
        client.core.exit();
      }
    } finally {
      core.exit();
    }
  }

  /**
   * Adds a connected client. While the group plays, the member's handshake
   * runs on the caller's thread and it joins in step at the next packet
   * ({@link Event#GROUP_MEMBER_JOINED} follows). Fails with
   * {@link ResultCode#NOT_CONNECTED}, {@link ResultCode#IN_GROUP} (a member
   * of this or another group, or streaming a source of its own),
   * {@link ResultCode#GROUP_LATENCY} or the handshake's results.
   */
  public void add(final Client client) throws ZelcastException {
    if (client == null) throw new NullPointerException("client");
    final long pointer = client.nativePointer();
    onMember("add", client, new MemberCall() {
      @Override
      public int call(long g, long m) {
        return nativeAdd(g, m);
      }
    });
    synchronized (core.lock) {
      client.memberPointer = pointer;
      if (!core.members.contains(client)) core.members.add(client);
    }
  }

  /** Removes a member, which stays connected and idle; the others play on. Fails with {@link ResultCode#NOT_IN_GROUP}. */
  public void remove(Client client) throws ZelcastException {
    onMember("remove", client, new MemberCall() {
      @Override
      public int call(long g, long m) {
        return nativeRemove(g, m);
      }
    });
    synchronized (core.lock) {
      core.members.remove(client);
    }
  }

  /**
   * The member's play offset in milliseconds, -5,000 to 5,000: what its
   * speaker's own latency setting adds (positive: it plays that much later,
   * so its audio is sent that much earlier). Takes effect at the group's
   * next play, resume or seek.
   */
  public void setMemberOffsetMs(Client client, final int ms) throws ZelcastException {
    if (ms < -5000 || ms > 5000) throw new IllegalArgumentException("offset out of range: " + ms);
    onMember("setMemberOffsetMs", client, new MemberCall() {
      @Override
      public int call(long g, long m) {
        return nativeSetOffset(g, m, ms * 1000);
      }
    });
  }

  /** The members, in the order they were added; a copy. */
  public List<Client> getMembers() {
    long g = core.enter();
    try {
      long[] pointers = nativeMembers(g);
      List<Client> out = new ArrayList<Client>();
      if (pointers != null) {
        for (long p : pointers) {
          Client c = core.memberOf(p);
          if (c != null) out.add(c);
        }
      }
      return Collections.unmodifiableList(out);
    } finally {
      core.exit();
    }
  }

  /**
   * Opens {@code pathOrUrl} once and plays it to every member from
   * {@code startSeconds} at {@code volume} (the speaker's scale, as
   * {@link Client#playAudio}). A member whose handshake fails leaves the
   * group ({@link Event#GROUP_MEMBER_LEFT}) and the others play. Fails with
   * {@link ResultCode#GROUP_EMPTY}, {@link ResultCode#INVALID_ARGUMENT},
   * {@link ResultCode#OPEN_SOURCE}, {@link ResultCode#BAD_SOURCE},
   * {@link ResultCode#FAILED}.
   */
  public void playAudio(String pathOrUrl, long startSeconds, float volume) throws ZelcastException {
    if (pathOrUrl == null) throw new NullPointerException("pathOrUrl");
    byte[] text = Client.cString("pathOrUrl", pathOrUrl);
    long g = core.enter();
    try {
      check(nativePlayAudio(g, text, startSeconds, volume), "playAudio");
      synchronized (core.lock) {
        core.state = PlayState.PLAYING;
      }
    } finally {
      core.exit();
    }
  }

  /** Pauses every member as one. Fails with {@link ResultCode#NOT_RECORDING} when not playing. */
  public void pause() throws ZelcastException {
    long g = core.enter();
    try {
      check(nativePause(g), "pause");
      synchronized (core.lock) {
        core.state = PlayState.PAUSED;
      }
    } finally {
      core.exit();
    }
  }

  /** Resumes every member in step. Fails with {@link ResultCode#GROUP_EMPTY} or {@link ResultCode#NOT_RECORDING}. */
  public void resume() throws ZelcastException {
    long g = core.enter();
    try {
      check(nativeResume(g), "resume");
      synchronized (core.lock) {
        if (core.state == PlayState.PAUSED) core.state = PlayState.PLAYING;
      }
    } finally {
      core.exit();
    }
  }

  /** Stops streaming; the members stay in the group, connected and idle. */
  public void stop() throws ZelcastException {
    long g = core.enter();
    try {
      check(nativeStop(g), "stop");
    } finally {
      synchronized (core.lock) {
        core.state = PlayState.IDLE;
      }
      core.exit();
    }
  }

  /** Seeks every member as one to {@code seconds}. */
  public void seek(long seconds) throws ZelcastException {
    if (seconds < 0) throw new IllegalArgumentException("negative position: " + seconds);
    long g = core.enter();
    try {
      check(nativeSeek(g, seconds), "seek");
    } finally {
      core.exit();
    }
  }

  /**
   * Seeks every member as one to {@code ms} exactly (flushed, then the source
   * from the frame at {@code ms}, in step). Fails as {@link #seek}.
   *
   * @throws IllegalArgumentException when {@code ms} is negative
   */
  public void seekMs(long ms) throws ZelcastException {
    if (ms < 0) throw new IllegalArgumentException("negative position: " + ms);
    long g = core.enter();
    try {
      check(nativeSeekMs(g, ms), "seekMs");
    } finally {
      core.exit();
    }
  }

  /** The position in whole seconds of what the speakers play; 0 without a source. */
  public long getProgress() {
    long g = core.enter();
    try {
      return nativeGetProgress(g);
    } finally {
      core.exit();
    }
  }

  /**
   * The position in milliseconds of the frame every member plays now, as
   * {@link Client#getPositionMs}; 0 without a source. Never waits for a call
   * in progress.
   */
  public long getPositionMs() {
    long g = core.enter();
    try {
      return nativeGetPositionMs(g);
    } finally {
      core.exit();
    }
  }

  /** The duration of the source in whole seconds; 0 without a source. */
  public long getDuration() {
    long g = core.enter();
    try {
      return nativeGetDuration(g);
    } finally {
      core.exit();
    }
  }

  /** The length of the source in milliseconds, as {@link Client#getDurationMs}; 0 without a source. */
  public long getDurationMs() {
    long g = core.enter();
    try {
      return nativeGetDurationMs(g);
    } finally {
      core.exit();
    }
  }

  /**
   * The frame every member plays and when, as {@link Client#getTimestamp}:
   * the members play the same frame at the same instant.
   */
  public Timestamp getTimestamp() {
    long[] out = new long[2];
    int code;
    long g = core.enter();
    try {
      code = nativeGetTimestamp(g, out);
    } finally {
      core.exit();
    }
    return new Timestamp(out[0], out[1], code == ResultCode.OK);
  }

  /**
   * The group's playout delay, as {@link Client#setPlayoutDelayMs}; never
   * below the longest of its members' announced latencies and offsets.
   *
   * @throws IllegalArgumentException when {@code ms} is negative or above 10,000
   */
  public void setPlayoutDelayMs(int ms) throws ZelcastException {
    if (ms < 0 || ms > 10_000) throw new IllegalArgumentException("playout delay not in 0..10000 ms: " + ms);
    long g = core.enter();
    try {
      check(nativeSetPlayoutDelayMs(g, ms), "setPlayoutDelayMs");
    } finally {
      core.exit();
    }
  }

  /** What the group is doing, as its calls and events left it. */
  public PlayState getPlayState() {
    synchronized (core.lock) {
      return core.state;
    }
  }

  /**
   * Stops the group, removes every member (they stay connected and idle)
   * and frees it, without waiting: no event is delivered once close has
   * begun, and while a call on another thread or the group's listener is
   * still running, close returns at once and a thread of its own
   * ("zelcast-close") finishes it when they have returned. Any thread, the
   * listener's included. A second close does nothing.
   */
  @Override
  public void close() {
    core.close();
  }

  private static void check(int code, String call) throws ZelcastException {
    if (code != ResultCode.OK) throw new ZelcastException(code, call);
  }

  private static native long nativeNew(Core peer);
  private static native void nativeRelease(long handle);
  private static native int nativeAdd(long handle, long client);
  private static native int nativeRemove(long handle, long client);
  private static native int nativeSetOffset(long handle, long client, int us);
  private static native long[] nativeMembers(long handle);
  private static native int nativePlayAudio(long handle, byte[] path, long start, float volume);
  private static native int nativePause(long handle);
  private static native int nativeResume(long handle);
  private static native int nativeStop(long handle);
  private static native int nativeSeek(long handle, long seconds);
  private static native long nativeGetProgress(long handle);
  private static native long nativeGetDuration(long handle);
  private static native int nativeSeekMs(long handle, long ms);
  private static native long nativeGetPositionMs(long handle);
  private static native long nativeGetDurationMs(long handle);
  private static native int nativeGetTimestamp(long handle, long[] out);
  private static native int nativeSetPlayoutDelayMs(long handle, int ms);
}
