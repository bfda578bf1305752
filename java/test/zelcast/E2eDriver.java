package zelcast;

import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;

/**
 * Drives a client through a script of commands, for the end-to-end test
 * against a real receiver; the Java twin of tests/e2e/e2e_driver.cc.
 *
 * <pre>
 *   java zelcast.E2eDriver [--alac|--pcm] [--encrypt KEYFILE] HOST PORT COMMAND...
 *   java zelcast.E2eDriver --speaker NAME COMMAND...
 *   play:PATH  sleep:SECONDS  pause  resume  stop  wait-end:SECONDS  wait-volume:SECONDS
 * </pre>
 *
 * With --speaker, a scan of 3 s looks for the speaker of that name, prints
 * "found NAME at ADDRESS:PORT ..." with its fields and connects to it by
 * Client.connectSpeaker, with the settings it asks for. Prints "connect result N", "dacp PORT ID", "COMMAND result N" for each
 * command (0 or the library's code) and "event ..." for each event; exits 0
 * when every command succeeded.
 */
public final class E2eDriver {
  private static final Object EVENTS = new Object();
  private static int ended;
  private static int volumes;

  private E2eDriver() {}

  public static void main(String[] args) throws Exception {
    int i = 0;
    boolean alac = true;
    boolean encrypt = false;
    for (; i < args.length && args[i].startsWith("--") && !args[i].equals("--speaker"); ++i) {
      if (args[i].equals("--pcm")) alac = false;
      if (args[i].equals("--alac")) alac = true;
      if (args[i].equals("--encrypt")) {
        encrypt = true;
        Client.setKeyText(new String(Files.readAllBytes(new File(args[++i]).toPath()), StandardCharsets.UTF_8));
      }
    }
    final boolean byName = args[i].equals("--speaker");
    final String host = args[byName ? i + 1 : i];
    final int port = byName ? 0 : Integer.parseInt(args[i + 1]);
    int failed = 0;
    try (final Client c = new Client()) {
      c.setListener(new Printer());
      c.setEncode(alac);
      c.setEncrypt(encrypt);
      failed = run("connect", () -> {
        if (byName) {
          c.connectSpeaker(find(host), 5000);
        } else {
          c.connect(host, port, 5000);
        }
      });
      print("dacp " + c.getDacpPort() + " " + c.getDacpId());
      for (int k = i + 2; k < args.length && failed == 0; ++k) {
        final String command = args[k];
        failed = run(command, () -> step(c, command));
      }
    }
    System.exit(failed == 0 ? 0 : 1);
  }

  private static Speaker find(String name) throws ZelcastException {
    for (Speaker s : Discovery.scan(3000)) {
      if (!s.getName().equals(name)) continue;
      print("found " + s.getName() + " at " + s.getAddress() + ":" + s.getPort() + " model " + s.getModel()
          + " codecs " + s.getCodecs() + " encryption " + s.getEncryption() + " txt " + s.getTxt().size()
          + " playable " + s.playable());
      return s;
    }
    throw new ZelcastException(ResultCode.SPEAKER_NOT_FOUND, "scan");
  }

  private static void step(Client c, String command) throws Exception {
    String[] a = command.split(":", 2);
    double seconds = a.length > 1 && !a[0].equals("play") ? Double.parseDouble(a[1]) : 0;
    switch (a[0]) {
      case "play": c.playAudio(a[1], 0, -15.0f); break;
      case "sleep": Thread.sleep((long) (seconds * 1000)); break;
      case "pause": c.pause(); break;
      case "resume": c.resume(); break;
      case "stop": c.stop(); break;
      case "wait-end": waitFor(seconds, true); break;
      case "wait-volume": waitFor(seconds, false); break;
      default: throw new IllegalArgumentException("unknown command " + command);
    }
  }

  // Waits for the end of the source or for a volume event.
  private static void waitFor(double seconds, boolean end) throws Exception {
    long until = System.nanoTime() + (long) (seconds * 1e9);
    synchronized (EVENTS) {
      while ((end ? ended : volumes) == 0) {
        long left = (until - System.nanoTime()) / 1_000_000L;
        if (left <= 0) throw new ZelcastException(ResultCode.FAILED, "wait");
        EVENTS.wait(left);
      }
    }
  }

  private static final class Printer implements Listener {
    @Override
    public void onVolume(float volume, String speakerAddress) {
      print("event volume " + volume + " " + speakerAddress + " on " + Thread.currentThread().getName());
      synchronized (EVENTS) {
        volumes++;
        EVENTS.notifyAll();
      }
    }

    @Override
    public void onRemoteCommand(RemoteCommand command, String speakerAddress) {
      print("event remote " + command + " " + speakerAddress);
    }

    @Override
    public void onSourceEnded() {
      print("event ended");
      synchronized (EVENTS) {
        ended++;
        EVENTS.notifyAll();
      }
    }
  }

  interface Step {
    void run() throws Exception;
  }

  private static int run(String name, Step step) {
    int code;
    try {
      step.run();
      code = 0;
    } catch (ZelcastException e) {
      code = e.getCode();
      print(name + " failed: " + e.getMessage());
    } catch (Exception e) {
      code = 99;
      print(name + " failed: " + e);
    }
    print(name + " result " + code);
    return code;
  }

  private static synchronized void print(String line) {
    System.out.println(line);
    System.out.flush();
  }
}
