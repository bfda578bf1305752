package zelcast;

/**
 * Receives every event of a client as its code and texts: the one-method
 * form of {@link Listener}, for a lambda ({@code client.setEventCallback((event, text1, text2) -> ...)}).
 * The threads and the rules are those of {@link Listener}.
 */
public interface EventCallback {
  /**
   * One event.
   *
   * @param event an {@link Event} code
   * @param text1 as the C interface gives it: the volume as decimal text for
   *     {@link Event#VOLUME}, the reason for {@link Event#CONNECTION_LOST}
   * @param text2 the speaker's address, for most events
   */
  void onEvent(int event, @Nullable String text1, @Nullable String text2);
}
