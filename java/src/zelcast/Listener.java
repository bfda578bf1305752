package zelcast;

/**
 * Receives a client's events. Every method does nothing unless overridden.
 *
 * <p>Threads: the methods are called on the library's own threads, never on
 * the thread that made a call: remote commands and volume changes on a
 * remote-control connection thread (several connections may deliver events at
 * the same time), the end of the source on the streaming thread. Those threads
 * are attached to the VM as daemon threads named {@code "zelcast-event"}, once
 * each, for as long as they run. Keep the methods short and hand longer work
 * to a thread of the application (on Android, a {@code Handler}).
 *
 * <p>What a method may call on its client: every call, including
 * {@link Client#close()}, which then finishes on a thread of its own. From
 * {@link #onRemoteCommand} and {@link #onVolume},
 * {@link Client#disconnect()} fails with {@link ResultCode#FAILED} (it would
 * stop the thread running the method); hand it to an application thread.
 *
 * <p>An exception thrown by a method is logged and dropped; the stream goes on
 * and the next event is delivered as usual.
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
   * The last packet of the source has been sent and streaming has stopped. The
   * speaker still plays what it holds, about 1.3 s of audio; an application
   * that wants the source heard to its end waits that long before
   * {@link Client#stop()}. {@link Client#playAudio} may be called here to
   * play the next source.
   */
  default void onSourceEnded() {}

  /**
   * The connection to the speaker was lost.
   *
   * @param reason a short text saying why
   */
  default void onConnectionLost(String reason, String speakerAddress) {}

  /** An event that this version of the package does not know by name. */
  default void onOtherEvent(int event, String text1, String text2) {}
}
