package zelcast;

/**
 * A call of the library failed. It carries the library's result code (see
 * {@link ResultCode}), its C name, the call that returned it and, where the
 * library or this package knows more, the cause in words (what the system
 * said, the address, the file), which the message ends with.
 */
public class ZelcastException extends Exception {
  private static final long serialVersionUID = 1L;

  private final int code;
  private final String detail;

  public ZelcastException(int code, String call) {
    this(code, call, null);
  }

  /** With the cause in words; null or "" for none. */
  public ZelcastException(int code, String call, @Nullable String detail) {
    super(call + ": " + ResultCode.name(code) + " (" + ResultCode.describe(code) + ")"
        + (detail == null || detail.isEmpty() ? "" : ": " + detail));
    this.code = code;
    this.detail = detail == null ? "" : detail;
  }

  /** The library's result code, never {@link ResultCode#OK}. */
  public int getCode() {
    return code;
  }

  /** The code's C name, such as {@code "ZELCAST_ERR_NOT_CONNECTED"}. */
  public String getCodeName() {
    return ResultCode.name(code);
  }

  /** The cause in words, e.g. "connect to 10.0.0.5:5000: Connection refused"; "" when there is none. */
  public String getDetail() {
    return detail;
  }
}
