package zelcast;

import java.nio.ByteBuffer;
import java.util.concurrent.locks.ReentrantReadWriteLock;

/**
 * A stream of PCM that the application writes and a {@link Client} plays
 * ({@link Client#playStream}), in the manner of Android's AudioTrack in
 * streaming mode. The library converts the audio to the speaker's format on
 * the writing thread into a buffer (2 s unless set); its streaming thread
 * never waits for the writer: when the buffer runs dry it sends silence
 * (the client's listener gets {@link Event#STREAM_UNDERRUN} and
 * {@link Event#STREAM_UNDERRUN_END}) and goes on with the audio where it
 * stopped. Pause, resume, volume and the position are the client's calls.
 *
 * <p>Threads: writes from one thread at a time (others wait their turn);
 * {@link #drain}, {@link #flush}, the counts and {@link #close} from any
 * thread. {@link #close} ends a write that waits for room.
 */
public final class AudioStream implements AutoCloseable {
  public static final int PCM_S16 = 1;
  public static final int PCM_S32 = 2;
  public static final int PCM_F32 = 3;

  private final int frameBytes;
  private final int channels;
  private final ReentrantReadWriteLock lock = new ReentrantReadWriteLock();
  private volatile boolean closing;
  private long handle;

  static {
    Native.load();
  }

  /**
   * A stream of {@code format} ({@link #PCM_S16}, {@link #PCM_S32} or
   * {@link #PCM_F32}, interleaved, native byte order) at {@code sampleRate}
   * (8,000 to 192,000 Hz) with {@code channels} (1 to 8), and a buffer of
   * {@code bufferMillis} (20 to 60,000; 0 for 2,000). Fails with
   * {@link ResultCode#INVALID_ARGUMENT} or {@link ResultCode#NO_MEMORY}.
   */
  public AudioStream(int format, int sampleRate, int channels, int bufferMillis) throws ZelcastException {
    long h = nativeNew(format, sampleRate, channels, bufferMillis);
    if (h <= 0) throw new ZelcastException((int) -h, "AudioStream");
    handle = h;
    this.channels = channels;
    frameBytes = (format == PCM_S16 ? 2 : 4) * channels;
  }

  /**
   * Writes the buffer's remaining bytes (whole frames) from its position,
   * waiting for room at most {@code timeoutMillis} (0: only what fits now).
   * A direct buffer is read in place, without a copy. Returns the frames
   * taken and moves the position past them. Fails with
   * {@link ResultCode#STREAM_DRAINED} after {@link #drain}.
   */
  public int write(ByteBuffer data, int timeoutMillis) throws ZelcastException {
    int pos = data.position();
    int bytes = data.remaining() - data.remaining() % frameBytes;
    int taken;
    long h = enter();
    try {
      if (data.isDirect()) {
        taken = check(nativeWriteDirect(h, data, pos, bytes, frameBytes, timeoutMillis));
      } else if (data.hasArray()) {
        taken = check(nativeWriteBytes(h, data.array(), data.arrayOffset() + pos, bytes, frameBytes, timeoutMillis));
      } else {
        byte[] copy = new byte[bytes];
        data.duplicate().get(copy);
        taken = check(nativeWriteBytes(h, copy, 0, bytes, frameBytes, timeoutMillis));
      }
    } finally {
      exit();
    }
    data.position(pos + taken * frameBytes);
    return taken;
  }

  /** Writes {@code frames} frames of 16-bit samples from {@code offset}; as {@link #write(ByteBuffer, int)}. */
  public int write(short[] data, int offset, int frames, int timeoutMillis) throws ZelcastException {
    long h = enter();
    try {
      return check(nativeWriteShorts(h, data, offset, frames * channels, frameBytes, timeoutMillis));
    } finally {
      exit();
    }
  }

  /** Writes {@code frames} frames of float samples from {@code offset}; as {@link #write(ByteBuffer, int)}. */
  public int write(float[] data, int offset, int frames, int timeoutMillis) throws ZelcastException {
    long h = enter();
    try {
      return check(nativeWriteFloats(h, data, offset, frames * channels, frameBytes, timeoutMillis));
    } finally {
      exit();
    }
  }

  /** No more audio: what was written plays to its end, then the client's {@link Event#STOPPED}. */
  public void drain() throws ZelcastException {
    long h = enter();
    try {
      int r = nativeDrain(h);
      if (r != ResultCode.OK) throw new ZelcastException(r, "drain");
    } finally {
      exit();
    }
  }

  /** Drops what was written and not yet sent (paused: everything not played) and ends a drain. */
  public void flush() {
    long h = enter();
    try {
      nativeFlush(h);
    } finally {
      exit();
    }
  }

  /** Underruns since the stream was made. */
  public long getUnderrunCount() {
    return state()[4];
  }

  /** Frames (at 44,100 Hz) written and not yet sent. */
  public long getBufferedFrames() {
    return state()[0];
  }

  /** Drains the stream (a waiting write returns) and lets go of it. */
  @Override
  public void close() {
    synchronized (this) {
      if (closing) return;
      closing = true;
    }
    long h = handle;
    nativeDrain(h);
    lock.writeLock().lock();
    try {
      nativeRelease(h);
      handle = 0;
    } finally {
      lock.writeLock().unlock();
    }
  }

  // For Client.playStream: the native stream, held while the call runs.
  long enter() {
    lock.readLock().lock();
    if (closing || handle == 0) {
      lock.readLock().unlock();
      throw new IllegalStateException("the stream is closed");
    }
    return handle;
  }

  void exit() {
    lock.readLock().unlock();
  }

  private long[] state() {
    long[] out = new long[8];
    long h = enter();
    try {
      nativeGetState(h, out);
    } finally {
      exit();
    }
    return out;
  }

  private static int check(int r) throws ZelcastException {
    if (r < 0) throw new ZelcastException(-r, "write");
    return r;
  }

  private static native long nativeNew(int format, int rate, int channels, int bufferMillis);
  private static native void nativeRelease(long handle);
  private static native int nativeWriteDirect(long handle, ByteBuffer data, int offset, int bytes, int frameBytes,
                                              int timeoutMillis);
  private static native int nativeWriteBytes(long handle, byte[] data, int offset, int count, int frameBytes,
                                             int timeoutMillis);
  private static native int nativeWriteShorts(long handle, short[] data, int offset, int count, int frameBytes,
                                              int timeoutMillis);
  private static native int nativeWriteFloats(long handle, float[] data, int offset, int count, int frameBytes,
                                              int timeoutMillis);
  private static native int nativeDrain(long handle);
  private static native int nativeFlush(long handle);
  private static native int nativeGetState(long handle, long[] out);
}
