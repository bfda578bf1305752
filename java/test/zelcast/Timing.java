package zelcast;

/** Time bounds of the tests, stretched by ZEL_TEST_TIME_SCALE for slow runs. */
final class Timing {
  private Timing() {}

  static long scaled(long millis) {
    String s = System.getenv("ZEL_TEST_TIME_SCALE");
    double scale = 1.0;
    try {
      if (s != null) scale = Math.max(1.0, Double.parseDouble(s));
    } catch (NumberFormatException e) {
      scale = 1.0;
    }
    return (long) (millis * scale);
  }

  interface Condition {
    boolean met() throws Exception;
  }

  /** Polls until {@code c} holds or the scaled time is up; returns whether it held. */
  static boolean waitUntil(long millis, Condition c) throws Exception {
    long until = System.nanoTime() + scaled(millis) * 1_000_000L;
    while (System.nanoTime() < until) {
      if (c.met()) return true;
      Thread.sleep(10);
    }
    return c.met();
  }
}
