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
  /** Group events ({@link Group}, {@link GroupListener}). */
  public static final int GROUP_MEMBER_LEFT = 8;
  public static final int GROUP_MEMBER_JOINED = 9;
  /**
   * The source ended before its announced length (a cut file, a read
   * error): text1 the position reached, text2 the announced length, both in
   * milliseconds. The source-ended event follows.
   */
  public static final int SOURCE_ENDED_EARLY = 10;
  /** A reconnect found the speaker at another address (text1 "A.B.C.D:PORT", text2 its name). */
  public static final int SPEAKER_MOVED = 11;
  /**
   * Further remote commands of the speaker (delivered to
   * {@link Listener#onOtherEvent} with their text as text1): see the C header
   * for each one's text.
   */
  public static final int REMOTE_PLAY = 20;
  public static final int REMOTE_STOP = 21;
  public static final int REMOTE_RESUME = 22;
  public static final int REMOTE_FAST_FORWARD = 23;
  public static final int REMOTE_REWIND = 24;
  public static final int REMOTE_VOLUME_UP = 25;
  public static final int REMOTE_VOLUME_DOWN = 26;
  public static final int REMOTE_MUTE_TOGGLE = 27;
  public static final int REMOTE_SHUFFLE_SONGS = 28;
  public static final int REMOTE_SHUFFLE_STATE = 29;
  public static final int REMOTE_REPEAT_STATE = 30;
  public static final int REMOTE_VOLUME_LEVEL = 31;
  public static final int REMOTE_PLAYING_TIME = 32;
  public static final int REMOTE_PROPERTY = 33;
  public static final int REMOTE_OTHER = 39;
  /**
   * An application's stream ran dry and silence goes out: text1 the
   * underruns so far, text2 the stream position (ms) where the silence
   * begins. Delivered to {@link Listener#onOtherEvent}.
   */
  public static final int STREAM_UNDERRUN = 40;
  /** The stream's audio goes on: text1 the frames of silence put in, text2 the underruns so far. */
  public static final int STREAM_UNDERRUN_END = 41;
  /**
   * Network sources: the buffer ran dry and silence is sent (text1 the
   * position in ms, text2 the count of dry spells); the source plays on
   * (text1 the position, text2 the silence sent, in ms); the source failed
   * (text1 the result code, text2 the position reached; the source-ended
   * event does not follow); a broken connection was opened again (text1 the
   * position read from, text2 the count).
   */
  public static final int BUFFERING_STARTED = 50;
  public static final int BUFFERING_ENDED = 51;
  public static final int SOURCE_FAILED = 52;
  public static final int SOURCE_REOPENED = 53;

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
      case SOURCE_ENDED_EARLY: listener.onSourceEndedEarly(millis(text1), millis(text2)); break;
      case REMOTE_PLAY: listener.onRemoteCommand(RemoteCommand.PLAY, text2); break;
      case REMOTE_STOP: listener.onRemoteCommand(RemoteCommand.STOP, text2); break;
      case REMOTE_RESUME: listener.onRemoteCommand(RemoteCommand.RESUME, text2); break;
      case REMOTE_FAST_FORWARD: listener.onRemoteCommand(RemoteCommand.FAST_FORWARD, text2); break;
      case REMOTE_REWIND: listener.onRemoteCommand(RemoteCommand.REWIND, text2); break;
      case REMOTE_VOLUME_UP: listener.onRemoteCommand(RemoteCommand.VOLUME_UP, text2); break;
      case REMOTE_VOLUME_DOWN: listener.onRemoteCommand(RemoteCommand.VOLUME_DOWN, text2); break;
      case REMOTE_MUTE_TOGGLE: listener.onRemoteCommand(RemoteCommand.MUTE_TOGGLE, text2); break;
      case REMOTE_SHUFFLE_SONGS: listener.onRemoteCommand(RemoteCommand.SHUFFLE_SONGS, text2); break;
      case REMOTE_PLAYING_TIME:
        if (millis(text1) >= 0) {
          listener.onRemoteSeek(millis(text1), text2);
        } else {
          listener.onOtherEvent(event, text1, text2);
        }
        break;
      default: listener.onOtherEvent(event, text1, text2); break;
    }
  }

  // A decimal number of milliseconds as the library writes it; -1 if not one.
  private static long millis(String text) {
    if (text == null) return -1;
    try {
      return Long.parseLong(text.trim());
    } catch (NumberFormatException e) {
      return -1;
    }
  }
}
