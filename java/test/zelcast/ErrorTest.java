package zelcast;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import com.sun.net.httpserver.HttpServer;
import java.io.File;
import java.io.FileOutputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.util.ArrayList;
import java.util.List;
import java.util.Random;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * Failures in words: each names its cause with what the system said, and
 * FFmpeg's own complaints reach the log listener, never standard error.
 * Runs in a network namespace of its own (loopback only), where an address
 * beyond loopback is unreachable and no name lookup leaves the machine.
 */
class ErrorTest {
  @TempDir File dir;
  FakeSpeaker fake;
  Client client;

  @BeforeEach
  void setUp() throws Exception {
    assumeTrue("1".equals(System.getenv("ZEL_PRIVATE_NETWORK")), "needs the private network (root)");
    fake = new FakeSpeaker();
    client = new Client();
  }

  @AfterEach
  void tearDown() {
    if (client != null) client.close();
    if (fake != null) fake.close();
    Log.setListener(null, Log.INFO);
  }

  interface Call {
    void run() throws Exception;
  }

  static void expect(int code, String words, Call call) {
    ZelcastException e = assertThrows(ZelcastException.class, call::run);
    assertEquals(code, e.getCode(), e.getMessage());
    assertTrue(e.getDetail().contains(words), "\"" + words + "\" in: " + e.getMessage());
    assertTrue(e.getMessage().endsWith(e.getDetail()), e.getMessage());
  }

  @Test
  void connectFailuresNameTheAddressAndTheSystemsReason() throws Exception {
    int closed;
    try (ServerSocket s = new ServerSocket(0, 1, InetAddress.getLoopbackAddress())) {
      closed = s.getLocalPort();
    }
    final int refused = closed;
    expect(ResultCode.CONNECT, "connect to 127.0.0.1:" + refused + ": Connection refused",
        () -> client.connect("127.0.0.1", refused, 1000));
    expect(ResultCode.CONNECT, "connect to 10.255.255.1:5000: Network is unreachable",
        () -> client.connect("10.255.255.1", 5000, 1000));
    expect(ResultCode.HOST_NOT_FOUND, "the host name \"speaker.invalid\" did not resolve",
        () -> client.connect("speaker.invalid", 5000, 1000));
    assertThrows(NullPointerException.class, () -> client.connect(null, 5000, 1000), "host");
  }

  @Test
  void sourceFailuresNameTheFileAndTheCause() throws Exception {
    HttpServer http = HttpServer.create(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0), 0);
    http.createContext("/", exchange -> {
      exchange.sendResponseHeaders(404, -1);
      exchange.close();
    });
    http.start();
    try {
      client.connect("127.0.0.1", fake.rtspPort(), 2000);
      final String missing = new File(dir, "missing.wav").getPath();
      final String url = "http://127.0.0.1:" + http.getAddress().getPort() + "/song.mp3";
      // The source, and the words its failure must carry.
      String[][] cases = {
        {missing, "\"" + missing + "\": No such file or directory"},
        {dir.getPath(), "\"" + dir.getPath() + "\": it is a directory"},
        {url, "\"" + url + "\": HTTP error 404"},
      };
      for (final String[] c : cases) {
        expect(ResultCode.OPEN_SOURCE, c[1], () -> client.playAudio(c[0], 0, -15));
      }
    } finally {
      http.stop(0);
    }
  }

  // A file of noise named as MP3: FFmpeg complains about it (the same line
  // again and again); its lines reach the listener with the repeats counted,
  // and none reaches standard error (the test fails on FFmpeg's own line
  // format in its output).
  @Test
  void ffmpegsComplaintsReachTheListenerCounted() throws Exception {
    final List<String> ffmpeg = new ArrayList<String>();
    Log.setListener((level, line) -> {
      if (line.startsWith("FFmpeg: ")) {
        synchronized (ffmpeg) {
          ffmpeg.add(line);
        }
      }
    }, Log.DEBUG);
    byte[] noise = new byte[256 * 1024];
    new Random(7).nextBytes(noise);
    File f = new File(dir, "noise.mp3");
    try (OutputStream out = new FileOutputStream(f)) {
      out.write(noise);
    }
    client.connect("127.0.0.1", fake.rtspPort(), 2000);
    try {
      client.playAudio(f.getPath(), 0, -15);
      Thread.sleep(Timing.scaled(1500));
    } catch (ZelcastException e) {
      System.out.println("the noise file: " + e.getMessage());
    }
    List<String> seen;
    synchronized (ffmpeg) {
      seen = new ArrayList<String>(ffmpeg);
    }
    System.out.println(seen.size() + " FFmpeg lines: " + seen);
    assertTrue(!seen.isEmpty(), "FFmpeg's lines reach the listener");
    for (String line : seen) assertTrue(!line.contains(" @ 0x"), line);
    int headerMissing = 0, repeats = 0;
    for (String line : seen) {
      if (line.endsWith("Header missing")) headerMissing++;
      if (line.matches("FFmpeg: the line before repeated \\d+ more times")) repeats++;
    }
    assertEquals(1, headerMissing, "the decoder's complaint once: " + seen);
    assertEquals(1, repeats, "its repeats counted: " + seen);
  }
}
