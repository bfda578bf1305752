package zelcast;

/**
 * Receives a group's events, on the group's event thread (attached to the VM
 * once, as a daemon thread named {@code "zelcast-event"}), one at a time:
 * {@link Event#STOPPED} (the group's source has been played to its end;
 * {@code member} null), {@link Event#GROUP_MEMBER_LEFT} ({@code text1} the
 * reason, {@code text2} the speaker's address; the member is out of the group
 * and takes its own calls again) and {@link Event#GROUP_MEMBER_JOINED} (a
 * member added while the group plays plays in step now). One method, so a
 * lambda will do.
 *
 * <p>What it may call: every group call but {@link Group#add} (it waits for a
 * handshake) and {@link Group#close}, which then finishes on a thread of its
 * own; inside {@link Event#STOPPED} also {@link Group#playAudio}. An
 * exception it throws is logged with its stack trace and handed to the
 * thread's uncaught-exception handler.
 */
public interface GroupListener {
  void onGroupEvent(int event, @Nullable Client member, @Nullable String text1, @Nullable String text2);
}
