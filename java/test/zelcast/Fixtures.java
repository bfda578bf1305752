package zelcast;

import java.io.File;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/** Sources, remote-control requests and a listener that records, for the tests. */
final class Fixtures {
  private Fixtures() {}

  /** A 44,100 Hz 16-bit stereo WAV file of {@code seconds} of a quiet ramp. */
  static File wav(File dir, String name, double seconds) throws IOException {
    int frames = (int) (seconds * 44100);
    byte[] d = new byte[44 + frames * 4];
    put(d, 0, "RIFF");
    le32(d, 4, 36 + frames * 4);
    put(d, 8, "WAVEfmt ");
    le32(d, 16, 16);
    le16(d, 20, 1);
    le16(d, 22, 2);
    le32(d, 24, 44100);
    le32(d, 28, 176400);
    le16(d, 32, 4);
    le16(d, 34, 16);
    put(d, 36, "data");
    le32(d, 40, frames * 4);
    for (int i = 0; i < frames; ++i) {
      le16(d, 44 + i * 4, i & 0xFFF);
      le16(d, 46 + i * 4, -(i & 0xFFF));
    }
    File f = new File(dir, name);
    try (OutputStream out = new FileOutputStream(f)) {
      out.write(d);
    }
    return f;
  }

  private static void put(byte[] d, int at, String s) {
    byte[] b = s.getBytes(StandardCharsets.US_ASCII);
    System.arraycopy(b, 0, d, at, b.length);
  }

  private static void le16(byte[] d, int at, int v) {
    d[at] = (byte) v;
    d[at + 1] = (byte) (v >> 8);
  }

  private static void le32(byte[] d, int at, int v) {
    le16(d, at, v);
    le16(d, at + 2, v >> 16);
  }

  /** A keep-alive connection to a client's remote-control server, as the speaker opens it. */
  static final class Remote implements AutoCloseable {
    private static final byte[] OK =
        "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n".getBytes(StandardCharsets.US_ASCII);
    private final Socket socket;
    private final String activeRemote;

    Remote(int port, String activeRemote) throws IOException {
      socket = new Socket(InetAddress.getLoopbackAddress(), port);
      socket.setSoTimeout((int) Timing.scaled(5000));
      this.activeRemote = activeRemote;
    }

    /** Sends a GET of {@code uri} {@code times} times and reads every answer. */
    void send(String uri, int times) throws IOException {
      byte[] one = ("GET " + uri + " HTTP/1.1\r\nHost: 127.0.0.1\r\nActive-Remote: " + activeRemote + "\r\n\r\n")
                       .getBytes(StandardCharsets.US_ASCII);
      OutputStream out = socket.getOutputStream();
      InputStream in = socket.getInputStream();
      // One at a time, as the speaker's side sends them: the answer comes
      // before the next request.
      byte[] answer = new byte[OK.length];
      for (int i = 0; i < times; ++i) {
        out.write(one);
        out.flush();
        for (int got = 0; got < answer.length;) {
          int r = in.read(answer, got, answer.length - got);
          if (r < 0) throw new IOException("the remote-control server closed the connection");
          got += r;
        }
        if (!Arrays.equals(answer, OK)) throw new IOException("unexpected answer");
      }
    }

    @Override
    public void close() throws IOException {
      socket.close();
    }
  }

  /** A listener that keeps every event as a line of text, with the thread it came on. */
  static class Recorder implements Listener {
    final List<String> events = new ArrayList<String>();
    final List<Thread> threads = new ArrayList<Thread>();

    synchronized void add(String event) {
      events.add(event);
      threads.add(Thread.currentThread());
      notifyAll();
    }

    @Override
    public void onRemoteCommand(RemoteCommand command, String speakerAddress) {
      add(command + " " + speakerAddress);
    }

    @Override
    public void onVolume(float volume, String speakerAddress) {
      add("volume " + volume + " " + speakerAddress);
    }

    @Override
    public void onSourceEnded() {
      add("ended");
    }

    @Override
    public void onConnectionLost(String reason, String speakerAddress) {
      add("lost " + reason + " " + speakerAddress);
    }

    @Override
    public void onSourceEndedEarly(long reachedMs, long lengthMs) {
      add("ended early " + reachedMs + " of " + lengthMs);
    }

    @Override
    public void onRemoteSeek(long positionMs, String speakerAddress) {
      add("seek " + positionMs + " " + speakerAddress);
    }

    @Override
    public void onOtherEvent(int event, String text1, String text2) {
      add("other " + event + " " + text1 + " " + text2);
    }

    synchronized List<String> events() {
      return new ArrayList<String>(events);
    }

    /** Waits until {@code count} events have arrived. */
    synchronized boolean await(int count, long millis) throws InterruptedException {
      long until = System.nanoTime() + Timing.scaled(millis) * 1_000_000L;
      while (events.size() < count) {
        long left = (until - System.nanoTime()) / 1_000_000L;
        if (left <= 0) return false;
        wait(left);
      }
      return true;
    }
  }
}
