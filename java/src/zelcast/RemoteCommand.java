package zelcast;

/** A command that the speaker's buttons or remote sent to the application. */
public enum RemoteCommand {
  /** The speaker asked for the previous item. */
  PREVIOUS,
  /** The speaker asked for the next item. */
  NEXT,
  /** The speaker asked to pause. */
  PAUSE,
  /** The speaker asked to toggle play and pause. */
  PLAY_PAUSE
}
