package zelcast;

/**
 * The library's result codes, their C names and what they mean. This is the
 * one table of them on the Java side: a code the table does not know yet (one
 * a newer library returns) is named {@code ZELCAST_ERR_<n>}.
 */
public final class ResultCode {
  public static final int OK = 0;
  public static final int FAILED = 1;
  public static final int NO_SESSION = 2;
  public static final int TIMEOUT = 3;
  public static final int CONNECT = 4;
  public static final int NOT_CONNECTED = 5;
  public static final int CONNECTED = 6;
  public static final int OPEN_SOURCE = 7;
  public static final int BAD_SOURCE = 8;
  public static final int UNSUPPORTED = 9;
  public static final int NO_MEMORY = 10;
  public static final int NOT_RECORDING = 11;
  public static final int PROTOCOL = 12;
  public static final int INVALID_ARGUMENT = 13;
  public static final int ABORTED = 14;
  public static final int AUTH = 15;
  public static final int TOO_LARGE = 16;
  public static final int HOST_NOT_FOUND = 17;
  public static final int ADDRESS_FAMILY = 18;
  public static final int SPEAKER_NOT_FOUND = 19;
  public static final int IN_GROUP = 20;
  public static final int NOT_IN_GROUP = 21;
  public static final int GROUP_EMPTY = 22;
  public static final int GROUP_LATENCY = 23;
  public static final int STREAM_DRAINED = 30;
  public static final int STREAM_IN_USE = 31;
  /** A network source delivered nothing for the stall limit (event 52). */
  public static final int SOURCE_STALLED = 40;
  /** A network source's connection broke and it cannot be sought back (event 52). */
  public static final int SOURCE_LOST = 41;

  // Indexed by code; null where the number is taken but not named here yet.
  private static final String[][] TABLE = {
    {"ZELCAST_OK", "success"},
    {"ZELCAST_ERR_FAILED", "a request, a reply or a seek failed"},
    {"ZELCAST_ERR_NO_SESSION", "no memory for the RTSP session"},
    {"ZELCAST_ERR_TIMEOUT", "the connection attempt timed out"},
    {"ZELCAST_ERR_CONNECT", "the connection attempt failed"},
    {"ZELCAST_ERR_NOT_CONNECTED", "not connected"},
    {"ZELCAST_ERR_CONNECTED", "refused while connected"},
    {"ZELCAST_ERR_OPEN_SOURCE", "the source could not be opened"},
    {"ZELCAST_ERR_BAD_SOURCE", "the source has no usable audio"},
    {"ZELCAST_ERR_UNSUPPORTED", "not supported"},
    {"ZELCAST_ERR_NO_MEMORY", "out of memory"},
    {"ZELCAST_ERR_NOT_RECORDING", "the session is not streaming"},
    {"ZELCAST_ERR_PROTOCOL", "the speaker's reply could not be used"},
    {"ZELCAST_ERR_INVALID_ARGUMENT", "an argument is out of range"},
    {"ZELCAST_ERR_ABORTED", "ended by a disconnect or release from another thread"},
    {"ZELCAST_ERR_AUTH", "the speaker refused the password"},
    {"ZELCAST_ERR_TOO_LARGE", "too large"},
    {"ZELCAST_ERR_HOST_NOT_FOUND", "the host name could not be resolved"},
    {"ZELCAST_ERR_ADDRESS_FAMILY", "only IPv4 addresses are supported"},
    {"ZELCAST_ERR_SPEAKER_NOT_FOUND", "no such speaker was found"},
    {"ZELCAST_ERR_IN_GROUP", "refused: the client is in a group"},
    {"ZELCAST_ERR_NOT_IN_GROUP", "the client is not in the group"},
    {"ZELCAST_ERR_GROUP_EMPTY", "the group has no members"},
    {"ZELCAST_ERR_GROUP_LATENCY", "the speaker's latency exceeds the group's"},
    null, null, null, null, null, null, // 24-29
    {"ZELCAST_ERR_STREAM_DRAINED", "the stream was drained"},
    {"ZELCAST_ERR_STREAM_IN_USE", "the stream plays elsewhere"},
    null, null, null, null, null, null, null, null, // 32-39
    {"ZELCAST_ERR_SOURCE_STALLED", "the network source delivered nothing for too long"},
    {"ZELCAST_ERR_SOURCE_LOST", "the network source's connection broke and it cannot seek back"},
  };

  private ResultCode() {}

  /** The C name of {@code code}, such as {@code "ZELCAST_ERR_TIMEOUT"}. */
  public static String name(int code) {
    String[] entry = entry(code);
    return entry != null ? entry[0] : "ZELCAST_ERR_" + (code & 0xFFFFFFFFL);
  }

  /** A short English description of {@code code}. */
  public static String describe(int code) {
    String[] entry = entry(code);
    return entry != null ? entry[1] : "error " + (code & 0xFFFFFFFFL);
  }

  private static String[] entry(int code) {
    return code >= 0 && code < TABLE.length ? TABLE[code] : null;
  }
}
