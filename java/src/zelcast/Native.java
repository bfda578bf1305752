package zelcast;

/**
 * Loads the package's natives ({@code libzelcast_jni.so}, which links
 * {@code libzelcast.so}) once, for whichever class of the package is used
 * first; the library registers the natives of every class as it loads.
 */
final class Native {
  static {
    System.loadLibrary("zelcast_jni");
  }

  private Native() {}

  /** Makes sure the library is loaded; the class's initialiser does the work. */
  static void load() {}
}
