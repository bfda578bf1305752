#!/usr/bin/env python3
"""CPU of a sender process playing to four speakers as one group, beside one
client playing to one speaker, measured side by side.

Each round starts, at the same moment, one sender process per setup, each
streaming the same Ogg source (ALAC + AES by default) to receivers of its
own, and reads every process's CPU time (user + system, all its threads,
from /proc/PID/stat) at the start and the end of a window that leaves out
the connects, the handshakes and the end:
  one client         zelcast-e2e-multi, one client, one receiver
  four clients       zelcast-e2e-multi, four independent clients (today's
                     way to reach four speakers: four decodes, four encodes)
  group of four      zelcast-e2e-multi --group, four members
Running them at once puts the same machine load on each. The receivers are
shairport-sync instances in one network namespace (tests/e2e/receiver.py,
root only). The figures are CPU ms per second of audio and each setup's
ratio to the one client's, median over the rounds. A group decodes and
encodes once and encrypts and sends per speaker, so its ratio is expected
well under the four clients' (the groups issue asks for at most 2).

    bench/group_cpu.py --build build [--seconds 20] [--warmup 3] [--repeat 3] [--pcm]
                       [--clear] [--json OUT]
--build is a build directory with the tests (tests/e2e/zelcast-e2e-multi).
ZEL_BENCH_QUICK=1 makes a short smoke run. ZEL_BENCH_OGG names the source
(default: the Debian package planetblupi-music-ogg's first track).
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
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
DEFAULT_OGG = "/usr/share/planetblupi/music/music001.ogg"
MULTI = ""  # the driver, from --build


def log(*a):
    print("group_cpu:", *a, file=sys.stderr, flush=True)


def cut_ogg(ogg, seconds, path):
    """The first `seconds` of the source, still Ogg (the stream copied)."""
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", ogg, "-t", str(seconds), "-map", "0:a",
                    "-c", "copy", path], check=True)


def start_receivers(receiver, count):
    rxs = []
    try:
        for i in range(count):
            rx = receiver.Receiver(name=f"zelcast-bench-{i}", port=receiver.RTSP_PORT + i,
                                   udp_port_base=receiver.UDP_PORT_BASE + 100 * i,
                                   share_netns=rxs[0] if rxs else None)
            rx.start()
            rxs.append(rx)
    except BaseException:
        stop_receivers(rxs)
        raise
    return rxs


def stop_receivers(rxs):
    for rx in reversed(rxs):  # the namespace's owner last
        rx.stop()


def cpu_seconds(pid):
    """User + system CPU of every thread of process pid so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def measure_round(first, setups, source, payload, keyfile, workdir, warmup, seconds):
    """Starts every setup's sender at once; returns {name: CPU seconds of the
    window from `warmup` to `warmup + seconds`} once all have ended. A sender
    that fails raises."""
    procs = {}
    try:
        for name, (group, rxs) in setups.items():
            argv = [MULTI] + (["--group"] if group else []) + [payload]
            if keyfile:
                argv += ["--encrypt", keyfile]
            argv += [source] + [f"127.0.0.1:{rx.port}" for rx in rxs]
            with open(os.path.join(workdir, f"{name}.log"), "w") as out:
                procs[name] = first.popen(argv, stdout=out, stderr=subprocess.STDOUT)
        # ip netns exec runs the sender in its own process (it execs it).
        started = time.monotonic()
        time.sleep(warmup)
        at_start = {name: cpu_seconds(p.pid) for name, p in procs.items()}
        time.sleep(max(0.0, started + warmup + seconds - time.monotonic()))
        cpu = {name: cpu_seconds(p.pid) - at_start[name] for name, p in procs.items()}
        for name, p in procs.items():
            if p.wait(timeout=120) != 0:
                with open(os.path.join(workdir, f"{name}.log")) as f:
                    raise RuntimeError(f"{name}: the sender failed ({p.returncode}):\n{f.read()[-1500:]}")
        return cpu
    finally:
        for p in procs.values():
            if p.returncode is None:
                p.kill()
                p.wait()


def main():
    global MULTI
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="build directory holding tests/e2e/zelcast-e2e-multi")
    ap.add_argument("--seconds", type=float, default=20.0, help="measured seconds per round")
    ap.add_argument("--warmup", type=float, default=3.0, help="seconds before the window")
    ap.add_argument("--repeat", type=int, default=3, help="rounds; the median is shown")
    ap.add_argument("--pcm", action="store_true", help="PCM payload instead of ALAC")
    ap.add_argument("--clear", action="store_true", help="no AES")
    ap.add_argument("--json", help="write every figure to this file")
    args = ap.parse_args()
    if os.environ.get("ZEL_BENCH_QUICK"):
        args.seconds, args.warmup, args.repeat = 3.0, 2.0, 1
    MULTI = os.path.join(os.path.abspath(args.build), "tests", "e2e", "zelcast-e2e-multi")
    if not os.access(MULTI, os.X_OK):
        sys.exit(f"group_cpu: {MULTI} not found (a build with the tests)")
    ogg = os.environ.get("ZEL_BENCH_OGG", DEFAULT_OGG)
    if not os.path.exists(ogg):
        sys.exit(f"group_cpu: {ogg} not found: install the Debian package planetblupi-music-ogg")
    import receiver  # noqa: E402
    reason = receiver.unavailable_reason()
    if reason:
        sys.exit(f"group_cpu: the receivers cannot run here: {reason}")
    layout = [("one client", False, 1), ("four clients", False, 4), ("group of four", True, 4)]
    payload = "--pcm" if args.pcm else "--alac"
    mode = f"{'PCM' if args.pcm else 'ALAC'}{'' if args.clear else ' + AES'}, Ogg source"
    workdir = tempfile.mkdtemp(prefix="zelcast-group-cpu-")
    os.chmod(workdir, 0o755)
    rxs = []
    try:
        source = os.path.join(workdir, "source.ogg")
        cut_ogg(ogg, args.warmup + args.seconds + 3, source)  # the window ends before the source
        rxs = start_receivers(receiver, sum(n for _, _, n in layout))
        keyfile = None if args.clear else rxs[0].key_file()
        setups, at = {}, 0
        for name, group, n in layout:
            setups[name] = (group, rxs[at:at + n])
            at += n
        runs = {name: [] for name in setups}
        for r in range(args.repeat):
            log(f"round {r + 1}/{args.repeat}: {', '.join(setups)} side by side, {args.seconds:g} s of {mode}")
            for name, cpu in measure_round(rxs[0], setups, source, payload, keyfile, workdir, args.warmup,
                                         args.seconds).items():
                runs[name].append(cpu / args.seconds * 1000.0)
            time.sleep(0.5)  # the receivers close their sessions
        base = statistics.median(runs["one client"])
        rows = [{"setup": name, "ms_per_s": statistics.median(v), "runs": v,
                 "ratio_to_one_client": statistics.median(v) / base} for name, v in runs.items()]
        print()
        print(f"Sender process CPU (user + system, ms per s of audio; 10 ms = 1% of a core), {mode}, "
              f"{os.uname().machine}, {os.cpu_count()} CPUs, setups side by side, median of {args.repeat} "
              f"round(s) of {args.seconds:g} s; receivers: shairport-sync in one namespace")
        print("| setup | sender CPU | ratio to one client |")
        print("|---|---|---|")
        for row in rows:
            print(f"| {row['setup']} | {row['ms_per_s']:.2f} | {row['ratio_to_one_client']:.2f} |")
        if args.json:
            with open(args.json, "w") as f:
                json.dump({"mode": mode, "seconds": args.seconds, "warmup": args.warmup, "repeat": args.repeat,
                           "rows": rows}, f, indent=1)
    finally:
        stop_receivers(rxs)
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
