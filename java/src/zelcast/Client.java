package zelcast;

import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;

/**
 * A client that streams audio to one network speaker: the Java face of
 * {@code zelcast_client}. Each method makes the C call of the same name and
 * throws {@link ZelcastException} with the library's result code when it does
 * not return {@code ZELCAST_OK}.
 *
 * <pre>{@code
 * try (Client c = new Client()) {
 *   c.setListener(listener);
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
 * so an Android application makes them off the main thread.
 *
 * <p>A client must be closed: until then its threads run and the VM keeps the
 * client and its listener. After {@link #close()} every method but close
 * throws {@link IllegalStateException}.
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
  private static final ThreadLocal<Client> DELIVERING = new ThreadLocal<Client>();

  private final Object lock = new Object();
  /** A flag of {@link #playFd}: the library owns the descriptor and closes it when done with it. */
  public static final int FD_CLOSE = 1;

  private long handle; // the native peer; 0 once closed
  private int calls; // calls in progress
  private boolean closing;
  private volatile Listener listener;

  /** A new idle client: not connected, PCM, no encryption, volume -10.0. */
  public Client() throws ZelcastException {
    handle = nativeNew(this);
    if (handle == 0) throw new ZelcastException(ResultCode.NO_MEMORY, "zelcast_client_new");
  }

  /**
   * Sets the listener for this client's events; null for none. It may be
   * changed at any time; an event being delivered goes to the old one.
   */
  public void setListener(Listener listener) {
    this.listener = listener;
  }

  /**
   * The payload: {@code true} for Apple Lossless frames, {@code false} for
   * 16-bit PCM. Refused with {@link ResultCode#CONNECTED} while connected.
   */
  public void setEncode(boolean alac) throws ZelcastException {
    long h = enter();
    try {
      check(nativeSetEncode(h, alac), "setEncode");
    } finally {
      exit();
    }
  }

  /**
   * AES-128 encryption of the audio, with the key wrapped under the key text
   * ({@link #setKeyText}). Refused with {@link ResultCode#CONNECTED} while
   * connected.
   */
  public void setEncrypt(boolean encrypt) throws ZelcastException {
    long h = enter();
    try {
      check(nativeSetEncrypt(h, encrypt), "setEncrypt");
    } finally {
      exit();
    }
  }

  /**
   * Opens the RTSP connection to the speaker at {@code host} (dotted IPv4
   * text, or a host name: ".local" names through multicast DNS first) and
   * {@code port} within {@code timeoutMillis}, and starts the remote-control
   * server. Fails with {@link ResultCode#CONNECTED},
   * {@link ResultCode#NO_SESSION}, {@link ResultCode#TIMEOUT},
   * {@link ResultCode#CONNECT} (refused, unreachable),
   * {@link ResultCode#HOST_NOT_FOUND} or {@link ResultCode#ADDRESS_FAMILY}
   * (an IPv6 address).
   */
  public void connect(String host, int port, int timeoutMillis) throws ZelcastException {
    if (port < 0 || port > 65535) throw new IllegalArgumentException("port out of range: " + port);
    if (timeoutMillis < 0) throw new IllegalArgumentException("negative time-out: " + timeoutMillis);
    byte[] text = cString("host", host);
    long h = enter();
    try {
      check(nativeConnect(h, text, port, timeoutMillis), "connect");
    } finally {
      exit();
    }
  }

  /**
   * Connects to a speaker found by {@link Discovery}: sets encryption and
   * the payload as {@link Speaker#playable()} says (encryption needs the key
   * text, {@link #setKeyText}), then connects to its address and port.
   * Fails as {@link #connect} does, with {@link ResultCode#UNSUPPORTED} when
   * the speaker is not playable (nothing changed), or with
   * {@link ResultCode#CONNECTED}.
   */
  public void connectSpeaker(Speaker speaker, int timeoutMillis) throws ZelcastException {
    if (speaker == null) throw new NullPointerException("speaker");
    if (timeoutMillis < 0) throw new IllegalArgumentException("negative time-out: " + timeoutMillis);
    byte[][] texts = speaker.nativeTexts();
    byte[][] txt = speaker.nativeTxt();
    long h = enter();
    try {
      check(nativeConnectSpeaker(h, texts, speaker.nativeNumbers(), txt, timeoutMillis), "connectSpeaker");
    } finally {
      exit();
    }
  }

  /**
   * Whether the client announces its remote-control service over multicast
   * DNS while connected (on by default), so the speaker's remote buttons
   * reach the listener; off for an application that announces it itself.
   * Takes effect at the next connect; refused with
   * {@link ResultCode#CONNECTED} while connected.
   */
  public void setAnnounceRemote(boolean on) throws ZelcastException {
    long h = enter();
    try {
      check(nativeSetAnnounceRemote(h, on), "setAnnounceRemote");
    } finally {
      exit();
    }
  }

  /**
   * Stops streaming, the remote-control server and the RTSP connection. Fails
   * with {@link ResultCode#NOT_CONNECTED} when there was no connection
   * (streaming is stopped all the same).
   */
  public void disconnect() throws ZelcastException {
    long h = enter();
    try {
      check(nativeDisconnect(h), "disconnect");
    } finally {
      exit();
    }
  }

  /** True while the RTSP connection is open. */
  public boolean isConnected() {
    long h = enter();
    try {
      return nativeIsConnected(h);
    } finally {
      exit();
    }
  }

  /** The TCP port of the remote-control (DACP) server. */
  public int getDacpPort() {
    long h = enter();
    try {
      return nativeGetDacpPort(h);
    } finally {
      exit();
    }
  }

  /** The client's DACP id: 16 hexadecimal digits, drawn at random for this client, the same in every session. */
  public String getDacpId() {
    long h = enter();
    try {
      return javaString(nativeGetDacpId(h));
    } finally {
      exit();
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
  public void setTrackInfo(String title, String artist, String album) throws ZelcastException {
    byte[] t = cString("title", title);
    byte[] ar = cString("artist", artist);
    byte[] al = cString("album", album);
    long h = enter();
    try {
      check(nativeSetTrackInfo(h, t, ar, al), "setTrackInfo");
    } finally {
      exit();
    }
  }

  /**
   * The cover art as the bytes of a JPEG or PNG image (copied; told apart by
   * their first bytes), kept and sent as {@link #setTrackInfo} does; null or
   * empty clears it. Fails with {@link ResultCode#TOO_LARGE} (above 8 MiB),
   * {@link ResultCode#UNSUPPORTED} (neither JPEG nor PNG), both changing
   * nothing, or {@link ResultCode#FAILED}, {@link ResultCode#NO_MEMORY},
   * {@link ResultCode#AUTH}.
   */
  public void setCoverArtwork(byte[] jpeg) throws ZelcastException {
    long h = enter();
    try {
      check(nativeSetCoverArtwork(h, jpeg), "setCoverArtwork");
    } finally {
      exit();
    }
  }

  /**
   * The password of a speaker that asks for one ({@link Speaker#isPasswordRequired()}),
   * or null (or empty) to clear it. The characters are copied into the
   * library, which keeps them only in memory and wipes them when they are
   * cleared or replaced and at close; the copies made on the way are wiped
   * here, and the caller may wipe its array at once. A speaker that refuses
   * it (or asks while none is set) makes the call that met the refusal fail
   * with {@link ResultCode#AUTH}. Refused with {@link ResultCode#CONNECTED}
   * while connected.
   */
  public void setPassword(char[] password) throws ZelcastException {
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
      long h = enter();
      try {
        check(nativeSetPassword(h, text), "setPassword");
      } finally {
        exit();
      }
    } finally {
      if (text != null) Arrays.fill(text, (byte) 0);
    }
  }

  /**
   * {@link #setPassword(char[])} for a password held as a String (which
   * cannot be wiped: prefer the char array where the password comes as one).
   */
  public void setPassword(String password) throws ZelcastException {
    char[] chars = password == null ? null : password.toCharArray();
    try {
      setPassword(chars);
    } finally {
      if (chars != null) Arrays.fill(chars, '\0');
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
    long h = enter();
    try {
      check(nativeGetTrackInfo(h, texts), "getTrackInfo");
    } finally {
      exit();
    }
    return new TrackInfo(javaString(texts[0]), javaString(texts[1]), javaString(texts[2]));
  }

  /**
   * Plays a stream the application writes ({@link AudioStream}), as
   * {@link #playAudio} plays a file: what was written before plays first.
   * Fails as {@link #playAudio} does, and with
   * {@link ResultCode#STREAM_IN_USE} when another client plays the stream.
   */
  public void playStream(AudioStream stream, float volume) throws ZelcastException {
    long s = stream.enter();
    try {
      long h = enter();
      try {
        check(nativePlayStream(h, s, volume), "playStream");
      } finally {
        exit();
      }
    } finally {
      stream.exit();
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
  public void playFd(int fd, int flags, long startMillis, float volume) throws ZelcastException {
    long h = enter();
    try {
      check(nativePlayFd(h, fd, flags, startMillis, volume), "playFd");
    } finally {
      exit();
    }
  }

  /**
   * Opens {@code pathOrUrl} (a file path or any URL the decoder opens, at most
   * 1,023 bytes of UTF-8), sets up the session and starts streaming from
   * {@code startSeconds} at {@code volume} (-144.0 mute, -30.0 to 0.0).
   * Reconnects first when the client was disconnected; while streaming, a new
   * play replaces the source. Fails with {@link ResultCode#NOT_CONNECTED},
   * {@link ResultCode#NO_MEMORY}, {@link ResultCode#OPEN_SOURCE},
   * {@link ResultCode#BAD_SOURCE}, {@link ResultCode#FAILED} or a code of
   * the reconnect.
   */
  public void playAudio(String pathOrUrl, long startSeconds, float volume) throws ZelcastException {
    byte[] text = cString("path", pathOrUrl);
    if (text == null) throw new NullPointerException("path");
    if (text.length - 1 > MAX_PATH_BYTES) {
      throw new IllegalArgumentException("path longer than " + MAX_PATH_BYTES + " bytes");
    }
    long h = enter();
    try {
      check(nativePlayAudio(h, text, startSeconds, volume), "playAudio");
    } finally {
      exit();
    }
  }

  /**
   * Pauses; a resume goes on where the listener was. A pause left for 10 s
   * stops and disconnects.
   */
  public void pause() throws ZelcastException {
    long h = enter();
    try {
      check(nativePause(h), "pause");
    } finally {
      exit();
    }
  }

  /** Resumes after a pause, reconnecting when the connection was lost. */
  public void resume() throws ZelcastException {
    long h = enter();
    try {
      check(nativeResume(h), "resume");
    } finally {
      exit();
    }
  }

  /**
   * Stops streaming and leaves the client idle and connected. Fails with
   * {@link ResultCode#FAILED} when the speaker did not agree (the client is
   * idle all the same) or {@link ResultCode#NOT_CONNECTED}.
   */
  public void stop() throws ZelcastException {
    long h = enter();
    try {
      check(nativeStop(h), "stop");
    } finally {
      exit();
    }
  }

  /** Sends the volume to the speaker and stores it (not stored when not connected). */
  public void setVolume(float volume) throws ZelcastException {
    long h = enter();
    try {
      check(nativeSetVolume(h, volume), "setVolume");
    } finally {
      exit();
    }
  }

  /** Seeks to {@code seconds}; fails with {@link ResultCode#NOT_RECORDING} when not streaming. */
  public void setProgress(long seconds) throws ZelcastException {
    long h = enter();
    try {
      check(nativeSetProgress(h, seconds), "setProgress");
    } finally {
      exit();
    }
  }

  /**
   * The position in whole seconds: 0 when not streaming, -1 without a source.
   * It counts what has been sent, about 1.3 s ahead of what the speaker plays.
   */
  public long getProgress() {
    long h = enter();
    try {
      return nativeGetProgress(h);
    } finally {
      exit();
    }
  }

  /** The duration of the source in whole seconds: 0 when not streaming, -1 without a source. */
  public long getDuration() {
    long h = enter();
    try {
      return nativeGetDuration(h);
    } finally {
      exit();
    }
  }

  /**
   * Sets the PEM text of the RSA private key (PKCS#1) that wraps each
   * encrypted session's AES key, for every client; null clears it.
   */
  public static void setKeyText(String pem) throws ZelcastException {
    check(nativeSetKeyText(cString("pem", pem)), "setKeyText");
  }

  /**
   * Stops everything the client runs, disconnects and frees it. It waits for
   * calls in progress on other threads and for events being delivered, so a
   * listener must not wait for the thread that closes. Events raised once
   * close has begun are dropped. Called inside one of this client's events,
   * it returns at once and finishes on a thread of its own ("zelcast-close")
   * when the event is over. A second close does nothing.
   */
  @Override
  public void close() {
    synchronized (lock) {
      if (closing) return;
      closing = true;
    }
    if (DELIVERING.get() == this) {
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
    }
    nativeClose(h);
    if (interrupted) Thread.currentThread().interrupt();
  }

  // Called by the native layer on a library thread for every event. An
  // exception thrown here is logged and cleared there.
  void dispatch(int event, byte[] text1, byte[] text2, float volume) {
    Listener l = listener;
    if (l == null) return;
    synchronized (lock) {
      if (closing) return;
    }
    Client outer = DELIVERING.get();
    DELIVERING.set(this);
    try {
      Event.deliver(l, event, javaString(text1), javaString(text2), volume);
    } finally {
      if (outer == null) DELIVERING.remove(); else DELIVERING.set(outer);
    }
  }

  private long enter() {
    synchronized (lock) {
      if (closing) throw new IllegalStateException("the client is closed");
      calls++;
      return handle;
    }
  }

  private void exit() {
    synchronized (lock) {
      if (--calls == 0 && closing) lock.notifyAll();
    }
  }

  private static void check(int code, String call) throws ZelcastException {
    if (code != ResultCode.OK) throw new ZelcastException(code, call);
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

  private static String javaString(byte[] utf8) {
    return utf8 == null ? null : new String(utf8, StandardCharsets.UTF_8);
  }

  // Global references the native layer holds right now, for tests.
  static int liveGlobalRefs() {
    return nativeLiveGlobalRefs();
  }

  private static native long nativeNew(Client peer);
  private static native int nativePlayStream(long handle, long stream, float volume);
  private static native int nativePlayFd(long handle, int fd, int flags, long startMillis, float volume);
  private static native void nativeClose(long handle);
  private static native int nativeSetEncode(long handle, boolean alac);
  private static native int nativeSetEncrypt(long handle, boolean encrypt);
  private static native int nativeConnect(long handle, byte[] host, int port, int timeoutMillis);
  private static native int nativeConnectSpeaker(long handle, byte[][] texts, int[] numbers, byte[][] txt,
                                                 int timeoutMillis);
  private static native int nativeSetAnnounceRemote(long handle, boolean on);
  private static native int nativeDisconnect(long handle);
  private static native boolean nativeIsConnected(long handle);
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
  private static native int nativeSetKeyText(byte[] pem);
  private static native int nativeLiveGlobalRefs();
}
