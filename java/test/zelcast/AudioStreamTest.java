package zelcast;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.Test;

/** A stream the application writes: the write forms, full buffers, drain, flush, close, and a client playing it. */
class AudioStreamTest {
  static final int FRAMES_100MS = 4410;

  @Test
  void everyWriteFormTakesWholeFramesUpToTheBuffersRoom() throws Exception {
    try (AudioStream s = new AudioStream(AudioStream.PCM_S16, 44100, 2, 100)) {
      ByteBuffer direct = ByteBuffer.allocateDirect(1000 * 4 + 3).order(ByteOrder.nativeOrder());
      assertEquals(1000, s.write(direct, 0));
      assertEquals(4000, direct.position(), "past the frames taken; the odd bytes stay");
      ByteBuffer heap = ByteBuffer.allocate(400 * 4);
      assertEquals(400, s.write(heap, 0));
      assertEquals(2000, s.write(new short[5000 * 2], 1000, 2000, 0));
      // The rest of the 100 ms buffer, and no more without waiting.
      assertEquals(FRAMES_100MS - 3400, s.write(new short[2000 * 2], 0, 2000, 0));
      assertEquals(0, s.write(new short[2], 0, 1, 0));
      assertEquals(FRAMES_100MS, s.getBufferedFrames());
      assertThrows(ZelcastException.class, () -> s.write(new short[4], 2, 2, 0), "past the array's end");
      s.flush();
      assertEquals(0, s.getBufferedFrames());
    }
    try (AudioStream f = new AudioStream(AudioStream.PCM_F32, 48000, 1, 0)) {
      assertEquals(4800, f.write(new float[4800], 0, 4800, 0));
    }
  }

  @Test
  void badFormatsAndAStreamDrainedOrClosed() throws Exception {
    ZelcastException e = assertThrows(ZelcastException.class, () -> new AudioStream(AudioStream.PCM_S16, 7000, 2, 0));
    assertEquals(ResultCode.INVALID_ARGUMENT, e.getCode());
    assertThrows(ZelcastException.class, () -> new AudioStream(9, 44100, 2, 0));
    assertThrows(ZelcastException.class, () -> new AudioStream(AudioStream.PCM_S16, 44100, 9, 0));
    AudioStream s = new AudioStream(AudioStream.PCM_S16, 44100, 2, 100);
    s.drain();
    e = assertThrows(ZelcastException.class, () -> s.write(new short[2], 0, 1, 0));
    assertEquals(ResultCode.STREAM_DRAINED, e.getCode());
    s.flush();
    assertEquals(1, s.write(new short[2], 0, 1, 0));
    s.close();
    s.close();
    assertThrows(IllegalStateException.class, () -> s.write(new short[2], 0, 1, 0));
  }

  @Test
  void closeEndsAWriteThatWaitsForRoom() throws Exception {
    AudioStream s = new AudioStream(AudioStream.PCM_S16, 44100, 2, 100);
    AtomicReference<Object> outcome = new AtomicReference<Object>();
    Thread writer = new Thread(() -> {
      try {
        outcome.set(s.write(new short[20000 * 2], 0, 20000, 30000));
      } catch (Exception ex) {
        outcome.set(ex);
      }
    });
    writer.start();
    Thread.sleep(200);
    long t0 = System.nanoTime();
    s.close();
    writer.join(Timing.scaled(5000));
    assertTrue(!writer.isAlive() && (System.nanoTime() - t0) / 1_000_000L < Timing.scaled(2000), "close waited");
    assertTrue(outcome.get() instanceof ZelcastException || Integer.valueOf(FRAMES_100MS).equals(outcome.get()),
        String.valueOf(outcome.get()));
  }

  @Test
  void aClientPlaysTheStreamToItsEndAndOneStreamPlaysOnOneClient() throws Exception {
    Client.setKeyText(FakeSpeaker.testKeyPem());
    Fixtures.Recorder events = new Fixtures.Recorder();
    try (FakeSpeaker fake = new FakeSpeaker(); Client client = new Client(); Client other = new Client();
         AudioStream s = new AudioStream(AudioStream.PCM_F32, 48000, 1, 0)) {
      client.setListener(events);
      client.connect("127.0.0.1", fake.rtspPort(), 2000);
      float[] tone = new float[48000];
      for (int i = 0; i < tone.length; i++) tone[i] = (float) (0.3 * Math.sin(i * 0.05));
      assertEquals(48000, s.write(tone, 0, 48000, 0));
      client.playStream(s, -15.0f);
      other.connect("127.0.0.1", fake.rtspPort(), 2000);
      ZelcastException e = assertThrows(ZelcastException.class, () -> other.playStream(s, -15.0f));
      assertEquals(ResultCode.STREAM_IN_USE, e.getCode());
      assertTrue(fake.waitForAudio(100, 5000));
      s.drain();
      assertTrue(events.await(1, 10000), events.events().toString());
      assertEquals("ended", events.events().get(events.events().size() - 1));
      e = assertThrows(ZelcastException.class, () -> client.playFd(-1, 0, 0, -15.0f));
      assertEquals(ResultCode.OPEN_SOURCE, e.getCode());
    }
  }
}
