package zelcast;

import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;

/**
 * A speaker found on the network by a browse or a scan ({@link Discovery}):
 * its names, address and the capabilities of its TXT record, parsed, with the
 * raw TXT items. An immutable value: two speakers are equal when every field
 * is. Numbers the speaker does not announce are 0; the codec and encryption
 * sets are 0 when it lists none.
 */
public final class Speaker {
  /** Codec bits of {@link #getCodecs()} (TXT "cn"): bit n is set when the speaker lists n. */
  public static final int CODEC_PCM = 1;
  public static final int CODEC_ALAC = 1 << 1;
  public static final int CODEC_AAC = 1 << 2;
  public static final int CODEC_AAC_ELD = 1 << 3;
  /** Encryption bits of {@link #getEncryption()} (TXT "et"). */
  public static final int ENCRYPTION_NONE = 1;
  public static final int ENCRYPTION_RSA = 1 << 1;
  /** Metadata bits of {@link #getMetadata()} (TXT "md"). */
  public static final int METADATA_TEXT = 1;
  public static final int METADATA_ARTWORK = 1 << 1;
  public static final int METADATA_PROGRESS = 1 << 2;

  // The order of the texts and numbers as they cross to and from the native
  // layer, which fills or reads a zelcast_speaker_info with them.
  static final int NAME = 0, DEVICE_ID = 1, INSTANCE = 2, HOST = 3, ADDRESS = 4, MODEL = 5, TRANSPORT = 6;
  static final int TEXTS = 7;
  static final int PORT = 0, INTERFACE = 1, CODECS = 2, ENCRYPTION = 3, PASSWORD = 4, SAMPLE_RATE = 5,
                   SAMPLE_SIZE = 6, CHANNELS = 7, METADATA = 8;
  static final int NUMBERS = 9;

  static {
    Native.load();
  }

  private final String[] texts;
  private final int[] numbers;
  private final List<String> txt;

  /**
   * A speaker of these fields, in the orders above; null texts become "".
   * The package makes them from what the library found; tests make their own.
   */
  Speaker(String[] texts, int[] numbers, List<String> txt) {
    if (texts.length != TEXTS || numbers.length != NUMBERS) throw new IllegalArgumentException("field count");
    this.texts = new String[TEXTS];
    for (int i = 0; i < TEXTS; ++i) this.texts[i] = texts[i] == null ? "" : texts[i];
    this.numbers = numbers.clone();
    this.txt = Collections.unmodifiableList(new ArrayList<String>(txt));
  }

  // Called by the native layer with the fields of a zelcast_speaker_info,
  // texts as UTF-8 without their zero.
  static Speaker fromNative(byte[][] texts, int[] numbers, byte[][] txt) {
    String[] t = new String[TEXTS];
    for (int i = 0; i < TEXTS; ++i) t[i] = new String(texts[i], StandardCharsets.UTF_8);
    List<String> items = new ArrayList<String>(txt.length);
    for (byte[] item : txt) items.add(new String(item, StandardCharsets.UTF_8));
    return new Speaker(t, numbers, items);
  }

  /** The instance name after its first "@" (all of it without one), e.g. "Kitchen". */
  public String getName() {
    return texts[NAME];
  }

  /** The part of the instance name before its first "@" ("" without one). */
  public String getDeviceId() {
    return texts[DEVICE_ID];
  }

  /** The whole instance name, e.g. "0A1B2C3D4E5F@Kitchen". */
  public String getInstance() {
    return texts[INSTANCE];
  }

  /** The host name of its address, e.g. "kitchen.local". */
  public String getHost() {
    return texts[HOST];
  }

  /** Its IPv4 address as dotted text. */
  public String getAddress() {
    return texts[ADDRESS];
  }

  /** Its RTSP port. */
  public int getPort() {
    return numbers[PORT];
  }

  /** The index of the interface it was found on (0: unknown). */
  public int getInterfaceIndex() {
    return numbers[INTERFACE];
  }

  /** The codecs it lists, as {@code CODEC_*} bits. */
  public int getCodecs() {
    return numbers[CODECS];
  }

  /** The encryption types it lists, as {@code ENCRYPTION_*} bits. */
  public int getEncryption() {
    return numbers[ENCRYPTION];
  }

  /** True when it asks for a password (TXT "pw"). */
  public boolean isPasswordRequired() {
    return numbers[PASSWORD] != 0;
  }

  /** Its model (TXT "am"). */
  public String getModel() {
    return texts[MODEL];
  }

  /** Sample rate, sample size in bits and channels (TXT "sr", "ss", "ch"). */
  public int getSampleRate() {
    return numbers[SAMPLE_RATE];
  }

  public int getSampleSize() {
    return numbers[SAMPLE_SIZE];
  }

  public int getChannels() {
    return numbers[CHANNELS];
  }

  /** Its transports (TXT "tp"), e.g. "UDP" or "TCP,UDP". */
  public String getTransport() {
    return texts[TRANSPORT];
  }

  /** The metadata it takes, as {@code METADATA_*} bits (TXT "md"). */
  public int getMetadata() {
    return numbers[METADATA];
  }

  /** The raw TXT items ("key=value" or "key") in the order sent; unmodifiable. */
  public List<String> getTxt() {
    return txt;
  }

  /** How the library plays to a speaker: the settings {@link Client#connectSpeaker} makes. */
  public static final class Playback {
    private final boolean encrypt;
    private final boolean alac;
    private final boolean password;

    Playback(boolean encrypt, boolean alac, boolean password) {
      this.encrypt = encrypt;
      this.alac = alac;
      this.password = password;
    }

    /** True when the speaker asks for a password: {@link Client#setPassword} before {@link Client#connectSpeaker}. */
    public boolean needsPassword() {
      return password;
    }

    /** True when the speaker takes only encrypted audio: the key text ({@link Client#setKeyText}) is needed. */
    public boolean needsEncryption() {
      return encrypt;
    }

    /** True for Apple Lossless, false for PCM. */
    public boolean usesAlac() {
      return alac;
    }

    @Override
    public String toString() {
      return (alac ? "ALAC" : "PCM") + (encrypt ? ", encrypted" : "") + (password ? ", password" : "");
    }
  }

  /**
   * Whether the library can play to this speaker, and how; null when it
   * cannot: it lists neither encryption type 0 nor 1, or neither PCM nor
   * ALAC. A speaker that lists no codecs or encryption types is taken to
   * accept ALAC without encryption. One that asks for a password is
   * playable with one ({@link Playback#needsPassword()}). The library's own
   * {@code zelcast_speaker_playable} decides the codec and encryption.
   */
  public @Nullable Playback playable() {
    int r = nativePlayable(nativeTexts(), nativeNumbersWithoutPassword(), nativeTxt());
    if (r < 0) return null;
    return new Playback((r & 2) != 0, (r & 1) != 0, isPasswordRequired());
  }

  // The texts and TXT items as UTF-8 with a terminating zero, for the
  // native layer.
  byte[][] nativeTexts() {
    byte[][] out = new byte[TEXTS][];
    for (int i = 0; i < TEXTS; ++i) out[i] = Client.cString("speaker text", texts[i]);
    return out;
  }

  int[] nativeNumbers() {
    return numbers;
  }

  // The numbers with the password flag clear: the library's choice of codec
  // and encryption for the speaker, whose password the session answers.
  int[] nativeNumbersWithoutPassword() {
    int[] n = numbers.clone();
    n[PASSWORD] = 0;
    return n;
  }

  byte[][] nativeTxt() {
    byte[][] out = new byte[txt.size()][];
    for (int i = 0; i < out.length; ++i) out[i] = Client.cString("TXT item", txt.get(i));
    return out;
  }

  @Override
  public boolean equals(Object o) {
    if (!(o instanceof Speaker)) return false;
    Speaker s = (Speaker) o;
    return Arrays.equals(texts, s.texts) && Arrays.equals(numbers, s.numbers) && txt.equals(s.txt);
  }

  @Override
  public int hashCode() {
    return (Arrays.hashCode(texts) * 31 + Arrays.hashCode(numbers)) * 31 + txt.hashCode();
  }

  @Override
  public String toString() {
    return "Speaker \"" + getName() + "\" at " + getAddress() + ":" + getPort() + " (" + getInstance() + ", model "
        + getModel() + ", codecs " + getCodecs() + ", encryption " + getEncryption()
        + (isPasswordRequired() ? ", password" : "") + ")";
  }

  // -1 when not playable, else bit 1: encryption, bit 0: ALAC.
  private static native int nativePlayable(byte[][] texts, int[] numbers, byte[][] txt);
}
