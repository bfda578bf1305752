package zelcast;

import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.concurrent.Executor;
import java.util.concurrent.RejectedExecutionException;

/**
 * A client that streams audio to one network speaker: the Java face of
 * {@code zelcast_client}. Each method makes the C call of the same name and
 * throws {@link ZelcastException} with the library's result code, and the
 * cause in words where the library knows it, when it does not return
 * {@code ZELCAST_OK}.
 *
 * <pre>{@code
 * try (Client c = new Client()) {
 *   c.setEventCallback((event, text1, text2) -> ...);
 *   c.setEncode(true);                      // Apple Lossless, else PCM
 *   c.connect("192.168.1.20", 5000, 3000);
 *   c.playAudio("/sdcard/song.mp3", 0, -15.0f);
 *   ...                                     // pause, resume, seek
 *   c.stop();
 * }                                         // close: disconnects and frees
 * }</pre>
 *
 * <p>Threads: any thread may call. Calls on one client are serialised: a call
 * made while another thread is inside one waits for it. Calls that talk to the
 * speaker block (connect up to its time-out, playAudio up to 20 s per reply),
 * so an Android application makes them off the main thread. Such a call ends
 * at once when its thread is interrupted ({@link Thread#interrupt()}): it
 * throws a {@link ZelcastException} with {@link ResultCode#ABORTED}, the
 * thread keeps its interrupt flag, and the client is left disconnected. (The
 * package's calls report through {@code ZelcastException} throughout, so an
 * interrupted one does too, rather than with an {@code InterruptedIOException}.)
 * A call made on a thread already interrupted throws so at once.
 *
 * <p>{@link #close()}, {@link #disconnect()} and {@link #isConnected()} never
 * block the caller beyond 100 ms: a connect, handshake or source open in
 * progress on another thread is ended at once (that call throws
 * {@link ResultCode#ABORTED}).
 *
 * <p>A client must be closed: until then its sockets and threads stay. One
 * dropped without close is released once the VM's collector finds it
 * unreachable, with a warning in the log naming where it was made; that is a
 * safety net, not a way to close. After {@link #close()} every method but
 * close throws {@link IllegalStateException}.
 *
 * <p>Arguments are never null unless marked {@link Nullable}; a null there
 * throws {@link NullPointerException} naming the argument.
 *
 * <p>Native code: the package's natives live in {@code libzelcast_jni.so},
 * which links {@code libzelcast.so}; both are loaded with the first class of
 * the package that is used.
 */
public final class Client implements AutoCloseable {
  static {
    Native.load();
  }

  // The longest path or URL that the library keeps whole, in UTF-8 bytes.
  private static final int MAX_PATH_BYTES = 1023;
  // The client whose event the current thread is delivering, if any.
  private static final ThreadLocal<Core> DELIVERING = new ThreadLocal<Core>();

  /**
   * What the native layer holds: the handle, the calls in progress and the
   * listener, and never the client itself, so a client dropped without
   * close becomes unreachable and the safety net can release it.
   */
  static final class Core implements Cleanup.Resource {
    final Object lock = new Object();
    long handle; // the native peer; 0 once released
    int calls; // calls in progress
    boolean closing;
    boolean passwordSet;
    PlayState state = PlayState.IDLE;
    boolean lostWhileStreaming; // a resume reconnects and plays on
    volatile Listener listener;
    volatile EventCallback callback;
    volatile Executor executor;
    Cleanup.Ref ref;

    // A client that was never closed: the safety net's release.
    @Override
    public void release() {
      close();
    }

    void close() {
      long release = 0;
      synchronized (lock) {
        if (closing) return;
        closing = true;
        if (calls == 0) {
          release = handle;
          handle = 0;
        } else {
          // The last call to return releases it; their waits end now.
          nativeAbort(handle);
        }
      }
      if (ref != null) ref.unregister();
      if (release != 0) nativeClose(release);
    }

    long enter() {
      synchronized (lock) {
        if (closing) throw new IllegalStateException("the client is closed");
        calls++;
        return handle;
      }
    }

    void exit() {
      long release = 0;
      synchronized (lock) {
        if (--calls == 0 && closing && handle != 0) {
          release = handle;
          handle = 0;
        }
      }
      if (release != 0) nativeClose(release);
    }

    // Ends the waits of the calls in flight (an interrupted thread's).
    void abortCalls() {
      synchronized (lock) {
        if (handle != 0 && calls > 0) nativeAbort(handle);
      }
    }

    void setState(PlayState s) {
      synchronized (lock) {
        state = s;
      }
    }

    // Called by the native layer on a library thread for every event.
    void dispatch(final int event, byte[] text1, byte[] text2, final float volume) {
      final Listener l = listener;
      final EventCallback cb = callback;
      if (l == null && cb == null) return;
      synchronized (lock) {
        if (closing) return;
      }
      if (event == Event.STOPPED || event == Event.CONNECTION_LOST) {
        synchronized (lock) {
          lostWhileStreaming = event == Event.CONNECTION_LOST && state != PlayState.IDLE;
          state = PlayState.IDLE;
        }
      }
      final String t1 = javaString(text1);
      final String t2 = javaString(text2);
      Executor ex = executor;
      if (ex == null) {
        deliver(l, cb, event, t1, t2, volume);
        return;
      }
      try {
        ex.execute(new Runnable() {
          @Override
          public void run() {
            synchronized (lock) {
              if (closing) return;
            }
            deliver(l, cb, event, t1, t2, volume);
          }
        });
      } catch (RejectedExecutionException e) {
        Log.write(Log.WARNING, "the client's executor refused an event (" + event + "): dropped");
      }
    }

    private void deliver(Listener l, EventCallback cb, int event, String t1, String t2, float volume) {
      Core outer = DELIVERING.get();
      DELIVERING.set(this);
      try {
        if (cb != null) {
          cb.onEvent(event, t1, t2);
        } else {
          Event.deliver(l, event, t1, t2, volume);
        }
      } catch (Throwable t) {
        Log.listenerThrew("the event listener", t);
      } finally {
        if (outer == null) DELIVERING.remove(); else DELIVERING.set(outer);
      }
    }
  }

  final Core core = new Core();
  // The C client's address while in a group, which its events name it by.
  volatile long memberPointer;

  /** A flag of {@link #playFd}: the library owns the descriptor and closes it when done with it. */
  public static final int FD_CLOSE = 1;

  /** A new idle client: not connected, PCM, no encryption, volume -10.0. */
  public Client() throws ZelcastException {
    core.handle = nativeNew(core);
    if (core.handle == 0) throw new ZelcastException(ResultCode.NO_MEMORY, "zelcast_client_new");
    core.ref = Cleanup.register(this, core, "Client");
  }

  /**
   * Sets the listener for this client's events; null for none. It replaces
   * an {@link #setEventCallback event callback}. It may be changed at any
   * time; an event being delivered goes to the old one.
   */
  public void setListener(@Nullable Listener listener) {
    core.callback = null;
    core.listener = listener;
  }

  /**
   * Sets the one-method form of the listener (a lambda will do); null for
   * none. It replaces a {@link #setListener listener}.
   */
  public void setEventCallback(@Nullable EventCallback callback) {
    core.listener = null;
    core.callback = callback;
  }

  /**
   * Where the listener's methods run: null (the default) on the library's
   * own threads as {@link Listener} describes, else on this executor, e.g.
   * {@code ContextCompat.getMainExecutor(context)} for an Android app's main
   * thread. An executor that runs one task at a time keeps the events in the
   * order they came. Events raised once close has begun are not run.
   */
  public void setExecutor(@Nullable Executor executor) {
    core.executor = executor;
  }

  /**
   * The payload: {@code true} for Apple Lossless frames, {@code false} for
   * 16-bit PCM. Refused with {@link ResultCode#CONNECTED} while connected.
   */
  public void setEncode(boolean alac) throws ZelcastException {
    long h = core.enter();
    try {
      check(nativeSetEncode(h, alac), "setEncode");
    } finally {
      core.exit();
    }
  }

  /**
   * AES-128 encryption of the audio, with the key wrapped under the key text
   * ({@link #setKeyText}). Refused with {@link ResultCode#CONNECTED} while
   * connected.
   */
  public void setEncrypt(boolean encrypt) throws ZelcastException {
    long h = core.enter();
    try {
      check(nativeSetEncrypt(h, encrypt), "setEncrypt");
    } finally {
      core.exit();
    }
  }

  // The steps of one call that may wait for the speaker or a source.
  private interface Blocking {
    int call(long handle);
  }

  // Runs a call that may wait, under the interrupt watch; throws with the
  // library's detail when it fails.
  private void blocking(String name, Blocking b) throws ZelcastException {
    long h = core.enter();
    int code;
    Interrupts.Watch w = null;
    String detail = null;
    try {
      if (Thread.currentThread().isInterrupted()) {
        throw new ZelcastException(ResultCode.ABORTED, name, "the calling thread is interrupted");
      }
      w = Interrupts.begin(new Runnable() {
        @Override
        public void run() {
          core.abortCalls();
        }
      });
      try {
        code = b.call(h);
      } finally {
        Interrupts.end(w);
      }
      if (w.fired) {
        code = ResultCode.ABORTED;
        detail = "the calling thread was interrupted";
      } else if (code != ResultCode.OK) {
        detail = javaString(nativeGetLastError(h));
      }
    } finally {
      core.exit();
    }
    if (code != ResultCode.OK) throw new ZelcastException(code, name, detail);
  }

  /**
   * Opens the RTSP connection to the speaker at {@code host} (dotted IPv4
   * text, or a host name: ".local" names through multicast DNS first) and
   * {@code port} within {@code timeoutMillis}, and starts the remote-control
   * server. Fails with {@link ResultCode#CONNECTED},
   * {@link ResultCode#NO_SESSION}, {@link ResultCode#TIMEOUT},
   * {@link ResultCode#CONNECT} (refused, unreachable: the message says which,
   * with the address), {@link ResultCode#HOST_NOT_FOUND},
   * {@link ResultCode#ADDRESS_FAMILY} (an IPv6 address) or
   * {@link ResultCode#ABORTED} (a close, a disconnect or an interrupt).
   */
  public void connect(String host, int port, int timeoutMillis) throws ZelcastException {
    if (host == null) throw new NullPointerException("host");
    if (port < 0 || port > 65535) throw new IllegalArgumentException("port out of range: " + port);
    if (timeoutMillis < 0) throw new IllegalArgumentException("negative time-out: " + timeoutMillis);
    final byte[] text = cString("host", host);
    final int timeout = timeoutMillis;
    final int p = port;
    blocking("connect", new Blocking() {
      @Override
      public int call(long h) {
        return nativeConnect(h, text, p, timeout);
      }
    });
  }

  /**
   * Connects to a speaker found by {@link Discovery#browse} or
   * {@link Discovery#scan}: sets the payload and encryption as
   * {@link Speaker#playable()} says (encryption needs {@link #setKeyText}),
   * then connects to its address and port within {@code timeoutMillis}.
   * A speaker that asks for a password needs one set first
   * ({@link #setPassword}): without, this fails with {@link ResultCode#AUTH}
   * and changes nothing. Fails as {@link #connect} does, with
   * {@link ResultCode#UNSUPPORTED} when the speaker is not playable (nothing
   * changed), or with {@link ResultCode#CONNECTED}.
   */
  public void connectSpeaker(Speaker speaker, int timeoutMillis) throws ZelcastException {
    if (speaker == null) throw new NullPointerException("speaker");
    if (timeoutMillis < 0) throw new IllegalArgumentException("negative time-out: " + timeoutMillis);
    final byte[][] texts = speaker.nativeTexts();
    final byte[][] txt = speaker.nativeTxt();
    // The library's choice of codec and encryption, made as for a speaker
    // without a password: the password itself is the session's business.
    final int[] numbers = speaker.nativeNumbersWithoutPassword();
    final int timeout = timeoutMillis;
    if (speaker.isPasswordRequired()) {
      synchronized (core.lock) {
        if (!core.passwordSet) {
          throw new ZelcastException(ResultCode.AUTH, "connectSpeaker",
              "the speaker \"" + speaker.getName() + "\" asks for a password: set one with setPassword first");
        }
      }
    }
    blocking("connectSpeaker", new Blocking() {
      @Override
      public int call(long h) {
        return nativeConnectSpeaker(h, texts, numbers, txt, timeout);
      }
    });
  }

  /**
   * Whether the client announces its remote-control service over multicast
   * DNS while connected (on by default), so the speaker's remote buttons
   * reach the listener; off for an application that announces it itself.
   * Takes effect at the next connect; refused with
   * {@link ResultCode#CONNECTED} while connected.
   */
  public void setAnnounceRemote(boolean on) throws ZelcastException {
    long h = core.enter();
    try {
      check(nativeSetAnnounceRemote(h, on), "setAnnounceRemote");
    } finally {
      core.exit();
    }
  }

  /**
   * Stops streaming, the remote-control server and the RTSP connection. Made
   * while another thread's call waits (a connect, a play), it ends that call
   * at once (it throws {@link ResultCode#ABORTED}) and succeeds. Fails with
   * {@link ResultCode#NOT_CONNECTED} when there was no connection (streaming
   * is stopped all the same).
   */
  public void disconnect() throws ZelcastException {
    long h = core.enter();
    try {
      check(nativeDisconnect(h), "disconnect");
    } finally {
      core.setState(PlayState.IDLE);
      core.exit();
    }
  }

  /** True while the RTSP connection is open. Never waits for a call in flight. */
  public boolean isConnected() {
    long h = core.enter();
    try {
      return nativeIsConnected(h);
    } finally {
      core.exit();
    }
  }

  /** What the client is doing, as its calls and events left it. */
  public PlayState getPlayState() {
    synchronized (core.lock) {
      if (core.closing) throw new IllegalStateException("the client is closed");
      return core.state;
    }
  }

  /** The TCP port of the remote-control (DACP) server. */
  public int getDacpPort() {
    long h = core.enter();
    try {
      return nativeGetDacpPort(h);
    } finally {
      core.exit();
    }
  }

  /** The client's DACP id: 16 hexadecimal digits, drawn at random for this client, the same in every session. */
  public String getDacpId() {
    long h = core.enter();
    try {
      return javaString(nativeGetDacpId(h));
    } finally {
      core.exit();
    }
  }

  /**
   * Title, artist and album that the speaker shows, kept for the client
   * until set again: set before {@link #playAudio} they are sent as the
   * session starts, while streaming at once. A null or empty field is left
   * out (the source's own tag shows instead); all three null clear them.
   * Fails with {@link ResultCode#FAILED} (streaming, and the speaker did not
   * take them: they stay stored), {@link ResultCode#NO_MEMORY} or
   * {@link ResultCode#AUTH}.
   */
  public void setTrackInfo(@Nullable String title, @Nullable String artist, @Nullable String album)
      throws ZelcastException {
    final byte[] t = cString("title", title);
    final byte[] ar = cString("artist", artist);
    final byte[] al = cString("album", album);
    blocking("setTrackInfo", new Blocking() {
      @Override
      public int call(long h) {
        return nativeSetTrackInfo(h, t, ar, al);
      }
    });
  }

  /**
   * The cover art as the bytes of a JPEG or PNG image (copied; told apart by
   * their first bytes), kept and sent as {@link #setTrackInfo} does; null or
   * empty clears it. Fails with {@link ResultCode#TOO_LARGE} (above 8 MiB),
   * {@link ResultCode#UNSUPPORTED} (neither JPEG nor PNG), both changing
   * nothing, or {@link ResultCode#FAILED}, {@link ResultCode#NO_MEMORY},
   * {@link ResultCode#AUTH}.
   */
  public void setCoverArtwork(@Nullable final byte[] image) throws ZelcastException {
    try {
      blocking("setCoverArtwork", new Blocking() {
        @Override
        public int call(long h) {
          return nativeSetCoverArtwork(h, image);
        }
      });
    } catch (ZelcastException e) {
      if (e.getCode() == ResultCode.UNSUPPORTED && image != null) {
        throw new ZelcastException(e.getCode(), "setCoverArtwork", "the image is neither JPEG (FF D8 FF) nor PNG"
            + " (89 50 4E 47): it begins " + firstBytes(image));
      }
      if (e.getCode() == ResultCode.TOO_LARGE && image != null) {
        throw new ZelcastException(e.getCode(), "setCoverArtwork",
            "the image has " + image.length + " bytes, above the 8 MiB taken");
      }
      throw e;
    }
  }

  /**
   * The password of a speaker that asks for one ({@link Speaker#isPasswordRequired()}),
   * or null (or empty) to clear it; a password held as a String is passed
   * as {@code s.toCharArray()}. The characters are copied into the library,
   * which keeps them only in memory and wipes them when they are cleared or
   * replaced and at close; the copies made on the way are wiped here, and
   * the caller may wipe its array at once. A speaker that refuses it (or
   * asks while none is set) makes the call that met the refusal fail with
   * {@link ResultCode#AUTH}. Refused with {@link ResultCode#CONNECTED} while
   * connected.
   */
  public void setPassword(@Nullable char[] password) throws ZelcastException {
    byte[] text = null;
    if (password != null) {
      for (char ch : password) {
        if (ch == '\0') throw new IllegalArgumentException("password contains a zero character");
      }
      ByteBuffer utf8 = StandardCharsets.UTF_8.encode(CharBuffer.wrap(password));
      text = new byte[utf8.remaining() + 1];
      utf8.get(text, 0, text.length - 1);
      if (utf8.hasArray()) Arrays.fill(utf8.array(), (byte) 0);
    }
    try {
      long h = core.enter();
      try {
        check(nativeSetPassword(h, text), "setPassword");
        synchronized (core.lock) {
          core.passwordSet = text != null && text.length > 1;
        }
      } finally {
        core.exit();
      }
    } finally {
      if (text != null) Arrays.fill(text, (byte) 0);
    }
  }

  /** What the speaker is shown of the track playing: title, artist and album. */
  public static final class TrackInfo {
    private final String title;
    private final String artist;
    private final String album;

    TrackInfo(String title, String artist, String album) {
      this.title = title;
      this.artist = artist;
      this.album = album;
    }

    /** The title; "" when unknown. */
    public String getTitle() {
      return title;
    }

    /** The artist; "" when unknown. */
    public String getArtist() {
      return artist;
    }

    /** The album; "" when unknown. */
    public String getAlbum() {
      return album;
    }

    @Override
    public String toString() {
      return title + " / " + artist + " / " + album;
    }
  }

  /**
   * What the speaker is shown of the track playing: the values of
   * {@link #setTrackInfo}, else the source's own tags; "" for what is
   * unknown. Each text is cut (at a character boundary) to 4,095 bytes of
   * UTF-8.
   */
  public TrackInfo getTrackInfo() throws ZelcastException {
    byte[][] texts = new byte[3][];
    long h = core.enter();
    try {
      check(nativeGetTrackInfo(h, texts), "getTrackInfo");
    } finally {
      core.exit();
    }
    return new TrackInfo(javaString(texts[0]), javaString(texts[1]), javaString(texts[2]));
  }

  /**
   * Plays a stream the application writes ({@link AudioStream}), as
   * {@link #playAudio} plays a file: what was written before plays first.
   * Fails as {@link #playAudio} does, and with
   * {@link ResultCode#STREAM_IN_USE} when another client plays the stream.
   */
  public void playStream(AudioStream stream, final float volume) throws ZelcastException {
    final long s = stream.enter();
    try {
      blocking("playStream", new Blocking() {
        @Override
        public int call(long h) {
          return nativePlayStream(h, s, volume);
        }
      });
    } finally {
      stream.exit();
    }
    synchronized (core.lock) {
      core.state = PlayState.PLAYING;
      core.lostWhileStreaming = false;
    }
  }

  /**
   * Plays from a file descriptor the application opened, such as
   * {@code ParcelFileDescriptor.getFd()} of a content URI (or
   * {@code detachFd()} with {@link #FD_CLOSE}), from {@code startMillis}. A
   * regular file has a duration and seeks exactly; a pipe plays as a stream.
   * Without {@link #FD_CLOSE} keep the descriptor open until the source has
   * ended or been replaced; with it the library closes it, also when this
   * fails. Fails as {@link #playAudio} does.
   */
  public void playFd(final int fd, final int flags, final long startMillis, final float volume)
      throws ZelcastException {
    blocking("playFd", new Blocking() {
      @Override
      public int call(long h) {
        return nativePlayFd(h, fd, flags, startMillis, volume);
      }
    });
    synchronized (core.lock) {
      core.state = PlayState.PLAYING;
      core.lostWhileStreaming = false;
    }
  }

  /**
   * Opens {@code pathOrUrl} (a file path or any URL the decoder opens, at most
   * 1,023 bytes of UTF-8), sets up the session and starts streaming from
   * {@code startSeconds} at {@code volume} (-144.0 mute, -30.0 to 0.0).
   * Reconnects first when the client was disconnected; while streaming, a new
   * play replaces the source. Fails with {@link ResultCode#NOT_CONNECTED},
   * {@link ResultCode#NO_MEMORY}, {@link ResultCode#OPEN_SOURCE} or
   * {@link ResultCode#BAD_SOURCE} (the message names the file and the cause:
   * missing, a directory, what the decoder said), {@link ResultCode#FAILED},
   * {@link ResultCode#ABORTED} or a code of the reconnect.
   */
  public void playAudio(String pathOrUrl, long startSeconds, final float volume) throws ZelcastException {
    if (pathOrUrl == null) throw new NullPointerException("pathOrUrl");
    final byte[] text = cString("pathOrUrl", pathOrUrl);
    if (text.length - 1 > MAX_PATH_BYTES) {
      throw new IllegalArgumentException("path longer than " + MAX_PATH_BYTES + " bytes");
    }
    final long start = startSeconds;
    blocking("playAudio", new Blocking() {
      @Override
      public int call(long h) {
        return nativePlayAudio(h, text, start, volume);
      }
    });
    synchronized (core.lock) {
      core.state = PlayState.PLAYING;
      core.lostWhileStreaming = false;
    }
  }

  /**
   * Pauses; a resume goes on where the listener was. A pause left for 10 s
   * stops and disconnects.
   */
  public void pause() throws ZelcastException {
    blocking("pause", new Blocking() {
      @Override
      public int call(long h) {
        return nativePause(h);
      }
    });
    synchronized (core.lock) {
      if (core.state == PlayState.PLAYING) core.state = PlayState.PAUSED;
    }
  }

  /**
   * Resumes after a pause, reconnecting when the connection was lost. Fails
   * with {@link ResultCode#NOT_CONNECTED} on a client that never connected.
   */
  public void resume() throws ZelcastException {
    blocking("resume", new Blocking() {
      @Override
      public int call(long h) {
        return nativeResume(h);
      }
    });
    synchronized (core.lock) {
      if (core.state == PlayState.PAUSED || core.lostWhileStreaming) core.state = PlayState.PLAYING;
      core.lostWhileStreaming = false;
    }
  }

  /**
   * Stops streaming and leaves the client idle and connected. Fails with
   * {@link ResultCode#FAILED} when the speaker did not agree (the client is
   * idle all the same) or {@link ResultCode#NOT_CONNECTED}.
   */
  public void stop() throws ZelcastException {
    try {
      blocking("stop", new Blocking() {
        @Override
        public int call(long h) {
          return nativeStop(h);
        }
      });
    } finally {
      core.setState(PlayState.IDLE);
    }
  }

  /**
   * Sends the volume to the speaker and stores it, on the speaker's scale
   * (-144.0 mute, -30.0 to 0.0; not stored when not connected).
   */
  public void setVolume(final float volume) throws ZelcastException {
    blocking("setVolume", new Blocking() {
      @Override
      public int call(long h) {
        return nativeSetVolume(h, volume);
      }
    });
  }

  /**
   * {@link #setVolume} for a linear gain from 0 (mute) to 1 (full), as
   * {@code AudioTrack.setVolume} takes it: 20·log10(gain) dB, held within the
   * speaker's scale (gains below about 0.03 play at -30 dB, the quietest
   * audible step).
   */
  public void setVolumeLinear(float gain) throws ZelcastException {
    if (Float.isNaN(gain) || gain < 0 || gain > 1) throw new IllegalArgumentException("gain not in 0..1: " + gain);
    setVolume(linearToDb(gain));
  }

  static float linearToDb(float gain) {
    if (gain == 0) return -144.0f;
    return Math.max(-30.0f, (float) (20.0 * Math.log10(gain)));
  }

  /**
   * Seeks to {@code seconds}: {@link #seekMs} of {@code seconds * 1000}.
   */
  public void setProgress(final long seconds) throws ZelcastException {
    blocking("setProgress", new Blocking() {
      @Override
      public int call(long h) {
        return nativeSetProgress(h, seconds);
      }
    });
  }

  /**
   * Seeks to {@code ms} exactly: while playing, the speaker is flushed and
   * plays the source from the frame at {@code ms} after a short lead-in of
   * silence; while paused, {@link #resume} plays from there. Fails with
   * {@link ResultCode#NOT_RECORDING} when not streaming,
   * {@link ResultCode#INVALID_ARGUMENT} at or beyond the end of a source of
   * known length, {@link ResultCode#NOT_CONNECTED} or
   * {@link ResultCode#FAILED}.
   *
   * @throws IllegalArgumentException when {@code ms} is negative
   */
  public void seekMs(final long ms) throws ZelcastException {
    if (ms < 0) throw new IllegalArgumentException("negative position: " + ms);
    blocking("seekMs", new Blocking() {
      @Override
      public int call(long h) {
        return nativeSeekMs(h, ms);
      }
    });
  }

  /**
   * The position in whole seconds of what the speaker plays
   * ({@link #getPositionMs} / 1000): 0 when not streaming, -1 without a source.
   */
  public long getProgress() {
    long h = core.enter();
    try {
      return nativeGetProgress(h);
    } finally {
      core.exit();
    }
  }

  /**
   * The position in milliseconds of the source frame the speaker plays now
   * (what is heard, not what has been sent): moves on while playing, frozen
   * while paused, the target after a seek. 0 when not streaming. Never waits
   * for a call in progress; any thread, listeners included.
   */
  public long getPositionMs() {
    long h = core.enter();
    try {
      return nativeGetPositionMs(h);
    } finally {
      core.exit();
    }
  }

  /** The duration of the source in whole seconds: 0 when not streaming, -1 without a source. */
  public long getDuration() {
    long h = core.enter();
    try {
      return nativeGetDuration(h);
    } finally {
      core.exit();
    }
  }

  /**
   * The length of the source in milliseconds, as exactly as the source tells
   * it: 0 when unknown or not streaming. Never waits for a call in progress.
   */
  public long getDurationMs() {
    long h = core.enter();
    try {
      return nativeGetDurationMs(h);
    } finally {
      core.exit();
    }
  }

  /**
   * The frame the speaker plays and when, as {@code AudioTrack.getTimestamp}
   * gives it: for lip sync or a progress bar finer than
   * {@link #getPositionMs}. While paused, stopped or after the end, the frozen
   * position ({@link Timestamp#isPlaying()} false). During the lead-in of a
   * start, resume or seek: the first frame and the later instant it is heard.
   * Never waits for a call in progress.
   */
  public Timestamp getTimestamp() {
    long[] out = new long[2];
    int code;
    long h = core.enter();
    try {
      code = nativeGetTimestamp(h, out);
    } finally {
      core.exit();
    }
    return new Timestamp(out[0], out[1], code == ResultCode.OK);
  }

  /**
   * How long after a frame is sent the speaker plays it, in milliseconds: 0
   * for the default (about 1.26 s). Never below the speaker's announced
   * latency (a lower setting takes that). A shorter delay sounds sooner
   * after play, seek and resume but leaves less time to resend lost packets.
   * Takes effect at the next play, resume or seek.
   *
   * @throws IllegalArgumentException when {@code ms} is negative or above 10,000
   */
  public void setPlayoutDelayMs(final int ms) throws ZelcastException {
    if (ms < 0 || ms > 10_000) throw new IllegalArgumentException("playout delay not in 0..10000 ms: " + ms);
    blocking("setPlayoutDelayMs", new Blocking() {
      @Override
      public int call(long h) {
        return nativeSetPlayoutDelayMs(h, ms);
      }
    });
  }

  /**
   * Sets the PEM text of the RSA private key (PKCS#1) that wraps each
   * encrypted session's AES key, for every client; null clears it.
   */
  public static void setKeyText(@Nullable String pem) throws ZelcastException {
    check(nativeSetKeyText(cString("pem", pem)), "setKeyText");
  }

  /**
   * Stops everything the client runs, disconnects and frees it, without
   * waiting: a call in progress on another thread is ended at once (it
   * throws {@link ResultCode#ABORTED}) and the client is freed as it
   * returns; a listener method still running finishes, on its own thread,
   * and no event is delivered once close has begun. Any thread, the
   * listener's included. A second close does nothing.
   */
  @Override
  public void close() {
    core.close();
  }

  // For tests: an event as the native layer delivers it.
  void dispatch(int event, byte[] text1, byte[] text2, float volume) {
    core.dispatch(event, text1, text2, volume);
  }

  // The C client's address, which the group's events name members by.
  long nativePointer() {
    long h = core.enter();
    try {
      return nativePointer(h);
    } finally {
      core.exit();
    }
  }

  private static void check(int code, String call) throws ZelcastException {
    if (code != ResultCode.OK) throw new ZelcastException(code, call);
  }

  private static String firstBytes(byte[] b) {
    StringBuilder s = new StringBuilder();
    for (int i = 0; i < Math.min(4, b.length); ++i) s.append(String.format("%02X ", b[i] & 0xFF));
    return b.length == 0 ? "(empty)" : s.toString().trim();
  }

  // UTF-8 with a terminating zero for C; null stays null. A zero inside
  // would cut the text short in C, so it is refused.
  static byte[] cString(String what, String s) {
    if (s == null) return null;
    if (s.indexOf('\0') >= 0) throw new IllegalArgumentException(what + " contains a zero character");
    byte[] utf8 = s.getBytes(StandardCharsets.UTF_8);
    byte[] out = new byte[utf8.length + 1];
    System.arraycopy(utf8, 0, out, 0, utf8.length);
    return out;
  }

  static String javaString(byte[] utf8) {
    return utf8 == null ? null : new String(utf8, StandardCharsets.UTF_8);
  }

  // Global references the native layer holds right now, for tests.
  static int liveGlobalRefs() {
    return nativeLiveGlobalRefs();
  }

  // The handle while the client is open (for a group's calls on a member);
  // the caller holds it with enter()/exit().
  static native long nativeNew(Core peer);
  static native void nativeClose(long handle);
  static native void nativeAbort(long handle);
  static native byte[] nativeGetLastError(long handle);
  static native long nativePointer(long handle);
  private static native int nativePlayStream(long handle, long stream, float volume);
  private static native int nativePlayFd(long handle, int fd, int flags, long startMillis, float volume);
  private static native int nativeSetEncode(long handle, boolean alac);
  private static native int nativeSetEncrypt(long handle, boolean encrypt);
  private static native int nativeConnect(long handle, byte[] host, int port, int timeoutMillis);
  private static native int nativeConnectSpeaker(long handle, byte[][] texts, int[] numbers, byte[][] txt,
                                                 int timeoutMillis);
  private static native int nativeSetAnnounceRemote(long handle, boolean on);
  private static native int nativeDisconnect(long handle);
  static native boolean nativeIsConnected(long handle);
  private static native int nativeGetDacpPort(long handle);
  private static native byte[] nativeGetDacpId(long handle);
  private static native int nativeSetTrackInfo(long handle, byte[] title, byte[] artist, byte[] album);
  private static native int nativeSetCoverArtwork(long handle, byte[] jpeg);
  private static native int nativeSetPassword(long handle, byte[] password);
  private static native int nativeGetTrackInfo(long handle, byte[][] texts);
  private static native int nativePlayAudio(long handle, byte[] path, long start, float volume);
  private static native int nativePause(long handle);
  private static native int nativeResume(long handle);
  private static native int nativeStop(long handle);
  private static native int nativeSetVolume(long handle, float volume);
  private static native int nativeSetProgress(long handle, long seconds);
  private static native long nativeGetProgress(long handle);
  private static native long nativeGetDuration(long handle);
  private static native int nativeSeekMs(long handle, long ms);
  private static native long nativeGetPositionMs(long handle);
  private static native long nativeGetDurationMs(long handle);
  private static native int nativeGetTimestamp(long handle, long[] out);
  private static native int nativeSetPlayoutDelayMs(long handle, int ms);
  private static native int nativeSetKeyText(byte[] pem);
  private static native int nativeLiveGlobalRefs();
}
