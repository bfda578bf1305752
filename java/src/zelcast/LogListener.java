package zelcast;

/**
 * Receives the library's log lines ({@link Log#setListener}).
 *
 * <p>Threads: called on whichever thread wrote the line: the library's own
 * threads (attached to the VM once each, as daemon threads named
 * {@code "zelcast-event"}) and the application's threads inside a call,
 * possibly on several at once. Return quickly: streaming threads write lines
 * too. Writing the line to the application's log is what it is for; it must
 * not call {@link Log#setListener} (refused there), and the library's other
 * calls should be left to another thread. A line written by a call the
 * listener makes goes to the default output instead. An exception thrown by
 * it is dropped and noted on the default output.
 */
public interface LogListener {
  /**
   * One line.
   *
   * @param level {@link Log#ERROR}, {@link Log#WARNING}, {@link Log#INFO} or {@link Log#DEBUG}
   * @param line the text, without a trailing line break
   */
  void onLog(int level, String line);
}
