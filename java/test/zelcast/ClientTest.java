package zelcast;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.lang.reflect.Field;
import java.net.ServerSocket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.Arrays;
import java.util.Base64;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** The Java client against the fake speaker: every call, the failures, the events, close. */
class ClientTest {
  @TempDir File dir;
  FakeSpeaker fake;
  Client client;
  Fixtures.Recorder events = new Fixtures.Recorder();

  @BeforeEach
  void setUp() throws Exception {
    fake = new FakeSpeaker();
    client = new Client();
    client.setListener(events);
  }

  @AfterEach
  void tearDown() {
    client.close();
    fake.close();
  }

  void connect() throws ZelcastException {
    client.connect("127.0.0.1", fake.rtspPort(), 2000);
  }

  void play(double seconds) throws Exception {
    connect();
    playSource(seconds);
  }

  void playSource(double seconds) throws Exception {
    client.playAudio(Fixtures.wav(dir, "source.wav", seconds).getPath(), 0, -15.0f);
  }

  Fixtures.Remote remote() throws Exception {
    return new Fixtures.Remote(client.getDacpPort(), fake.header("OPTIONS", "Active-Remote"));
  }

  interface Call {
    void run() throws Exception;
  }

  static void expectCode(int code, Call call) {
    ZelcastException e = assertThrows(ZelcastException.class, call::run);
    assertEquals(code, e.getCode(), e.getMessage());
    assertEquals(ResultCode.name(code), e.getCodeName());
    assertTrue(e.getMessage().contains(ResultCode.name(code)), e.getMessage());
  }

  @Test
  void everyTransportCallReachesTheSpeaker() throws Exception {
    client.setEncode(true);
    client.setEncrypt(false);
    String id = client.getDacpId();
    assertTrue(id.matches("[1-9A-Fa-f][0-9A-Fa-f]{15}"), id);
    connect();
    assertTrue(client.isConnected());
    assertTrue(client.getDacpPort() > 0);
    assertEquals(id, client.getDacpId());
    assertEquals(0, client.getDuration());
    client.playAudio(Fixtures.wav(dir, "source.wav", 6).getPath(), 0, -15.0f);
    assertTrue(fake.waitForAudio(20, 3000));
    assertEquals(6, client.getDuration());
    assertTrue(client.getProgress() >= 0);

    client.setVolume(-20.5f);
    assertEquals("volume: -20.500000\r\n", fake.body("SET_PARAMETER"));
    client.setProgress(4);
    assertTrue(client.getProgress() >= 4, "progress " + client.getProgress());
    client.pause();
    assertTrue(fake.waitFor("FLUSH", 1, 2000));
    client.resume();
    int before = fake.audioCount();
    assertTrue(fake.waitForAudio(before + 10, 3000), "audio after the resume");
    client.stop();
    assertEquals(0, client.getProgress());
    assertTrue(client.isConnected());
    client.disconnect();
    assertFalse(client.isConnected());

    List<String> methods = fake.methods();
    for (String m : Arrays.asList("OPTIONS", "ANNOUNCE", "SETUP", "RECORD", "SET_PARAMETER", "FLUSH", "TEARDOWN")) {
      assertTrue(methods.contains(m), m + " in " + methods);
    }
    assertTrue(fake.body("ANNOUNCE").contains("a=rtpmap:96 AppleLossless"), fake.body("ANNOUNCE"));
  }

  @Test
  void encryptionWrapsTheKeyUnderTheKeyText() throws Exception {
    Client.setKeyText(FakeSpeaker.testKeyPem());
    try {
      client.setEncrypt(true);
      play(1);
      assertTrue(fake.body("ANNOUNCE").contains("a=rsaaeskey:"), fake.body("ANNOUNCE"));
    } finally {
      Client.setKeyText(null);
    }
  }

  @Test
  void failuresAreExceptionsWithTheLibrarysCodes() throws Exception {
    int closedPort;
    try (ServerSocket s = new ServerSocket(0)) {
      closedPort = s.getLocalPort();
    }
    final int refused = closedPort;
    expectCode(ResultCode.CONNECT, () -> client.connect("127.0.0.1", refused, 1000));
    expectCode(ResultCode.HOST_NOT_FOUND, () -> client.connect("not an address", fake.rtspPort(), 1000));
    expectCode(ResultCode.NOT_CONNECTED, client::stop);
    expectCode(ResultCode.NOT_CONNECTED, () -> client.setVolume(-3));
    expectCode(ResultCode.NOT_CONNECTED, client::disconnect);
    // Track information is kept for the next play; two bytes are neither JPEG nor PNG.
    client.setTrackInfo("title", "artist", null);
    expectCode(ResultCode.UNSUPPORTED, () -> client.setCoverArtwork(new byte[] {(byte) 0xFF, (byte) 0xD8}));
    expectCode(ResultCode.TOO_LARGE, () -> client.setCoverArtwork(new byte[8 * 1024 * 1024 + 1]));

    connect();
    expectCode(ResultCode.CONNECTED, this::connect);
    expectCode(ResultCode.CONNECTED, () -> client.setEncode(false));
    expectCode(ResultCode.CONNECTED, () -> client.setEncrypt(true));
    expectCode(ResultCode.NOT_RECORDING, () -> client.setProgress(3));
    expectCode(ResultCode.OPEN_SOURCE, () -> client.playAudio(new File(dir, "missing.wav").getPath(), 0, -15));
    fake.setStatus("SETUP", 500);
    expectCode(ResultCode.FAILED, () -> playSource(1));
    fake.setStatus("SETUP", 200);
    playSource(2);
    fake.setStatus("TEARDOWN", 500);
    expectCode(ResultCode.FAILED, client::stop);
  }

  @Test
  void aPasswordAnswersTheSpeakersChallengeAndARefusalIsAuth() throws Exception {
    final String password = "s\u00e9cret";
    fake.requireAuthorization(
        "Basic " + Base64.getEncoder().encodeToString(("zelcast:" + password).getBytes(StandardCharsets.UTF_8)));
    // The password set (none, a wrong one, the right one) and the play's result.
    Object[][] cases = {{null, ResultCode.AUTH}, {"wrong", ResultCode.AUTH}, {password, ResultCode.OK}};
    for (Object[] c : cases) {
      client.setPassword(c[0] == null ? null : ((String) c[0]).toCharArray());
      connect();
      expectCode(ResultCode.CONNECTED, () -> client.setPassword("other".toCharArray()));
      if ((Integer) c[1] == ResultCode.OK) {
        playSource(1);
        assertTrue(fake.waitForAudio(10, 3000));
      } else {
        expectCode((Integer) c[1], () -> playSource(1));
      }
      try {
        client.disconnect();
      } catch (ZelcastException e) {
        assertEquals(ResultCode.NOT_CONNECTED, e.getCode());
      }
    }
    assertThrows(IllegalArgumentException.class, () -> client.setPassword(new char[] {'a', '\0'}));
  }

  @Test
  void trackInfoIsKeptAndReadBackInUtf8() throws Exception {
    Client.TrackInfo none = client.getTrackInfo();
    assertEquals(Arrays.asList("", "", ""), Arrays.asList(none.getTitle(), none.getArtist(), none.getAlbum()));
    client.setTrackInfo("Title", null, "\u00c4lbum \ud83c\udfb5");
    Client.TrackInfo t = client.getTrackInfo();
    assertEquals(Arrays.asList("Title", "", "\u00c4lbum \ud83c\udfb5"), Arrays.asList(t.getTitle(), t.getArtist(),
        t.getAlbum()));
    // 3,000 two-byte characters come back cut whole at 4,095 bytes.
    char[] longTitle = new char[3000];
    Arrays.fill(longTitle, '\u00e9');
    client.setTrackInfo(new String(longTitle), "Artist", null);
    String cut = client.getTrackInfo().getTitle();
    assertEquals(2047, cut.length());
    assertTrue(cut.matches("\u00e9+"));
    play(1);
    assertEquals("Artist", client.getTrackInfo().getArtist());
    client.setTrackInfo(null, null, null);
    assertEquals("", client.getTrackInfo().getArtist());
  }

  @Test
  void argumentsThatCCannotTakeWholeAreRefused() throws Exception {
    assertThrows(IllegalArgumentException.class, () -> client.connect("127.0.0.1", 70000, 100));
    assertThrows(IllegalArgumentException.class, () -> client.connect("127.0.0.1", 5000, -1));
    assertThrows(IllegalArgumentException.class, () -> client.connect("127.0.0.1\0junk", 5000, 100));
    char[] longPath = new char[1024];
    Arrays.fill(longPath, 'a');
    assertThrows(IllegalArgumentException.class, () -> client.playAudio(new String(longPath), 0, -15));
    // A path of 1,023 bytes whose last character is two bytes of UTF-8 is one too long.
    Arrays.fill(longPath, 0, 1022, 'a');
    assertThrows(IllegalArgumentException.class,
        () -> client.playAudio(new String(longPath, 0, 1022) + "\u00e9", 0, -15));
  }

  // Every argument not marked @Nullable refuses null with an exception
  // naming it, before anything reaches C; the @Nullable ones take it.
  @Test
  void nullIsRefusedByNameExceptWhereItIsAllowed() throws Exception {
    try (Group g = new Group()) {
      Object[][] cases = {
        {"host", (Call) () -> client.connect(null, 5000, 100)},
        {"speaker", (Call) () -> client.connectSpeaker(null, 100)},
        {"pathOrUrl", (Call) () -> client.playAudio(null, 0, -15)},
        {"client", (Call) () -> g.add(null)},
        {"client", (Call) () -> g.remove(null)},
        {"client", (Call) () -> g.setMemberOffsetMs(null, 0)},
        {"pathOrUrl", (Call) () -> g.playAudio(null, 0, -15)},
        {"listener", (Call) () -> Discovery.browse(null)},
      };
      for (Object[] c : cases) {
        NullPointerException e = assertThrows(NullPointerException.class, ((Call) c[1])::run, (String) c[0]);
        assertEquals(c[0], e.getMessage());
      }
      client.setPassword(null);
      client.setTrackInfo(null, null, null);
      client.setCoverArtwork(null);
      client.setListener(null);
      client.setEventCallback(null);
      client.setExecutor(null);
      g.setListener(null);
      g.setExecutor(null);
    }
  }

  @Test
  void resultCodesHaveNamesAndUnknownOnesAGenericName() {
    assertEquals("ZELCAST_OK", ResultCode.name(0));
    assertEquals("ZELCAST_ERR_NOT_RECORDING", ResultCode.name(11));
    assertEquals("ZELCAST_ERR_AUTH", ResultCode.name(15));
    assertEquals("ZELCAST_ERR_INVALID_ARGUMENT", ResultCode.name(13));
    assertEquals("ZELCAST_ERR_SPEAKER_NOT_FOUND", ResultCode.name(19));
    assertEquals("ZELCAST_ERR_99", ResultCode.name(99));
    assertEquals("ZELCAST_ERR_4294967295", ResultCode.name(-1));
    assertEquals("play: ZELCAST_ERR_TIMEOUT (the connection attempt timed out)",
        new ZelcastException(3, "play").getMessage());
  }

  // Every code, event, log level and speaker bit of the C header, by the
  // header's own names, as the package numbers it.
  @Test
  void theConstantsMatchTheCHeader() throws Exception {
    String header = new String(Files.readAllBytes(Paths.get(System.getProperty("zelcast.header"))),
        StandardCharsets.UTF_8);
    Map<String, Integer> java = new HashMap<String, Integer>();
    for (Class<?> c : Arrays.asList(Event.class, Log.class, Speaker.class, AudioStream.class, Client.class)) {
      String prefix = c == Event.class ? "EVENT_" : c == Log.class ? "LOG_" : "";
      for (Field f : c.getFields()) java.put(prefix + f.getName(), f.getInt(null));
    }
    Matcher m = Pattern.compile("ZELCAST_(\\w+) = (1u << (\\d+)|\\d+)").matcher(header);
    int codes = 0;
    while (m.find()) {
      String name = m.group(1);
      int value = m.group(3) != null ? 1 << Integer.parseInt(m.group(3)) : Integer.parseInt(m.group(2));
      if (name.equals("OK") || name.startsWith("ERR_")) {
        assertEquals("ZELCAST_" + name, ResultCode.name(value));
        codes++;
      } else if (!name.startsWith("SPEAKER_")) { // the browse events are methods of BrowseListener
        assertEquals(Integer.valueOf(value), java.get(name), name);
      }
    }
    assertTrue(codes >= 18, "codes found in the header: " + codes);
  }

  @Test
  void remoteCommandsAndTheVolumeReachTheListenerOnALibraryThread() throws Exception {
    play(5);
    try (Fixtures.Remote r = remote()) {
      for (String uri : Arrays.asList("previtem", "nextitem", "pause", "playpause")) r.send("/ctrl-int/1/" + uri, 1);
      r.send("/ctrl-int/1/setproperty?dmcp.device-volume=-12.5", 1);
      r.send("/ctrl-int/1/setproperty?dmcp.device-volume=loud", 1);
    }
    assertTrue(events.await(6, 3000), events.events().toString());
    assertEquals(Arrays.asList("PREVIOUS 127.0.0.1", "NEXT 127.0.0.1", "PAUSE 127.0.0.1", "PLAY_PAUSE 127.0.0.1",
                     "volume -12.5 127.0.0.1", "volume 0.0 127.0.0.1"),
        events.events());
    Thread t = events.threads.get(0);
    assertNotEquals(Thread.currentThread(), t);
    assertEquals("zelcast-event", t.getName());
    assertTrue(t.isDaemon());
  }

  @Test
  void theEndOfTheSourceArrivesAndTheListenerMayPlayTheNextOne() throws Exception {
    final File second = Fixtures.wav(dir, "second.wav", 0.5);
    final AtomicReference<Throwable> failure = new AtomicReference<Throwable>();
    Fixtures.Recorder r = new Fixtures.Recorder() {
      @Override
      public void onSourceEnded() {
        super.onSourceEnded();
        if (events().size() > 1) return;
        try {
          client.playAudio(second.getPath(), 0, -15);
        } catch (Throwable e) {
          failure.set(e);
        }
      }
    };
    client.setListener(r);
    play(0.5);
    assertTrue(r.await(2, 8000), r.events().toString());
    assertNull(failure.get());
    assertEquals(Arrays.asList("ended", "ended"), r.events());
  }

  static byte[] bytes(String s) {
    return s.getBytes(StandardCharsets.UTF_8);
  }

  @Test
  void eventsTheLibraryAddsLaterAreDeliveredByCode() throws Exception {
    byte[] reason = "timed out".getBytes(StandardCharsets.UTF_8);
    byte[] address = "10.0.0.7".getBytes(StandardCharsets.UTF_8);
    client.dispatch(Event.CONNECTION_LOST, reason, address, 0);
    client.dispatch(42, null, "\u00e9".getBytes(StandardCharsets.UTF_8), 0);
    client.dispatch(Event.SOURCE_ENDED_EARLY, bytes("4180"), bytes("8000"), 0);
    client.dispatch(Event.REMOTE_FAST_FORWARD, null, address, 0);
    client.dispatch(Event.REMOTE_SHUFFLE_SONGS, null, address, 0);
    client.dispatch(Event.REMOTE_PLAYING_TIME, bytes("61250"), address, 0);
    client.dispatch(Event.REMOTE_PLAYING_TIME, bytes("soon"), address, 0);
    client.dispatch(Event.REMOTE_REPEAT_STATE, bytes("2"), address, 0);
    assertEquals(Arrays.asList("lost timed out 10.0.0.7", "other 42 null \u00e9", "ended early 4180 of 8000",
        "FAST_FORWARD 10.0.0.7", "SHUFFLE_SONGS 10.0.0.7", "seek 61250 10.0.0.7", "other 32 soon 10.0.0.7",
        "other 30 2 10.0.0.7"), events.events());
  }

  @Test
  void aThrowingListenerDoesNotBreakTheStream() throws Exception {
    final AtomicInteger calls = new AtomicInteger();
    client.setListener(new Listener() {
      @Override
      public void onVolume(float volume, String speakerAddress) {
        calls.incrementAndGet();
        throw new IllegalStateException("a listener that throws");
      }

      @Override
      public void onRemoteCommand(RemoteCommand command, String speakerAddress) {
        calls.incrementAndGet();
        throw new AssertionError("an error, not an exception");
      }
    });
    play(8);
    try (Fixtures.Remote r = remote()) {
      r.send("/ctrl-int/1/setproperty?dmcp.device-volume=-3", 3);
      r.send("/ctrl-int/1/nextitem", 2);
    }
    assertTrue(Timing.waitUntil(3000, () -> calls.get() == 5), "calls " + calls.get());
    int before = fake.audioCount();
    assertTrue(fake.waitForAudio(before + 20, 3000), "the stream goes on");
    client.setVolume(-9);
    assertEquals("volume: -9.000000\r\n", fake.body("SET_PARAMETER"));
  }

  @Test
  void closeTwiceIsHarmlessAndLaterCallsAreRefused() throws Exception {
    play(5);
    client.close();
    client.close();
    assertThrows(IllegalStateException.class, client::isConnected);
    assertThrows(IllegalStateException.class, client::pause);
    client.setListener(null);
    int sent = fake.audioCount();
    Thread.sleep(300);
    assertEquals(sent, fake.audioCount(), "no audio after close");
  }

  // Closes the client inside its first volume event (a remote-control
  // thread) or at the end of the source (the streaming thread).
  void closeInsideAnEvent(final boolean atTheEnd) throws Exception {
    final AtomicReference<String> closedOn = new AtomicReference<String>();
    final int globals = Client.liveGlobalRefs();
    client.setListener(new Listener() {
      @Override
      public void onVolume(float volume, String speakerAddress) {
        if (!atTheEnd) close();
      }

      @Override
      public void onSourceEnded() {
        if (atTheEnd) close();
      }

      private void close() {
        client.close();
        closedOn.set(Thread.currentThread().getName());
      }
    });
    play(atTheEnd ? 0.5 : 5);
    if (!atTheEnd) {
      try (Fixtures.Remote r = remote()) {
        r.send("/ctrl-int/1/setproperty?dmcp.device-volume=-3", 1);
      }
    }
    assertTrue(Timing.waitUntil(5000, () -> closedOn.get() != null), "close returned inside the event");
    assertEquals("zelcast-event", closedOn.get());
    assertTrue(Timing.waitUntil(5000, () -> Client.liveGlobalRefs() == globals - 1), "the client's reference freed");
    assertThrows(IllegalStateException.class, client::isConnected);
  }

  @Test
  void closeInsideARemoteControlEventFinishesOnAThreadOfItsOwn() throws Exception {
    closeInsideAnEvent(false);
  }

  @Test
  void closeAtTheEndOfTheSourceFinishesOnAThreadOfItsOwn() throws Exception {
    closeInsideAnEvent(true);
  }
}
