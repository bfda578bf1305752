package zelcast;

/**
 * The sample formats of a stream of PCM that the application writes (the C
 * calls zelcast_stream_*), interleaved, in the machine's byte order.
 */
public final class AudioStream {
  public static final int PCM_S16 = 1;
  public static final int PCM_S32 = 2;
  public static final int PCM_F32 = 3;

  private AudioStream() {}
}
