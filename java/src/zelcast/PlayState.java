package zelcast;

/** What a client or a group is doing, as its calls and events left it. */
public enum PlayState {
  /** Not streaming: never played, stopped, disconnected, the source ended or the connection was lost. */
  IDLE,
  /** Streaming a source. */
  PLAYING,
  /** Paused; a resume goes on. */
  PAUSED
}
