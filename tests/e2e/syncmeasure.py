#!/usr/bin/env python3
"""When receivers play each frame of a source, and how far apart they are.

Each receiver (tests/e2e/receiver.py with stamp_reader) writes what it plays
into a pipe read by zelcast-sync-reader, which stamps every read with
CLOCK_MONOTONIC. Why a stamp tells when the receiver played a frame:
shairport-sync's "stdout" output has no device clock, so its player writes a
block of frames (one packet, 352 frames, 1,408 bytes) when that block is due
by the sender's timeline, less the configured backend buffer length (which
it assumes a device would hold: 0.2 s here; 0.5 s writes 300 ms earlier), and
the write returns at once while the pipe has room. With the pipe kept small
(F_SETPIPE_SZ to one page, 4,096 bytes = 1,024 frames = 23 ms) and a reader
always waiting in read(), the read returns within microseconds of the write.

What blurs a single stamp, and why a fit over a run does not blur:
- The player wakes on a grid (packet arrivals and its own time-outs, about
  5.4 ms apart), so each write lands up to one grid step after its block was
  due: single stamps scatter by about +-2.7 ms around the instant (sd 1.7 ms,
  p99 2.9 ms measured), while the mean over the ~125 stamps of a second, or a
  line fitted over a run, is good to a few tens of microseconds (standard
  error 19 us over 60 s).
- A read is named by its last frame (end offset / 4 - 1) but the block was
  written when its first frame was due: every stamp is 351 frames (7.96 ms)
  early for its frame. The same for receivers writing the same block size,
  so it cancels in offsets; delays behind the syncs include it.
- Pipe size (measured 4 KiB, 64 KiB, 1 MiB, reader block 4 KiB or 1,408 B):
  no change beyond the run-to-run spread (the receiver's delay behind its
  syncs 1052.8-1052.9 ms in each): a writer that writes when due never fills
  a pipe its reader empties. A small pipe keeps it so if the reader lags.
- Reader block below the receiver's write (512 bytes): one write becomes
  several reads stamped alike but named by different frames: delay +2.4 ms
  and spread sd 2.8 ms, p99 5.1 ms. The block must be at least one write.

The analysis, per receiver:
1. Align: find where the source's frames start in the output (the output
   frame of source frame 0), from a window of the source at its 10th packet;
   the receiver mutes the first packets after RECORD and FLUSH, so earlier
   ones are not looked for (tracked_pairs follows an output whose position
   jumps: pause, seek, a late join).
2. Pairs: each read's end offset becomes a source frame index; reads before
   the 10th packet (the muted start) and after the source's end are dropped.
3. Fit: least squares of stamp against frame index over the whole run, a
   line t = a + b k, and the residuals' spread.
Between receivers: for every pair (k, t) of receiver A, t - fit_B(k) is the
offset of A behind B at frame k (median, largest magnitude, p99, the fits'
drift in ppm), and pointwise(A, B) the stamp-to-stamp difference at the same
frames.

The sender's sync packets, captured on the namespace's loopback (Capture),
give the receiver's rule (sync_relation, timeline_residuals): a frame with
RTP time R is played (written, with the stdout output) at
  NTP + (R - rtp16) / 44,100 + (rtp16 - rtp4 + Audio-Latency) / 44,100
    + its latency offset setting - its backend buffer length
where rtp16 and rtp4 are the sync's fields at offsets 16 and 4 and NTP its
time, and Audio-Latency the value its RECORD reply announced (11,025 for
shairport-sync: its log says "New latency detected: 55477, sync latency:
44452, fixed offset: 11025"). A client sends each sync on the pump's tick
that sends the packet the sync names, so its pairs lie on one steady
timeline (sync_jitter: within a tick's lateness, a fraction of a
millisecond), through the end of the source into its tail of silence.

As a command: syncmeasure.py SOURCE.wav WORKDIR...  (receivers' work dirs)
"""

import bisect
import math
import os
import socket
import statistics
import struct
import sys
import threading
import time

RATE = 44100
PACKET = 352
FRAME_BYTES = 4
MUTED_PACKETS = 10
NTP_UNIX = 2208988800  # seconds from 1900 to 1970


def pcm_of_wav(path):
    """The PCM bytes of a WAV file (its data chunk), or the file as raw PCM."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"RIFF":
        return data
    pos = 12
    while pos + 8 <= len(data):
        tag, size = data[pos:pos + 4], int.from_bytes(data[pos + 4:pos + 8], "little")
        if tag == b"data":
            return data[pos + 8:pos + 8 + size]
        pos += 8 + size + (size & 1)
    raise ValueError(f"{path}: no data chunk")


def read_stamps(path):
    """(header fields, [(end byte offset, monotonic ns)]) of a stamps file."""
    header, records = {}, []
    with open(path) as f:
        for line in f:
            if line.startswith("#"):
                words = line[1:].split()
                header = {words[i]: int(words[i + 1]) for i in range(0, len(words) - 1, 2)}
                continue
            off, t = line.split()
            records.append((int(off), int(t)))
    return header, records


def align(source_pcm, output_pcm, packet=MUTED_PACKETS):
    """The output frame where source frame 0 would be, found from the first
    audible source packet at or after `packet`; None when not found."""
    count = len(source_pcm) // (PACKET * FRAME_BYTES)
    for k in range(packet, count):
        window = source_pcm[k * PACKET * FRAME_BYTES:(k + 1) * PACKET * FRAME_BYTES]
        if window.count(0) == len(window):
            continue
        at = output_pcm.find(window)
        while at >= 0 and at % FRAME_BYTES:
            at = output_pcm.find(window, at + 1)
        return None if at < 0 else at // FRAME_BYTES - k * PACKET
    return None


def frame_pairs(records, lead, source_frames, first=MUTED_PACKETS * PACKET):
    """(source frame index, stamp ns) of the reads that end inside the source
    from frame `first` on; the read ending at byte B released frame B/4 - 1."""
    out = []
    for off, t in records:
        k = off // FRAME_BYTES - 1 - lead
        if first <= k < source_frames:
            out.append((k, t))
    return out


def tracked_pairs(source_pcm, output_pcm, records, window=64, guard=0):
    """Like frame_pairs, for an output whose source position jumps (a pause
    and resume, a seek, a speaker joining late): the 16 frames before each
    read's end are looked up in the source where they stop matching the
    position so far. Silent windows (the receiver's muted packets after
    RECORD and FLUSH among them) give no pair, nor do the first `guard`
    output frames after each jump. Returns [(source frame, stamp ns)]."""
    out = []
    lead = None
    since = 0  # the output frame where the current alignment was found
    frames = len(source_pcm) // FRAME_BYTES
    for off, t in records:
        end = off - off % FRAME_BYTES
        if end < window:
            continue
        w = output_pcm[end - window:end]
        if w.count(0) == len(w):
            continue
        k = None if lead is None else end // FRAME_BYTES - 1 - lead
        if k is None or not (window // FRAME_BYTES <= k + 1 <= frames) or \
                source_pcm[(k + 1) * FRAME_BYTES - window:(k + 1) * FRAME_BYTES] != w:
            at = source_pcm.find(w)
            while at >= 0 and at % FRAME_BYTES:
                at = source_pcm.find(w, at + 1)
            if at < 0:
                lead = None
                continue
            k = (at + window) // FRAME_BYTES - 1
            lead = end // FRAME_BYTES - 1 - k
            since = end // FRAME_BYTES
        if end // FRAME_BYTES - since >= guard:
            out.append((k, t))
    return out


class Fit:
    """Least-squares line t = a + b k through (k, t) pairs, with its residuals."""

    def __init__(self, pairs):
        if len(pairs) < 2:
            raise ValueError("fewer than two pairs to fit")
        self.k0 = pairs[0][0]
        self.t0 = pairs[0][1]
        n = len(pairs)
        xs = [k - self.k0 for k, _ in pairs]
        ys = [t - self.t0 for _, t in pairs]
        mx, my = sum(xs) / n, sum(ys) / n
        sxx = sum((x - mx) ** 2 for x in xs)
        sxy = sum((x - mx) * (y - my) for x, y in zip(xs, ys))
        self.slope = sxy / sxx  # ns per frame
        self.icpt = my - self.slope * mx
        self.residuals = [y - (self.icpt + self.slope * x) for x, y in zip(xs, ys)]
        self.first, self.last = pairs[0][0], pairs[-1][0]

    def at(self, k):
        """The fitted stamp (ns) of source frame k."""
        return self.t0 + self.icpt + self.slope * (k - self.k0)

    @property
    def rate(self):
        """Frames per second of the receiver's output, by the fit."""
        return 1e9 / self.slope

    def spread(self):
        """(standard deviation, 99th percentile of |residual|, max |residual|), in µs."""
        r = sorted(abs(x) for x in self.residuals)
        sd = math.sqrt(sum(x * x for x in self.residuals) / len(self.residuals))
        return sd / 1e3, r[min(len(r) - 1, int(0.99 * len(r)))] / 1e3, r[-1] / 1e3


class Track:
    """What one receiver played, aligned with the source and fitted."""

    def __init__(self, source_pcm, output_path, stamps_path, name="", tracked=False):
        """tracked: the output's source position may jump (tracked_pairs)."""
        self.name = name or os.path.basename(os.path.dirname(output_path))
        with open(output_path, "rb") as f:
            self.output = f.read()
        self.header, self.records = read_stamps(stamps_path)
        self.source_frames = len(source_pcm) // FRAME_BYTES
        self.lead = align(source_pcm, self.output)
        if self.lead is None:
            raise ValueError(f"{self.name}: the source is not found in the output")
        if tracked:
            self.pairs = tracked_pairs(source_pcm, self.output, self.records)
        else:
            self.pairs = frame_pairs(self.records, self.lead, self.source_frames)
        self.fit = Fit(self.pairs)

    def mono_of_realtime(self, real_ns):
        """A wall-clock time as CLOCK_MONOTONIC, by the reader's reading of both."""
        return real_ns - self.header["realtime_ns"] + self.header["monotonic_ns"]

    def summary(self):
        sd, p99, mx = self.fit.spread()
        return (f"{self.name}: {len(self.pairs)} stamps, frames {self.fit.first}-{self.fit.last}, "
                f"rate {self.fit.rate:.3f} Hz, residual sd {sd:.1f} us p99 {p99:.1f} us max {mx:.1f} us")


def offsets(a, b):
    """Offsets (µs) of receiver a behind receiver b at a's stamped frames
    inside b's fitted range: a's stamp minus b's fit."""
    lo, hi = b.fit.first, b.fit.last
    return [(t - b.fit.at(k)) / 1e3 for k, t in a.pairs if lo <= k <= hi]


class Segment:
    """One stretch of a track where the source position runs on without a
    jump (between a pause and a resume, or a seek): its pairs and its fit,
    usable wherever a Track is (offset_report, pointwise, stability)."""

    def __init__(self, name, pairs):
        self.name, self.pairs, self.fit = name, pairs, Fit(pairs)


def segments(track, min_pairs=50):
    """The track's pairs split where the source frame jumps back or ahead by
    more than three packets (more than one read of 4,096 bytes can hold), or
    the stamps stop for more than 0.1 s (a pause):
    [Segment], those of fewer than min_pairs pairs left out."""
    out, cur = [], []
    for k, t in track.pairs:
        if cur and (not 0 < k - cur[-1][0] <= 3 * PACKET or t - cur[-1][1] > 100_000_000):
            out.append(cur)
            cur = []
        cur.append((k, t))
    out.append(cur)
    return [Segment(f"{track.name}#{i}", p) for i, p in enumerate(x for x in out if len(x) >= min_pairs)]


def pointwise_pairs(a, b):
    """(k, a's stamp minus b's stamp in µs) for the same source frame k: every
    frame a stamped that b stamped too, or that lies between two stamps of b
    at most two packets apart (b's stamp then interpolated)."""
    kb = [k for k, _ in b.pairs]
    out = []
    for k, t in a.pairs:
        j = bisect.bisect_left(kb, k)
        if j < len(kb) and kb[j] == k:
            out.append((k, (t - b.pairs[j][1]) / 1e3))
        elif 0 < j < len(kb) and kb[j] - kb[j - 1] <= 2 * PACKET:
            (k0, t0), (k1, t1) = b.pairs[j - 1], b.pairs[j]
            out.append((k, (t - (t0 + (t1 - t0) * (k - k0) / (k1 - k0))) / 1e3))
    return out


def pointwise(a, b):
    """a's stamp minus b's stamp (µs) for the same source frame (pointwise_pairs)."""
    return [d for _, d in pointwise_pairs(a, b)]


def offset_report(a, b):
    """{median, max_abs, p99_abs (µs), drift_ppm, start, end (µs, fit minus fit)}."""
    d = offsets(a, b)
    if not d:
        raise ValueError("the receivers' stamped frames do not overlap")
    mags = sorted(abs(x) for x in d)
    lo, hi = max(a.fit.first, b.fit.first), min(a.fit.last, b.fit.last)
    return {
        "median": statistics.median(d),
        "max_abs": mags[-1],
        "p99_abs": mags[min(len(mags) - 1, int(0.99 * len(mags)))],
        "start": (a.fit.at(lo) - b.fit.at(lo)) / 1e3,
        "end": (a.fit.at(hi) - b.fit.at(hi)) / 1e3,
        "drift_ppm": (a.fit.slope / b.fit.slope - 1) * 1e6,
        "count": len(d),
        "pointwise": pointwise(a, b),
    }


def stability(a, b, window_s=10):
    """Median offset (µs) of a behind b over consecutive windows of the run."""
    per = int(window_s * RATE)
    out = []
    lo = max(a.fit.first, b.fit.first)
    groups = {}
    for k, t in a.pairs:
        if b.fit.first <= k <= b.fit.last and k >= lo:
            groups.setdefault((k - lo) // per, []).append((t - b.fit.at(k)) / 1e3)
    for w in sorted(groups):
        out.append(statistics.median(groups[w]))
    return out


def pointwise_stability(a, b, window_s=1):
    """Median of a's stamp minus b's stamp of the same frame (µs) over
    consecutive windows of the run. Unlike stability(), a wave that both
    receivers' stamps share around a straight line cancels: this is how far
    the two play apart, frame by frame."""
    per = int(window_s * RATE)
    groups = {}
    for k, d in pointwise_pairs(a, b):
        groups.setdefault(k // per, []).append(d)
    return [statistics.median(groups[w]) for w in sorted(groups)]


# --- the sender's sync packets, seen on the namespace's loopback ----------------

class Capture:
    """Reads every UDP datagram on the loopback of a receiver's namespace (an
    AF_PACKET socket made there) and keeps, per destination port, the sync
    packets (type 84) and the first audio packet's RTP timestamp (type 96).

    Sync: (monotonic ns at capture, RTP time at offset 16, RTP time at offset
    4, the NTP time sent as wall-clock ns)."""

    def __init__(self, rx):
        self.syncs = {}   # port -> [(mono_ns, rtp, rtp_less_latency, real_ns)]
        self.first_audio = {}  # port -> RTP timestamp of the first audio packet
        self._stop = False
        self._sock = rx.in_netns(self._open)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    @staticmethod
    def _open():
        s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0800))
        s.bind(("lo", 0x0800))
        s.settimeout(0.2)
        return s

    def _run(self):
        while not self._stop:
            try:
                data, addr = self._sock.recvfrom(2048)
            except socket.timeout:
                continue
            except OSError:
                return
            t = time.monotonic_ns()
            if addr[2] == socket.PACKET_OUTGOING or len(data) < 28 or data[9] != 17:
                continue
            ihl = (data[0] & 15) * 4
            dport = struct.unpack_from(">H", data, ihl + 2)[0]
            p = data[ihl + 8:]
            if len(p) == 20 and p[1] == 0xD4:
                less, sec, frac, rtp = struct.unpack_from(">IIII", p, 4)
                real = (sec - NTP_UNIX) * 1_000_000_000 + (frac * 1_000_000_000 >> 32)
                self.syncs.setdefault(dport, []).append((t, rtp, less, real))
            elif len(p) > 12 and p[1] & 0x7F == 96 and dport not in self.first_audio:
                self.first_audio[dport] = struct.unpack_from(">I", p, 4)[0]

    def stop(self):
        self._stop = True
        self._thread.join(2)
        self._sock.close()

    def for_range(self, base, count=10):
        """(syncs, first audio RTP timestamp) sent to ports base..base+count-1."""
        syncs, first = [], None
        for port in range(base, base + count):
            syncs += self.syncs.get(port, [])
            if port in self.first_audio:
                first = self.first_audio[port]
        return sorted(syncs), first


def sync_jitter(syncs):
    """How far each sync packet's (RTP time, NTP time) pair lies off one
    steady timeline: the RTP time at offset 16 minus a least-squares line of
    it over the NTP times, in µs of audio. A sender whose syncs state the
    RTP time of their NTP instant exactly gives zeros."""
    if len(syncs) < 3:
        return []
    t0, r0 = syncs[0][3], syncs[0][1]
    xs = [(s[3] - t0) / 1e9 for s in syncs]
    ys = [((s[1] - r0) & 0xFFFFFFFF) for s in syncs]
    n = len(xs)
    mx, my = sum(xs) / n, sum(ys) / n
    b = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sum((x - mx) ** 2 for x in xs)
    a = my - b * mx
    return [(y - (a + b * x)) * 1e6 / RATE for x, y in zip(xs, ys)]


def sync_relation(track, syncs, first_rtp):
    """How the receiver turns the sync packets into its playing instant.

    For each sync (rtp, NTP time) the frame with RTP time rtp + n would, by
    the sender's timeline, be due at NTP + n/44,100 s. The fitted stamp of
    source frame k (RTP time first_rtp + k) minus that instant, taken at the
    frame of each sync packet, is the receiver's delay behind the sync's
    timeline; returned in µs: (median over the run, min, max), the same
    measured from the field at offset 4 instead, and the median gap (µs)
    between a sync's NTP time and its capture (clock check)."""
    by16, by4, clock = [], [], []
    for mono, rtp, less, real in syncs:
        clock.append((mono - track.mono_of_realtime(real)) / 1e3)
        for field, out in ((rtp, by16), (less, by4)):
            k = (field - first_rtp) & 0xFFFFFFFF
            if k >= 1 << 31:
                k -= 1 << 32
            if not (track.fit.first <= k <= track.fit.last):
                continue
            out.append((track.fit.at(k) - track.mono_of_realtime(real)) / 1e3)
    rep = lambda xs: (statistics.median(xs), min(xs), max(xs)) if xs else None  # noqa: E731
    return {"from_rtp": rep(by16), "from_rtp_less_latency": rep(by4),
            "capture_minus_ntp": statistics.median(clock) if clock else None, "syncs": len(syncs)}


def timeline_residuals(track, syncs, first_rtp):
    """Each stamp against the sender's timeline as the receiver last heard it.

    For a stamp at t, the latest sync captured before t says frame RTP time
    rtp is due at its NTP time; the stamped frame k (RTP time first_rtp + k)
    is then due (k + first_rtp - rtp) / 44,100 s later. Returns
    [(sync index, stamp minus that instant in µs)]: its median is the
    receiver's delay behind the syncs' timeline, and its spread inside one
    sync's span is the floor of the method (how well a stamp tells when the
    receiver meant to play a frame); the steps from span to span are the
    receiver's own smoothing of each new sync."""
    caps = [x[0] for x in syncs]
    out = []
    for k, t in track.pairs:
        j = bisect.bisect_right(caps, t) - 1
        if j < 0:
            continue
        _, rtp, _, real = syncs[j]
        n = (first_rtp + k - rtp) & 0xFFFFFFFF
        if n >= 1 << 31:
            n -= 1 << 32
        out.append((j, (t - track.mono_of_realtime(real) - n * 1e9 / RATE) / 1e3))
    return out


def floor_figures(residuals):
    """(median µs, spread inside sync spans: sd, p99 |.|, max |.| in µs) of
    timeline_residuals, each span's own median taken off."""
    spans = {}
    for j, e in residuals:
        spans.setdefault(j, []).append(e)
    dev = []
    for es in spans.values():
        m = statistics.median(es)
        dev += [e - m for e in es]
    mags = sorted(abs(x) for x in dev)
    sd = math.sqrt(sum(x * x for x in dev) / len(dev))
    return (statistics.median(e for _, e in residuals), sd, mags[min(len(mags) - 1, int(0.99 * len(mags)))],
            mags[-1])


def main(argv):
    if len(argv) < 3:
        print(__doc__.split("As a command: ")[1], file=sys.stderr)
        return 2
    src = pcm_of_wav(argv[1])
    tracks = [Track(src, os.path.join(d, "output.pcm"), os.path.join(d, "stamps.txt")) for d in argv[2:]]
    for t in tracks:
        print(t.summary())
    for b in tracks[1:]:
        r = offset_report(b, tracks[0])
        print(f"{b.name} behind {tracks[0].name}: median {r['median']:.1f} us, max {r['max_abs']:.1f} us, "
              f"p99 {r['p99_abs']:.1f} us, start {r['start']:.1f} us, end {r['end']:.1f} us, "
              f"drift {r['drift_ppm']:.2f} ppm")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
