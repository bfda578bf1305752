package zelcast;

/** The library's event codes, as the C interface numbers them. */
public final class Event {
  public static final int PREVIOUS = 1;
  public static final int NEXT = 2;
  public static final int PAUSE = 3;
  public static final int PLAYPAUSE = 4;
  public static final int STOPPED = 5;
  public static final int VOLUME = 6;
  public static final int CONNECTION_LOST = 7;
  /** Group events (a group of speakers, C API only so far). */
  public static final int GROUP_MEMBER_LEFT = 8;
  public static final int GROUP_MEMBER_JOINED = 9;
  /**
   * The source ended before its announced length (a cut file, a read
   * error): text1 the position reached, text2 the announced length, both in
   * milliseconds. The source-ended event follows.
   */
  public static final int SOURCE_ENDED_EARLY = 10;
  /**
   * An application's stream ran dry and silence goes out: text1 the
   * underruns so far, text2 the stream position (ms) where the silence
   * begins. Delivered to {@link Listener#onOtherEvent}.
   */
  public static final int STREAM_UNDERRUN = 40;
  /** The stream's audio goes on: text1 the frames of silence put in, text2 the underruns so far. */
  public static final int STREAM_UNDERRUN_END = 41;

  private Event() {}

  /**
   * Hands one event to the listener's method for it. This is the one place
   * where codes become calls: a code added to the library is added here.
   */
  static void deliver(Listener listener, int event, String text1, String text2, float volume) {
    switch (event) {
      case PREVIOUS: listener.onRemoteCommand(RemoteCommand.PREVIOUS, text2); break;
      case NEXT: listener.onRemoteCommand(RemoteCommand.NEXT, text2); break;
      case PAUSE: listener.onRemoteCommand(RemoteCommand.PAUSE, text2); break;
      case PLAYPAUSE: listener.onRemoteCommand(RemoteCommand.PLAY_PAUSE, text2); break;
      case STOPPED: listener.onSourceEnded(); break;
      case VOLUME: listener.onVolume(volume, text2); break;
      case CONNECTION_LOST: listener.onConnectionLost(text1, text2); break;
      default: listener.onOtherEvent(event, text1, text2); break;
    }
  }
}
