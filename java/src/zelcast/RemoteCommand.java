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
  PLAY_PAUSE,
  /** The speaker asked to start or go on playing. */
  PLAY,
  /** The speaker asked to stop. */
  STOP,
  /** The speaker asked to play on at normal speed (the end of a fast forward or rewind). */
  RESUME,
  /** The speaker asked to start a fast forward. */
  FAST_FORWARD,
  /** The speaker asked to start rewinding. */
  REWIND,
  /** The speaker asked for one step louder. */
  VOLUME_UP,
  /** The speaker asked for one step quieter. */
  VOLUME_DOWN,
  /** The speaker asked to toggle mute. */
  MUTE_TOGGLE,
  /** The speaker asked to shuffle the play list. */
  SHUFFLE_SONGS
}
