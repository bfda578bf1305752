package zelcast;

import java.util.Arrays;
import java.util.List;

/**
 * The tests' fake speaker (a loopback RTSP server with the three UDP sockets
 * of a speaker, recording what it gets), driven through a test-only native
 * library.
 */
final class FakeSpeaker implements AutoCloseable {
  static {
    System.loadLibrary("zelcast_jni_test");
  }

  private long handle = nativeStart();

  int rtspPort() {
    return nativeRtspPort(handle);
  }

  /** Answers every later request of {@code method} with {@code status}. */
  void setStatus(String method, int status) {
    nativeSetStatus(handle, method, status);
  }

  /** Leaves requests of {@code method} unanswered. */
  void setSilent(String method) {
    nativeSetSilent(handle, method, true);
  }

  /** Answers 401 with a Basic challenge to every request whose Authorization header is not {@code expected}. */
  void requireAuthorization(String expected) {
    nativeRequireAuthorization(handle, expected);
  }

  void dropConnection() {
    nativeDropConnection(handle);
  }

  /** Counts audio packets without keeping them, for long streams. */
  void keepNoAudio() {
    nativeKeepNoAudio(handle);
  }

  boolean waitFor(String method, int count, long millis) {
    return nativeWaitFor(handle, method, count, (int) Timing.scaled(millis));
  }

  boolean waitForAudio(int count, long millis) {
    return nativeWaitForAudio(handle, count, (int) Timing.scaled(millis));
  }

  int audioCount() {
    return nativeAudioCount(handle);
  }

  List<String> methods() {
    return Arrays.asList(nativeMethods(handle));
  }

  /** A header of the last request of {@code method}, or null. */
  String header(String method, String name) {
    return nativeLastRequest(handle, method, name);
  }

  /** The body of the last request of {@code method}, or null. */
  String body(String method) {
    return nativeLastRequest(handle, method, "");
  }

  /** An RSA key made for this test run (PKCS#1 PEM). */
  static String testKeyPem() {
    return nativeTestKeyPem();
  }

  @Override
  public void close() {
    if (handle != 0) nativeClose(handle);
    handle = 0;
  }

  private static native long nativeStart();
  private static native void nativeClose(long h);
  private static native int nativeRtspPort(long h);
  private static native void nativeSetStatus(long h, String method, int status);
  private static native void nativeSetSilent(long h, String method, boolean silent);
  private static native void nativeDropConnection(long h);
  private static native void nativeRequireAuthorization(long h, String expected);
  private static native void nativeKeepNoAudio(long h);
  private static native boolean nativeWaitFor(long h, String method, int count, int millis);
  private static native boolean nativeWaitForAudio(long h, int count, int millis);
  private static native int nativeAudioCount(long h);
  private static native String[] nativeMethods(long h);
  private static native String nativeLastRequest(long h, String method, String name);
  private static native String nativeTestKeyPem();
}
