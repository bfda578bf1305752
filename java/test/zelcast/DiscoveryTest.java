package zelcast;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;

/**
 * Discovery from Java: speakers as values, playable() and connectSpeaker()
 * on speakers the test makes, and (in the private network that ctest gives
 * this class as root: loopback only) browses and scans against
 * announcements of the test's own.
 */
class DiscoveryTest {
  static final String LABEL = "AABBCCDDEEFF@Java Speaker \u00c9t\u00e9";
  static final List<String> TXT = Arrays.asList("cn=0,1", "et=0,1", "am=JavaModel", "sr=44100", "ss=16", "ch=2",
      "tp=UDP", "md=0,2", "pw=false", "vn=65537");

  @AfterEach
  void allInterfaces() throws ZelcastException {
    Discovery.setInterface(null);
  }

  static void privateNetwork() throws ZelcastException {
    assumeTrue("1".equals(System.getenv("ZEL_PRIVATE_NETWORK")), "needs the private network (root)");
    Discovery.setInterface("lo");
  }

  static Speaker speaker(String address, int port, int codecs, int encryption, boolean password) {
    String[] texts = {"Made", "00FF", "00FF@Made", "made.local", address, "Model", "UDP"};
    int[] numbers = {port, 0, codecs, encryption, password ? 1 : 0, 44100, 16, 2, 0};
    return new Speaker(texts, numbers, Collections.singletonList("cn=made"));
  }

  @Test
  void playableFollowsTheLibrarysRules() {
    final int pcm = Speaker.CODEC_PCM, alac = Speaker.CODEC_ALAC, aac = Speaker.CODEC_AAC;
    final int none = Speaker.ENCRYPTION_NONE, rsa = Speaker.ENCRYPTION_RSA;
    // codecs, encryption, password: the expected playback ("ALAC", "PCM, encrypted") or null.
    Object[][] cases = {
      {pcm | alac, none | rsa, false, "ALAC"},
      {pcm, rsa, false, "PCM, encrypted"},
      {alac | aac, rsa | 1 << 3, false, "ALAC, encrypted"},
      {0, 0, false, "ALAC"}, // lists nothing: taken to accept ALAC in the clear
      {aac, none, false, null},
      {pcm, 1 << 3, false, null},
      {pcm | alac, none, true, "ALAC, password"}, // playable once a password is set
    };
    for (Object[] c : cases) {
      Speaker s = speaker("127.0.0.1", 7000, (Integer) c[0], (Integer) c[1], (Boolean) c[2]);
      Speaker.Playback p = s.playable();
      assertEquals(c[3], p == null ? null : p.toString(), s.toString());
    }
  }

  @Test
  void speakersAreValues() {
    Speaker a = speaker("127.0.0.1", 7000, 3, 1, false);
    assertEquals(a, speaker("127.0.0.1", 7000, 3, 1, false));
    assertEquals(a.hashCode(), speaker("127.0.0.1", 7000, 3, 1, false).hashCode());
    assertNotEquals(a, speaker("127.0.0.1", 7001, 3, 1, false));
    assertThrows(UnsupportedOperationException.class, () -> a.getTxt().add("x"));
    assertThrows(IllegalArgumentException.class, () -> new Speaker(new String[2], new int[9], TXT));
  }

  @Test
  void connectSpeakerChoosesThePayloadAndEncryptionTheSpeakerNeeds() throws Exception {
    Client.setKeyText(FakeSpeaker.testKeyPem());
    try (FakeSpeaker fake = new FakeSpeaker(); Client c = new Client()) {
      java.io.File dir = java.nio.file.Files.createTempDirectory("zel-java-disc").toFile();
      String wav = Fixtures.wav(dir, "source.wav", 1).getPath();
      try {
        ClientTest.expectCode(ResultCode.UNSUPPORTED,
            () -> c.connectSpeaker(speaker("127.0.0.1", fake.rtspPort(), Speaker.CODEC_AAC, 1, false), 1000));
        assertFalse(c.isConnected());
        // Only PCM, only RSA: PCM frames with a wrapped key.
        c.connectSpeaker(speaker("127.0.0.1", fake.rtspPort(), Speaker.CODEC_PCM, Speaker.ENCRYPTION_RSA, false),
            2000);
        c.playAudio(wav, 0, -15);
        String sdp = fake.body("ANNOUNCE");
        assertTrue(sdp.contains("L16") && sdp.contains("a=rsaaeskey:"), sdp);
        ClientTest.expectCode(ResultCode.CONNECTED,
            () -> c.connectSpeaker(speaker("127.0.0.1", fake.rtspPort(), 3, 1, false), 1000));
        c.disconnect();
        // Both codecs, both encryption types: ALAC in the clear.
        c.connectSpeaker(speaker("127.0.0.1", fake.rtspPort(), 3, 3, false), 2000);
        c.playAudio(wav, 0, -15);
        sdp = fake.body("ANNOUNCE");
        assertTrue(sdp.contains("AppleLossless") && !sdp.contains("rsaaeskey"), sdp);
      } finally {
        for (java.io.File f : dir.listFiles()) f.delete();
        dir.delete();
      }
    } finally {
      Client.setKeyText(null);
    }
  }

  @Test
  void theAnnouncementSettingIsRefusedWhileConnected() throws Exception {
    try (FakeSpeaker fake = new FakeSpeaker(); Client c = new Client()) {
      c.setAnnounceRemote(false);
      c.connect("127.0.0.1", fake.rtspPort(), 2000);
      ClientTest.expectCode(ResultCode.CONNECTED, () -> c.setAnnounceRemote(true));
    }
  }

  @Test
  void withoutAnInterfaceBrowseAndScanFailWithConnect() throws Exception {
    Discovery.setInterface("zel-no-such-if");
    ClientTest.expectCode(ResultCode.CONNECT, () -> Discovery.scan(100));
    ClientTest.expectCode(ResultCode.CONNECT, () -> Discovery.browse(new BrowseListener() {}));
    assertThrows(IllegalArgumentException.class, () -> Discovery.scan(-1));
    assertThrows(NullPointerException.class, () -> Discovery.browse(null));
  }

  /** Records browse events as "appeared NAME" and so on, with their speakers and threads. */
  static class Seen implements BrowseListener {
    final List<String> events = new ArrayList<String>();
    final List<Speaker> speakers = new ArrayList<Speaker>();
    final List<Thread> threads = new ArrayList<Thread>();

    synchronized void add(String what, Speaker s) {
      events.add(what + " " + s.getName());
      speakers.add(s);
      threads.add(Thread.currentThread());
    }

    synchronized int count(String event) {
      return Collections.frequency(events, event);
    }

    synchronized Speaker last() {
      return speakers.get(speakers.size() - 1);
    }

    @Override
    public void onSpeakerAppeared(Speaker s) {
      add("appeared", s);
    }

    @Override
    public void onSpeakerChanged(Speaker s) {
      add("changed", s);
    }

    @Override
    public void onSpeakerGone(Speaker s) {
      add("gone", s);
    }
  }

  static final String NAME = "Java Speaker \u00c9t\u00e9";

  @Test
  void aBrowseReportsASpeakerAppearingChangingAndGoing() throws Exception {
    privateNetwork();
    final int globals = Client.liveGlobalRefs();
    final Seen seen = new Seen();
    try (MdnsAnnouncer a = new MdnsAnnouncer()) {
      Browser b = Discovery.browse(seen);
      assertEquals(globals + 1, Client.liveGlobalRefs(), "the browser is held while it runs");
      a.announce(LABEL, "java-speaker.local", 7000, TXT, 120);
      assertTrue(Timing.waitUntil(5000, () -> seen.count("appeared " + NAME) == 1), seen.events.toString());
      Speaker s = seen.last();
      assertEquals(LABEL, s.getInstance());
      assertEquals("AABBCCDDEEFF", s.getDeviceId());
      assertEquals("java-speaker.local", s.getHost());
      assertEquals("127.0.0.1", s.getAddress());
      assertEquals(7000, s.getPort());
      assertTrue(s.getInterfaceIndex() > 0);
      assertEquals(Speaker.CODEC_PCM | Speaker.CODEC_ALAC, s.getCodecs());
      assertEquals(Speaker.ENCRYPTION_NONE | Speaker.ENCRYPTION_RSA, s.getEncryption());
      assertFalse(s.isPasswordRequired());
      assertEquals("JavaModel", s.getModel());
      assertEquals(Arrays.asList(44100, 16, 2), Arrays.asList(s.getSampleRate(), s.getSampleSize(), s.getChannels()));
      assertEquals("UDP", s.getTransport());
      assertEquals(Speaker.METADATA_TEXT | Speaker.METADATA_PROGRESS, s.getMetadata());
      assertEquals(TXT, s.getTxt());
      assertEquals("ALAC", s.playable().toString());
      Thread t = seen.threads.get(0);
      assertEquals("zelcast-event", t.getName());
      assertTrue(t.isDaemon());

      List<String> txt = new ArrayList<String>(TXT);
      txt.set(txt.indexOf("pw=false"), "pw=true");
      a.announce(LABEL, "java-speaker.local", 7000, txt, 120);
      assertTrue(Timing.waitUntil(5000, () -> seen.count("changed " + NAME) == 1), seen.events.toString());
      assertTrue(seen.last().isPasswordRequired());
      assertTrue(seen.last().playable().needsPassword());

      a.announce(LABEL, "java-speaker.local", 7000, txt, 0);
      assertTrue(Timing.waitUntil(5000, () -> seen.count("gone " + NAME) == 1), seen.events.toString());
      b.close();
      b.close();
      assertEquals(globals, Client.liveGlobalRefs());
      assertFalse(t.isAlive(), "the browse's thread was detached as it ended");
      int after = seen.events.size();
      a.announce(LABEL, "java-speaker.local", 7000, TXT, 120);
      Thread.sleep(300);
      assertEquals(after, seen.events.size(), "no event after close");
    }
  }

  @Test
  void aScanReturnsWhatWasAnnouncedAndNothingWithoutAnnouncements() throws Exception {
    privateNetwork();
    long started = System.nanoTime();
    assertEquals(Collections.emptyList(), Discovery.scan(300));
    long ms = (System.nanoTime() - started) / 1_000_000L;
    assertTrue(ms >= 250 && ms < Timing.scaled(3000), ms + " ms");

    final AtomicBoolean done = new AtomicBoolean();
    try (final MdnsAnnouncer a = new MdnsAnnouncer()) {
      Thread announcing = new Thread(() -> {
        try {
          while (!done.get()) {
            a.announce(LABEL, "java-speaker.local", 7001, TXT, 120);
            a.announce("Plain", "plain.local", 7002, Collections.<String>emptyList(), 120);
            Thread.sleep(100);
          }
        } catch (Exception e) {
          throw new RuntimeException(e);
        }
      });
      announcing.start();
      List<Speaker> found;
      try {
        found = Discovery.scan(1500);
      } finally {
        done.set(true);
        announcing.join();
      }
      assertEquals(2, found.size(), found.toString());
      Speaker s = found.get(0).getName().equals(NAME) ? found.get(0) : found.get(1);
      Speaker plain = found.get(0) == s ? found.get(1) : found.get(0);
      assertEquals(7001, s.getPort());
      assertEquals(TXT, s.getTxt());
      assertEquals(Arrays.asList("Plain", "", 0, 0), Arrays.asList(plain.getName(), plain.getDeviceId(),
          plain.getCodecs(), plain.getTxt().size()));
      assertThrows(UnsupportedOperationException.class, () -> found.clear());
    }
  }

  @Test
  void aListenerMayCloseItsBrowseAndOneThatThrowsDoesNotStopIt() throws Exception {
    privateNetwork();
    final int globals = Client.liveGlobalRefs();
    final AtomicReference<Browser> self = new AtomicReference<Browser>();
    final Seen closing = new Seen() {
      @Override
      public void onSpeakerAppeared(Speaker s) {
        super.onSpeakerAppeared(s);
        self.get().close();
      }
    };
    final Seen throwing = new Seen() {
      @Override
      public void onSpeakerAppeared(Speaker s) {
        super.onSpeakerAppeared(s);
        throw new IllegalStateException("a browse listener that throws");
      }
    };
    try (MdnsAnnouncer a = new MdnsAnnouncer(); Browser other = Discovery.browse(throwing)) {
      assertNotNull(other);
      self.set(Discovery.browse(closing));
      a.announce("One", "one.local", 7003, TXT, 120);
      a.announce("Two", "two.local", 7004, TXT, 120);
      assertTrue(Timing.waitUntil(5000, () -> throwing.count("appeared One") == 1
          && throwing.count("appeared Two") == 1), throwing.events.toString());
      Thread.sleep(200);
      assertEquals(1, closing.events.size(), "no event after the listener closed it: " + closing.events);
      assertTrue(Timing.waitUntil(5000, () -> Client.liveGlobalRefs() == globals + 1), "the closed browse's reference");
      self.get().close();
    }
    assertEquals(globals, Client.liveGlobalRefs());
  }

  @Test
  void fiftyBrowsesStartedAndClosedLeaveNoThreadOrReference() throws Exception {
    privateNetwork();
    final Seen seen = new Seen();
    try (MdnsAnnouncer a = new MdnsAnnouncer()) {
      a.announce("Cycle", "cycle.local", 7005, TXT, 120);
      Discovery.browse(seen).close(); // what the VM makes on first use
      final int threads = LoadTest.osThreads(), globals = Client.liveGlobalRefs();
      for (int i = 0; i < 50; ++i) {
        Browser b = Discovery.browse(seen);
        if (i % 10 == 0) a.announce("Cycle", "cycle.local", 7005, TXT, 120); // some close with events in flight
        b.close();
      }
      assertEquals(globals, Client.liveGlobalRefs());
      assertTrue(Timing.waitUntil(5000, () -> LoadTest.osThreads() <= threads),
          "back to " + threads + " threads: " + LoadTest.osThreads());
    }
  }
}
