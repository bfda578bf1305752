package zelcast;

/**
 * A presentation timestamp, as Android's {@code AudioTimestamp} gives one:
 * the speaker plays source frame {@link #framePosition} at {@link #nanoTime}
 * ({@code CLOCK_MONOTONIC} nanoseconds, the clock of
 * {@link System#nanoTime()} on Android and Linux). Frames are those of the
 * stream, {@link #SAMPLE_RATE} a second whatever the source's own rate.
 *
 * <p>The instant is when the speaker's output is due by the stream's sync
 * packets; a speaker's own output path may add a few milliseconds. A
 * timestamp taken while paused, stopped or after the end holds the frozen
 * position and the instant it was read, and {@link #isPlaying()} is false.
 */
public final class Timestamp {
  /** Frames a second of the stream. */
  public static final int SAMPLE_RATE = 44100;

  /** The source frame the speaker plays at {@link #nanoTime}. */
  public final long framePosition;
  /** {@code CLOCK_MONOTONIC} nanoseconds. */
  public final long nanoTime;
  private final boolean playing;

  /** A timestamp of these values (for tests and adapters). */
  public Timestamp(long framePosition, long nanoTime, boolean playing) {
    this.framePosition = framePosition;
    this.nanoTime = nanoTime;
    this.playing = playing;
  }

  /** True when the speaker was playing: the position moves on with time. */
  public boolean isPlaying() {
    return playing;
  }

  /**
   * The frame the speaker plays at {@code atNanoTime} (same clock), while it
   * keeps playing: the position moved on at the stream's rate; the frozen
   * position when not playing.
   */
  public long framePositionAt(long atNanoTime) {
    if (!playing) return framePosition;
    long dt = atNanoTime - nanoTime;
    // Whole seconds and the rest apart, so no product overflows.
    return framePosition + dt / 1_000_000_000L * SAMPLE_RATE + dt % 1_000_000_000L * SAMPLE_RATE / 1_000_000_000L;
  }

  /** The position in milliseconds. */
  public long positionMs() {
    return framePosition * 1000 / SAMPLE_RATE;
  }

  @Override
  public boolean equals(Object o) {
    if (!(o instanceof Timestamp)) return false;
    Timestamp t = (Timestamp) o;
    return framePosition == t.framePosition && nanoTime == t.nanoTime && playing == t.playing;
  }

  @Override
  public int hashCode() {
    return (int) (framePosition * 31 + nanoTime) * 2 + (playing ? 1 : 0);
  }

  @Override
  public String toString() {
    return "Timestamp{frame " + framePosition + " at " + nanoTime + " ns" + (playing ? "" : ", not playing") + "}";
  }
}
