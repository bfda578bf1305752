#!/usr/bin/env python3
"""CPU per streamed second of the sender process alone, beside its floor.

For each of 8 modes (WAV or Ogg source, ALAC or PCM payload, AES on or off)
the sender (zelcast-bench-sender, on the public API of libzelcast.so) streams
to a receiver in another process and reports its own CPU time (user + system)
over a window after a warm-up. The receiver is the real one (shairport-sync
through tests/e2e/receiver.py, in a network namespace of its own) when the
machine allows it (root), otherwise the tests' speaker of our own as a
separate process (zelcast-bench-fake-speaker).

In the same run, bench_client_cpu_floor measures each part of the work alone
in a hot loop (decode, encode, AES, sends, wake-ups); a mode's floor is the sum
of its parts, and the ratio of the mode to its floor is printed beside it.
The "paced floor" is the same sum with the sends made at the pump's period
(one burst of 4 packets every 31,927 us, BM_FloorSendPaced) in place of the
hot ones (a burst every 0.5 ms, BM_FloorSend): between paced bursts the
receiver's CPU goes idle, and waking it costs the sender's call more, so no
sender that keeps the pace can go below the paced floor. BM_FloorTick (the
wake-up and the send of each tick in one thread, timed together) is printed
beside the paced send plus the wake-ups as a check; it is in no floor.

With --quiet-remote the same build also runs with its remote-control
announcement off ("quiet"): a receiver that polls a sender's remote-control
server (shairport-sync asks several times a second while playing, one HTTP
connection each) then never learns of it, so the quiet column is the sender
without answering those requests, as a library that announced nothing was.
With --old as well, the older library runs quiet too ("old quiet"), and
"quiet / old quiet" compares the two streaming alone, like for like.

With --old DIR (a build directory of an older commit holding libzelcast.so),
the same sender also runs with that library (LD_LIBRARY_PATH), mode by mode
and turn by turn with the new one, and the ratio new / old is printed.

    bench/sender_cpu.py --build build-bench [--old DIR] [--quiet-remote] [--seconds 20]
                        [--repeat 3] [--warmup 2] [--receiver auto|real|fake]
                        [--json OUT]
ZEL_BENCH_QUICK=1 makes a short smoke run (about half a minute).
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_OGG = "/usr/share/planetblupi/music/music001.ogg"
MODES = [(src, alac, aes) for src in ("wav", "ogg") for alac in (1, 0) for aes in (1, 0)]


def mode_name(mode):
    src, alac, aes = mode
    return f"{src.upper()} {'ALAC' if alac else 'PCM'}{' + AES' if aes else ''}"


def log(*a):
    print("sender_cpu:", *a, file=sys.stderr, flush=True)


def make_wav(ogg, seconds, path):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", ogg, "-t", str(seconds),
                    "-ar", "44100", "-ac", "2", "-c:a", "pcm_s16le", path], check=True)


def floors(build, wav, ogg, quick):
    """Each part's CPU ms per audio second, keyed by benchmark name."""
    exe = os.path.join(build, "bench", "bench_client_cpu_floor")
    env = dict(os.environ, ZEL_BENCH_WAV=wav, ZEL_BENCH_OGG=ogg)
    args = [exe, "--benchmark_format=json"]
    if quick:
        args.append("--benchmark_min_time=0.05")
    out = subprocess.run(args, env=env, check=True, capture_output=True, text=True).stdout
    return {b["name"]: b["ms_per_audio_s"] for b in json.loads(out)["benchmarks"] if "ms_per_audio_s" in b}


def part(parts, name):
    """The part named `name`, whatever suffixes (/real_time, /min_time:...) the benchmark adds."""
    return next(v for k, v in parts.items() if k == name or k.startswith(name + "/"))


def floor_of(parts, mode, send="BM_FloorSend"):
    """The mode's floor: the sum of its parts, with `send` as the sends' part."""
    src, alac, aes = mode
    total = part(parts, f"BM_FloorDecode/ogg:{1 if src == 'ogg' else 0}")
    if alac:
        total += part(parts, "BM_FloorEncode")
    if aes:
        total += part(parts, f"BM_FloorAes/alac:{alac}")
    total += part(parts, f"{send}/alac:{alac}")
    total += part(parts, "BM_FloorWakeups")
    return total


class FakeReceiver:
    """The tests' speaker as a process of its own on loopback."""

    def __init__(self, build, workdir):
        self.keyfile = os.path.join(workdir, "fake-speaker-key.pem")
        self.proc = subprocess.Popen([os.path.join(build, "bench", "zelcast-bench-fake-speaker"), self.keyfile],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        if len(line) != 2 or line[0] != "port":
            self.stop()
            raise RuntimeError("the fake speaker did not start")
        self.port = int(line[1])
        self.kind = "fake speaker (separate process)"

    def run(self, argv, timeout):
        return subprocess.run(argv, capture_output=True, text=True, timeout=timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class RealReceiver:
    """shairport-sync in a network namespace of its own (root only)."""

    def __init__(self):
        sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
        import receiver  # noqa: E402
        self.rx = receiver.Receiver(name="zelcast-bench")
        self.rx.start()
        self.keyfile = self.rx.key_file()
        self.port = self.rx.port
        self.kind = "shairport-sync (separate process, own network namespace)"

    def run(self, argv, timeout):
        return self.rx.run(argv, timeout=timeout, capture_output=True, text=True)

    def stop(self):
        self.rx.stop()


def open_receiver(choice, build, workdir):
    if choice in ("auto", "real"):
        try:
            sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
            import receiver  # noqa: E402
            reason = receiver.unavailable_reason()
            if reason is None:
                return RealReceiver()
            if choice == "real":
                raise RuntimeError(f"the real receiver cannot run here: {reason}")
            log(f"real receiver unavailable ({reason}); using the fake speaker process")
        except ImportError as e:
            if choice == "real":
                raise
            log(f"cannot load receiver.py ({e}); using the fake speaker process")
    return FakeReceiver(build, workdir)


def run_sender(rx, sender, lib_dir, mode, sources, warmup, seconds, announce=True):
    src, alac, aes = mode
    argv = ["env", f"LD_LIBRARY_PATH={lib_dir}", sender, "127.0.0.1", str(rx.port), sources[src], str(alac),
            rx.keyfile if aes else "-", str(warmup), str(seconds), "1" if announce else "0"]
    r = rx.run(argv, timeout=warmup + seconds + 60)
    try:
        report = json.loads(r.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        report = {"ok": False, "error": f"no report (exit {r.returncode}): {r.stderr.strip()[-200:]}"}
    if not report.get("ok"):
        raise RuntimeError(f"{mode_name(mode)} with {lib_dir}: {report.get('error')}")
    report["ms_per_s"] = (report["user_s"] + report["system_s"]) / report["wall_s"] * 1000.0
    return report


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="build directory of this tree (Release)")
    ap.add_argument("--old", help="build directory of an older commit, holding libzelcast.so")
    ap.add_argument("--seconds", type=float, default=20.0, help="measured seconds per run")
    ap.add_argument("--warmup", type=float, default=2.0, help="seconds streamed before the window")
    ap.add_argument("--repeat", type=int, default=3, help="runs per mode and build; the median is shown")
    ap.add_argument("--receiver", choices=("auto", "real", "fake"), default="auto")
    ap.add_argument("--json", help="write every figure to this file")
    ap.add_argument("--quiet-remote", action="store_true",
                    help="also run this build with its remote-control announcement off (the speaker then "
                         "sends no remote-control requests), as the 'quiet' build")
    args = ap.parse_args()
    quick = bool(os.environ.get("ZEL_BENCH_QUICK"))
    if quick:
        args.seconds, args.warmup, args.repeat = 1.0, 0.5, 1

    build = os.path.abspath(args.build)
    sender = os.path.join(build, "bench", "zelcast-bench-sender")
    builds = [("new", build)]
    if args.quiet_remote:
        builds.append(("quiet", build))
    if args.old:
        old = os.path.abspath(args.old)
        if not os.path.exists(os.path.join(old, "libzelcast.so.1")):
            sys.exit(f"sender_cpu: no libzelcast.so.1 in {old}")
        builds.append(("old", old))
        if args.quiet_remote:
            builds.append(("old quiet", old))
    ogg = os.environ.get("ZEL_BENCH_OGG", DEFAULT_OGG)
    if not os.path.exists(ogg):
        sys.exit(f"sender_cpu: {ogg} not found: install the Debian package planetblupi-music-ogg")

    workdir = tempfile.mkdtemp(prefix="zelcast-sender-cpu-")
    os.chmod(workdir, 0o755)
    rx = None
    try:
        wav = os.path.join(workdir, "source.wav")
        make_wav(ogg, args.warmup + args.seconds + 10, wav)
        sources = {"wav": wav, "ogg": ogg}
        log("floors: each part alone in a hot loop")
        parts = floors(build, wav, ogg, quick)
        rx = open_receiver(args.receiver, build, workdir)
        log(f"receiver: {rx.kind}")
        runs = {(name, mode): [] for name, _ in builds for mode in MODES}
        libraries = {}
        for rep in range(args.repeat):
            for mode in MODES:
                for name, lib_dir in builds:
                    log(f"run {rep + 1}/{args.repeat}: {mode_name(mode)}, {name} build")
                    r = run_sender(rx, sender, lib_dir, mode, sources, args.warmup, args.seconds,
                                   announce=name not in ("quiet", "old quiet"))
                    runs[(name, mode)].append(r["ms_per_s"])
                    libraries[name] = r["library"]
                    time.sleep(0.5)  # the receiver closes the session
        rows = []
        for mode in MODES:
            row = {"mode": mode_name(mode), "floor_ms_per_s": floor_of(parts, mode),
                   "paced_floor_ms_per_s": floor_of(parts, mode, "BM_FloorSendPaced")}
            for name, _ in builds:
                row[f"{name}_ms_per_s"] = statistics.median(runs[(name, mode)])
                row[f"{name}_runs"] = runs[(name, mode)]
            row["ratio_to_floor"] = row["new_ms_per_s"] / row["floor_ms_per_s"]
            row["paced_ratio_to_floor"] = row["new_ms_per_s"] / row["paced_floor_ms_per_s"]
            if args.old:
                row["old_ratio_to_floor"] = row["old_ms_per_s"] / row["floor_ms_per_s"]
                row["old_paced_ratio_to_floor"] = row["old_ms_per_s"] / row["paced_floor_ms_per_s"]
                row["new_over_old"] = row["new_ms_per_s"] / row["old_ms_per_s"]
                if args.quiet_remote:
                    row["quiet_over_old"] = row["quiet_ms_per_s"] / row["old_ms_per_s"]
                    row["quiet_over_old_quiet"] = row["quiet_ms_per_s"] / row["old quiet_ms_per_s"]
            if args.quiet_remote:
                row["quiet_paced_ratio_to_floor"] = row["quiet_ms_per_s"] / row["paced_floor_ms_per_s"]
            rows.append(row)
        print_table(rows, parts, rx.kind, libraries, args)
        if args.json:
            with open(args.json, "w") as f:
                json.dump({"rows": rows, "parts": parts, "tick_check": tick_check(parts), "receiver": rx.kind,
                           "libraries": libraries, "seconds": args.seconds, "repeat": args.repeat}, f, indent=1)
    finally:
        if rx:
            rx.stop()
        shutil.rmtree(workdir, ignore_errors=True)


def print_table(rows, parts, kind, libraries, args):
    print()
    print(f"Sender CPU per streamed second (ms of CPU per s of audio; 10 ms = 1% of a core), "
          f"{os.uname().machine}, {os.cpu_count()} CPUs; receiver: {kind}; median of {args.repeat} "
          f"run(s) of {args.seconds:g} s")
    for name, lib in sorted(libraries.items()):
        print(f"  {name} build: {lib}")
    head = ["mode", "sender", "floor", "ratio", "paced floor", "paced ratio"]
    if args.old:
        head += ["old sender", "old ratio", "new / old"]
    if args.quiet_remote:
        head += ["quiet sender", "quiet paced ratio"] + (["quiet / old", "old quiet", "quiet / old quiet"]
                                                         if args.old else [])
    print("| " + " | ".join(head) + " |")
    print("|" + "|".join("---" for _ in head) + "|")
    for r in rows:
        cells = [r["mode"], f"{r['new_ms_per_s']:.2f}", f"{r['floor_ms_per_s']:.2f}", f"{r['ratio_to_floor']:.2f}",
                 f"{r['paced_floor_ms_per_s']:.2f}", f"{r['paced_ratio_to_floor']:.2f}"]
        if args.old:
            cells += [f"{r['old_ms_per_s']:.2f}", f"{r['old_ratio_to_floor']:.2f}", f"{r['new_over_old']:.2f}"]
        if args.quiet_remote:
            cells += [f"{r['quiet_ms_per_s']:.2f}", f"{r['quiet_paced_ratio_to_floor']:.2f}"]
            if args.old:
                cells += [f"{r['quiet_over_old']:.2f}", f"{r['old quiet_ms_per_s']:.2f}",
                          f"{r['quiet_over_old_quiet']:.2f}"]
        print("| " + " | ".join(cells) + " |")
    print()
    print("Floor parts (ms per s of audio; Send: hot, SendPaced: at the pump's period, Tick: in no floor): " +
          ", ".join(f"{short_name(k)} {v:.3f}" for k, v in sorted(parts.items())))
    for c in tick_check(parts):
        print(f"Tick check, alac:{c['alac']}: the tick as a whole {c['tick_ms_per_s']:.3f}, paced send + wake-ups "
              f"{c['paced_send_plus_wakeups_ms_per_s']:.3f}")


def short_name(name):
    """A part's name without BM_Floor and the suffixes that only say how it ran."""
    kept = [s for s in name.replace("BM_Floor", "").split("/")
            if s != "real_time" and not s.startswith(("iterations:", "min_time:"))]
    return "/".join(kept)


def tick_check(parts):
    """The tick timed as a whole beside the sum of its two paced parts, per payload size."""
    checks = []
    for alac in (1, 0):
        try:
            tick = part(parts, f"BM_FloorTick/alac:{alac}")
            paced = part(parts, f"BM_FloorSendPaced/alac:{alac}") + part(parts, "BM_FloorWakeups")
        except StopIteration:
            continue
        checks.append({"alac": alac, "tick_ms_per_s": tick, "paced_send_plus_wakeups_ms_per_s": paced})
    return checks


if __name__ == "__main__":
    main()
