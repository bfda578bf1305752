package zelcast;

/**
 * Receives a browse's speakers as they appear, change and go. Every method
 * does nothing unless overridden.
 *
 * <p>Threads: the methods are called on the browse's own library thread, one
 * event at a time, never on the thread that started the browse. That thread
 * is attached to the VM once, as a daemon thread named
 * {@code "zelcast-event"}, and detached when the browse ends. Keep the
 * methods short and hand longer work to a thread of the application.
 *
 * <p>A method may call anything, including {@link Browser#close()} on its
 * browse, which then returns at once (no event follows). An exception thrown
 * by a method is logged and dropped; the browse goes on.
 */
public interface BrowseListener {
  /** A speaker was resolved for the first time. */
  default void onSpeakerAppeared(Speaker speaker) {}

  /** A speaker's address, port or TXT record changed; {@code speaker} is how it is now. */
  default void onSpeakerChanged(Speaker speaker) {}

  /** A speaker was withdrawn (its goodbye) or its records ran out. */
  default void onSpeakerGone(Speaker speaker) {}
}
