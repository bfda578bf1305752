package zelcast;

/**
 * Receives a client's events. Every method does nothing unless overridden;
 * {@link EventCallback} is the one-method form, for a lambda.
 *
 * <p>Threads and order: the methods are called on the client's own event
 * thread (or on the executor set with {@link Client#setExecutor}), never on
 * the thread that made a call, one at a time and in the order the events
 * happened. The thread is attached to the VM as a daemon thread named
 * {@code "zelcast-event"}. A method that blocks delays only this client's
 * later events; keep the methods short and hand longer work to a thread of
 * the application (on Android, a {@code Handler}).
 *
 * <p>What a method may call on its client: every call, including
 * {@link Client#disconnect()} and {@link Client#close()} (which returns at
 * once; the client is freed once the method has returned).
 *
 * <p>An exception thrown by a method is logged with its stack trace and then
 * handed to the thread's uncaught-exception handler; the stream goes on.
 */
public interface Listener {
  /**
   * The speaker sent a remote command.
   *
   * @param speakerAddress the address of the speaker's side that sent it
   */
  default void onRemoteCommand(RemoteCommand command, String speakerAddress) {}

  /**
   * The speaker set a new volume, which the client has already stored.
   *
   * @param volume the speaker's scale: -144.0 mute, -30.0 to 0.0
   */
  default void onVolume(float volume, String speakerAddress) {}

  /**
   * The source has been played to its end and streaming has stopped.
   * {@link Client#playAudio} may be called here to play the next source.
   */
  default void onSourceEnded() {}

  /**
   * The source ended before the length it announced (a cut file or a read
   * error); {@link #onSourceEnded} follows.
   *
   * @param reachedMs where it ended, in milliseconds
   * @param lengthMs the length it announced, in milliseconds
   */
  default void onSourceEndedEarly(long reachedMs, long lengthMs) {}

  /**
   * The speaker's remote asked to play from {@code positionMs} (a seek on
   * its progress bar); {@link Client#seekMs} does it.
   */
  default void onRemoteSeek(long positionMs, String speakerAddress) {}

  /**
   * The connection to the speaker was lost.
   *
   * @param reason a short text saying why
   */
  default void onConnectionLost(String reason, String speakerAddress) {}

  /** An event that this version of the package does not know by name. */
  default void onOtherEvent(int event, String text1, String text2) {}
}
