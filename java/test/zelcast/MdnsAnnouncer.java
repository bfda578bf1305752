package zelcast;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.NetworkInterface;
import java.net.StandardProtocolFamily;
import java.net.StandardSocketOptions;
import java.nio.ByteBuffer;
import java.nio.channels.DatagramChannel;
import java.nio.charset.StandardCharsets;
import java.util.List;

/**
 * A speaker's multicast DNS announcements of the test's own, sent from port
 * 5353 to 224.0.0.251 over loopback (inside the tests' private network):
 * PTR, SRV, TXT and A records of one {@code _raop._tcp} instance.
 */
final class MdnsAnnouncer implements AutoCloseable {
  private static final InetSocketAddress GROUP = new InetSocketAddress("224.0.0.251", 5353);
  private final DatagramChannel channel;

  MdnsAnnouncer() throws IOException {
    channel = DatagramChannel.open(StandardProtocolFamily.INET);
    channel.setOption(StandardSocketOptions.SO_REUSEADDR, true);
    channel.bind(new InetSocketAddress(5353));
    channel.setOption(StandardSocketOptions.IP_MULTICAST_IF, NetworkInterface.getByName("lo"));
    channel.setOption(StandardSocketOptions.IP_MULTICAST_LOOP, true);
  }

  /** Announces {@code label} (e.g. "AABB@Name") at 127.0.0.1:{@code port}; TTL 0 says goodbye. */
  void announce(String label, String host, int port, List<String> txt, int ttl) throws IOException {
    String instance = label + "._raop._tcp.local";
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    short16(out, 0);
    short16(out, 0x8400); // a response, authoritative
    short16(out, 0);
    short16(out, 4);
    short16(out, 0);
    short16(out, 0);
    record(out, "_raop._tcp.local", 12, 1, ttl, name(instance));
    ByteArrayOutputStream srv = new ByteArrayOutputStream();
    short16(srv, 0);
    short16(srv, 0);
    short16(srv, port);
    srv.write(name(host));
    record(out, instance, 33, 0x8001, ttl, srv.toByteArray());
    ByteArrayOutputStream t = new ByteArrayOutputStream();
    for (String item : txt) {
      byte[] b = item.getBytes(StandardCharsets.UTF_8);
      t.write(b.length);
      t.write(b);
    }
    record(out, instance, 16, 0x8001, ttl, t.toByteArray());
    record(out, host, 1, 0x8001, ttl, InetAddress.getLoopbackAddress().getAddress());
    channel.send(ByteBuffer.wrap(out.toByteArray()), GROUP);
  }

  private static byte[] name(String dotted) throws IOException {
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    // The instance label may hold anything but a dot; the rest splits at dots.
    int service = dotted.indexOf("._raop.");
    String first = service > 0 ? dotted.substring(0, service) : null;
    String rest = service > 0 ? dotted.substring(service + 1) : dotted;
    if (first != null) label(out, first);
    for (String l : rest.split("\\.")) label(out, l);
    out.write(0);
    return out.toByteArray();
  }

  private static void label(ByteArrayOutputStream out, String label) throws IOException {
    byte[] b = label.getBytes(StandardCharsets.UTF_8);
    out.write(b.length);
    out.write(b);
  }

  private static void record(ByteArrayOutputStream out, String owner, int type, int cls, int ttl, byte[] data)
      throws IOException {
    out.write(name(owner));
    short16(out, type);
    short16(out, cls);
    short16(out, ttl >>> 16);
    short16(out, ttl);
    short16(out, data.length);
    out.write(data);
  }

  private static void short16(ByteArrayOutputStream out, int v) {
    out.write(v >>> 8);
    out.write(v);
  }

  @Override
  public void close() throws IOException {
    channel.close();
  }
}
