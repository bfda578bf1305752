package zelcast;

import java.util.Arrays;
import java.util.Collections;
import java.util.List;

/**
 * Finding speakers on the network over multicast DNS (service type
 * {@code _raop._tcp}) with the library's own querier: a browse that reports
 * them as they come and go, and a scan that collects them for a while.
 *
 * <p>Android: the system drops multicast datagrams on Wi-Fi unless the
 * application holds a {@code WifiManager.MulticastLock} (permission
 * {@code CHANGE_WIFI_MULTICAST_STATE}) while it browses, scans, connects to a
 * ".local" name or is connected with the remote-control announcement on
 * ({@link Client#setAnnounceRemote}). Release it afterwards: it costs battery.
 */
public final class Discovery {
  static {
    Native.load();
  }

  private Discovery() {}

  /**
   * Starts browsing; the listener hears of every speaker as it appears,
   * changes and goes, on the browse's thread, until the browse is closed.
   * Fails with {@link ResultCode#NO_MEMORY} or {@link ResultCode#CONNECT} (no
   * multicast socket or no interface to browse on).
   */
  public static Browser browse(BrowseListener listener) throws ZelcastException {
    return Browser.start(listener);
  }

  /**
   * Browses for {@code timeoutMillis} and returns the speakers resolved by
   * then (possibly none), in an unmodifiable list. Blocks the caller for
   * that long. Fails as {@link #browse} does.
   */
  public static List<Speaker> scan(int timeoutMillis) throws ZelcastException {
    if (timeoutMillis < 0) throw new IllegalArgumentException("negative time-out: " + timeoutMillis);
    int[] code = new int[1];
    Speaker[] found = nativeScan(timeoutMillis, code);
    if (found == null) throw new ZelcastException(code[0], "scan");
    return Collections.unmodifiableList(Arrays.asList(found));
  }

  /**
   * Chooses the interface to browse and scan on, and to resolve ".local"
   * names on, by name (e.g. "wlan0"); null or "" uses every interface that is
   * up, multicast-capable and has an IPv4 address. For the whole process;
   * browses started afterwards use it.
   */
  public static void setInterface(@Nullable String name) throws ZelcastException {
    int code = nativeSetInterface(Client.cString("interface", name));
    if (code != ResultCode.OK) throw new ZelcastException(code, "setInterface");
  }

  private static native Speaker[] nativeScan(int timeoutMillis, int[] code);
  private static native int nativeSetInterface(byte[] name);
}
