package zelcast;

/**
 * A call of the library failed. It carries the library's result code (see
 * {@link ResultCode}), its C name, and the call that returned it.
 */
public class ZelcastException extends Exception {
  private static final long serialVersionUID = 1L;

  private final int code;

  public ZelcastException(int code, String call) {
    super(call + ": " + ResultCode.name(code) + " (" + ResultCode.describe(code) + ")");
    this.code = code;
  }

  /** The library's result code, never {@link ResultCode#OK}. */
  public int getCode() {
    return code;
  }

  /** The code's C name, such as {@code "ZELCAST_ERR_NOT_CONNECTED"}. */
  public String getCodeName() {
    return ResultCode.name(code);
  }
}
