package zelcast;

import java.io.PrintWriter;
import java.io.StringWriter;
import java.nio.charset.StandardCharsets;

/**
 * The library's log, for the whole process. Without a listener the lines go
 * to the Android log (tag "libzelcast") or, elsewhere, to standard error, and
 * only those at or above the set level (info until one is set). The Java
 * layer's own lines (a listener that threw, for one) and FFmpeg's messages
 * (lines beginning "FFmpeg: ", a line repeated at once counted rather than
 * written again) go the same way: nothing of the library writes to
 * standard error past the listener.
 */
public final class Log {
  /** Levels: a line passes when its level is at most the set one; NONE passes none. */
  public static final int NONE = 0;
  public static final int ERROR = 1;
  public static final int WARNING = 2;
  public static final int INFO = 3;
  public static final int DEBUG = 4;

  private static final ThreadLocal<Boolean> IN_LISTENER = new ThreadLocal<Boolean>();
  private static volatile LogListener listener;

  static {
    Native.load();
  }

  private Log() {}

  /**
   * Sets the listener (null: back to the default output) and the level,
   * which applies to the default output too (above {@link #DEBUG} counts as
   * debug). When this returns, the previous listener is no longer running
   * and is not called again. Any thread but one inside the listener
   * ({@link IllegalStateException} there).
   */
  public static void setListener(@Nullable LogListener l, int level) {
    if (level < 0) throw new IllegalArgumentException("negative level: " + level);
    if (IN_LISTENER.get() != null) throw new IllegalStateException("setListener inside the log listener");
    synchronized (Log.class) {
      listener = l;
      nativeSetListener(l != null, level);
    }
  }

  /**
   * How many lines the default output dropped because standard error could
   * not take them at once (a full pipe, a stalled terminal).
   */
  public static long getDropped() {
    return nativeGetDropped();
  }

  // Called by the native layer for every line while a listener is set;
  // false when there is none (being cleared): the line then goes to the
  // default output.
  static boolean dispatch(int level, byte[] line) {
    LogListener l = listener;
    if (l == null) return false;
    IN_LISTENER.set(Boolean.TRUE);
    try {
      l.onLog(level, new String(line, StandardCharsets.UTF_8));
    } finally {
      IN_LISTENER.remove();
    }
    return true;
  }

  // One line of the package's own through the library's log.
  static void write(int level, String line) {
    nativeWrite(level, Client.cString("line", line.replace('\0', ' ')));
  }

  // The throwable with its stack trace, as printStackTrace writes it.
  static String stackTrace(Throwable t) {
    StringWriter w = new StringWriter();
    t.printStackTrace(new PrintWriter(w));
    return w.toString().trim();
  }

  // A listener of the application threw: logged with its stack trace, then
  // handed to the thread's uncaught-exception handler, as an exception of
  // the application's own thread would be (on Android that ends the app,
  // as the developer expects of an exception nobody caught).
  static void listenerThrew(String what, Throwable t) {
    write(WARNING, what + " threw " + stackTrace(t));
    Thread self = Thread.currentThread();
    Thread.UncaughtExceptionHandler h = self.getUncaughtExceptionHandler();
    if (h == null) return;
    try {
      h.uncaughtException(self, t);
    } catch (Throwable ignored) {
      // A handler that throws has had its chance.
    }
  }

  private static native void nativeSetListener(boolean on, int level);
  private static native void nativeWrite(int level, byte[] line);
  private static native long nativeGetDropped();
}
