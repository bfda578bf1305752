package zelcast;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * Positions in milliseconds and the presentation timestamp, from a client
 * alone and from a group, against fake speakers: they come from the
 * library's timeline (what the speaker plays), so they hold still through a
 * pause, land on a seek's target, and the timestamp runs on the clock of
 * System.nanoTime at the stream's rate.
 */
class TimelineTest {
  @TempDir File dir;
  FakeSpeaker fake;
  FakeSpeaker fake2;
  Client client;
  Client client2;

  @BeforeEach
  void setUp() throws Exception {
    fake = new FakeSpeaker();
    client = new Client();
  }

  @AfterEach
  void tearDown() {
    client.close();
    if (client2 != null) client2.close();
    fake.close();
    if (fake2 != null) fake2.close();
  }

  // What a client and a group have in common here.
  interface Timeline {
    long positionMs();

    long durationMs();

    Timestamp timestamp();

    void seekMs(long ms) throws ZelcastException;

    void pause() throws ZelcastException;

    void resume() throws ZelcastException;

    void stop() throws ZelcastException;
  }

  static Timeline of(final Client c) {
    return new Timeline() {
      public long positionMs() { return c.getPositionMs(); }
      public long durationMs() { return c.getDurationMs(); }
      public Timestamp timestamp() { return c.getTimestamp(); }
      public void seekMs(long ms) throws ZelcastException { c.seekMs(ms); }
      public void pause() throws ZelcastException { c.pause(); }
      public void resume() throws ZelcastException { c.resume(); }
      public void stop() throws ZelcastException { c.stop(); }
    };
  }

  static Timeline of(final Group g) {
    return new Timeline() {
      public long positionMs() { return g.getPositionMs(); }
      public long durationMs() { return g.getDurationMs(); }
      public Timestamp timestamp() { return g.getTimestamp(); }
      public void seekMs(long ms) throws ZelcastException { g.seekMs(ms); }
      public void pause() throws ZelcastException { g.pause(); }
      public void resume() throws ZelcastException { g.resume(); }
      public void stop() throws ZelcastException { g.stop(); }
    };
  }

  // The same walk for both: a 20 s source played, timed, sought, paused,
  // resumed and stopped.
  void walk(Timeline t, String who) throws Exception {
    assertEquals(20_000, t.durationMs(), who + ": the WAV's exact length");
    // Same clock as System.nanoTime, and moving at the stream's rate.
    assertTrue(Timing.waitUntil(3000, () -> t.positionMs() > 0), who + ": the position moves once heard");
    Timestamp a = t.timestamp();
    assertTrue(a.isPlaying(), who + ": " + a);
    assertTrue(Math.abs(a.nanoTime - System.nanoTime()) < 5_000_000_000L, who + ": the clock of System.nanoTime: " + a);
    Thread.sleep(300);
    Timestamp b = t.timestamp();
    long expected = a.framePositionAt(b.nanoTime);
    assertTrue(Math.abs(b.framePosition - expected) <= 441, who + ": " + b + " against " + expected + " from " + a);
    assertTrue(b.framePosition - a.framePosition >= 300 * 441 / 10, who + ": the position moved on");

    // A seek lands on its target and stays there through the lead-in.
    t.seekMs(12_345);
    long p = t.positionMs();
    // The target is frame 544,414 (544,414.5 cut), 12,344.98 ms.
    assertTrue(p >= 12_344 && p < 12_345 + 300, who + ": after the seek " + p);
    Timestamp s = t.timestamp();
    assertEquals(12_345L * 44100 / 1000, s.framePosition, who + ": the seek's target frame " + s);
    assertTrue(Timing.waitUntil(4000, () -> t.positionMs() > 12_400), who + ": the position moves on after the seek");

    // Frozen while paused; the timestamp says so.
    t.pause();
    long frozen = t.positionMs();
    Thread.sleep(200);
    assertEquals(frozen, t.positionMs(), who + ": frozen while paused");
    Timestamp z = t.timestamp();
    assertFalse(z.isPlaying(), who + ": " + z);
    assertEquals(z.framePosition, z.framePositionAt(z.nanoTime + 1_000_000_000L), who + ": a frozen timestamp");
    t.resume();
    long resumed = t.positionMs();
    assertTrue(resumed >= frozen && resumed < frozen + 300, who + ": the resume goes on from " + frozen + ": " + resumed);

    t.stop();
    assertEquals(0, t.positionMs(), who + ": after stop");
    assertFalse(t.timestamp().isPlaying());
  }

  @Test
  void aClientsPositionAndTimestampFollowTheTimeline() throws Exception {
    assertEquals(0, client.getPositionMs());
    assertEquals(0, client.getDurationMs());
    assertFalse(client.getTimestamp().isPlaying());
    client.connect("127.0.0.1", fake.rtspPort(), 2000);
    client.playAudio(Fixtures.wav(dir, "source.wav", 20).getPath(), 0, -15.0f);
    walk(of(client), "client");
  }

  @Test
  void aGroupsPositionAndTimestampFollowTheTimeline() throws Exception {
    fake2 = new FakeSpeaker();
    client2 = new Client();
    client.connect("127.0.0.1", fake.rtspPort(), 2000);
    client2.connect("127.0.0.1", fake2.rtspPort(), 2000);
    try (Group g = new Group()) {
      assertEquals(0, g.getPositionMs());
      assertFalse(g.getTimestamp().isPlaying());
      g.add(client);
      g.add(client2);
      g.playAudio(Fixtures.wav(dir, "source.wav", 20).getPath(), 0, -15.0f);
      assertTrue(fake.waitForAudio(20, 3000) && fake2.waitForAudio(20, 3000));
      // A member answers with the group's timeline.
      assertTrue(Math.abs(client.getPositionMs() - g.getPositionMs()) <= 50);
      walk(of(g), "group");
    }
  }

  @Test
  void argumentsOutOfRangeAreRefused() throws Exception {
    assertThrows(IllegalArgumentException.class, () -> client.seekMs(-1));
    assertThrows(IllegalArgumentException.class, () -> client.setPlayoutDelayMs(-1));
    assertThrows(IllegalArgumentException.class, () -> client.setPlayoutDelayMs(10_001));
    client.setPlayoutDelayMs(500);
    client.setPlayoutDelayMs(0);
    ZelcastException e = assertThrows(ZelcastException.class, () -> client.seekMs(1000));
    assertEquals(ResultCode.NOT_CONNECTED, e.getCode(), e.getMessage());
    client.connect("127.0.0.1", fake.rtspPort(), 2000);
    client.playAudio(Fixtures.wav(dir, "source.wav", 2).getPath(), 0, -15.0f);
    e = assertThrows(ZelcastException.class, () -> client.seekMs(2000));
    assertEquals(ResultCode.INVALID_ARGUMENT, e.getCode(), "the end of the source: " + e.getMessage());
    try (Group g = new Group()) {
      assertThrows(IllegalArgumentException.class, () -> g.seekMs(-1));
      assertThrows(IllegalArgumentException.class, () -> g.setPlayoutDelayMs(10_001));
      g.setPlayoutDelayMs(500);
    }
  }

  @Test
  void aTimestampMovesOnAtTheStreamsRate() {
    Timestamp t = new Timestamp(1000, 5_000_000_000L, true);
    assertEquals(1000 + 44100, t.framePositionAt(6_000_000_000L));
    assertEquals(1000 + 4410, t.framePositionAt(5_100_000_000L));
    // Far ahead without overflow.
    assertEquals(1000 + 44100L * 86_400 * 365, t.framePositionAt(5_000_000_000L + 86_400L * 365 * 1_000_000_000L));
    assertEquals(22, new Timestamp(1000, 0, false).positionMs());
    assertEquals(new Timestamp(1, 2, true), new Timestamp(1, 2, true));
    assertFalse(new Timestamp(1, 2, true).equals(new Timestamp(1, 2, false)));
  }
}
