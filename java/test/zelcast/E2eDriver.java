package zelcast;

import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;

/**
 * Drives a client through a script of commands, for the end-to-end test
 * against a real receiver; the Java twin of tests/e2e/e2e_driver.cc.
 *
 * <pre>
 *   java zelcast.E2eDriver [--alac|--pcm] [--encrypt KEYFILE] [--password TEXT] HOST PORT COMMAND...
 *   java zelcast.E2eDriver [--password TEXT] --speaker NAME COMMAND...
 *   java zelcast.E2eDriver --group SOURCE HOST:PORT... -- COMMAND...
 *   play:PATH  sleep:SECONDS  pause  resume  stop  wait-end:SECONDS  wait-volume:SECONDS
 * </pre>
 *
 * With --group, one client per HOST:PORT (ALAC) is connected and added to a
 * group, which takes the commands "play" (SOURCE from its start) and
 * "wait-end" (up to 300 s); "event CODE MEMBER" is printed for each group
 * event, MEMBER the member's index or -1.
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
    if (args.length > 0 && args[0].equals("--group")) {
      System.exit(group(args));
    }
    int i = 0;
    boolean alac = true;
    boolean encrypt = false;
    char[] password = null;
    for (; i < args.length && args[i].startsWith("--") && !args[i].equals("--speaker"); ++i) {
      if (args[i].equals("--pcm")) alac = false;
      if (args[i].equals("--alac")) alac = true;
      if (args[i].equals("--password")) password = args[++i].toCharArray();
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
      c.setPassword(password);
      failed = run("connect", () -> {
        if (byName) {
          c.connectSpeaker(find(host), 5000);
        } else {
          c.connect(host, port, 5000);
        }
      });
      if (failed != 0) System.exit(1);
      print("dacp " + c.getDacpPort() + " " + c.getDacpId());
      for (int k = i + 2; k < args.length && failed == 0; ++k) {
        final String command = args[k];
        failed = run(command, () -> step(c, command));
      }
    }
    System.exit(failed == 0 ? 0 : 1);
  }

  // The group mode: clients connected, added, and the group's commands.
  private static int group(String[] args) throws Exception {
    final String source = args[1];
    final java.util.List<Client> clients = new java.util.ArrayList<Client>();
    int k = 2;
    int failed = 0;
    final Object done = new Object();
    final int[] ended = {0};
    try (Group g = new Group()) {
      g.setListener((event, member, text1, text2) -> {
        print("event " + event + " " + clients.indexOf(member) + " " + text1 + " " + text2);
        if (event == Event.STOPPED) {
          synchronized (done) {
            ended[0]++;
            done.notifyAll();
          }
        }
      });
      for (; k < args.length && !args[k].equals("--"); ++k) {
        String[] hp = args[k].split(":");
        final Client c = new Client();
        clients.add(c);
        c.setEncode(true);
        failed = run("connect " + args[k], () -> c.connect(hp[0], Integer.parseInt(hp[1]), 5000));
        if (failed == 0) failed = run("add " + args[k], () -> g.add(c));
        if (failed != 0) break;
      }
      print("members " + g.getMembers().size());
      for (++k; k < args.length && failed == 0; ++k) {
        final String command = args[k];
        failed = run(command, () -> {
          if (command.equals("play")) {
            g.playAudio(source, 0, -15.0f);
            if (g.getPlayState() != PlayState.PLAYING) throw new IllegalStateException("not playing");
          } else if (command.equals("wait-end")) {
            long until = System.nanoTime() + 300_000_000_000L;
            synchronized (done) {
              while (ended[0] == 0) {
                long left = (until - System.nanoTime()) / 1_000_000L;
                if (left <= 0) throw new ZelcastException(ResultCode.FAILED, "wait-end");
                done.wait(left);
              }
            }
          } else {
            throw new IllegalArgumentException("unknown command " + command);
          }
        });
      }
    } finally {
      for (Client c : clients) c.close();
    }
    return failed == 0 ? 0 : 1;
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
