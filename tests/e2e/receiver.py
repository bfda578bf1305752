#!/usr/bin/env python3
"""A real audio receiver (Debian's shairport-sync) for the end-to-end tests.

The receiver needs an mDNS daemon reached over D-Bus, and mDNS must never reach
the machine's real network, so each receiver runs in a network namespace of
its own with only loopback up: a private dbus-daemon, an avahi-daemon with its
runtime directory bind-mounted in a mount namespace of its own, and
shairport-sync writing what it plays (raw s16le stereo 44.1 kHz) to a file.
A sender runs in the same namespace (Receiver.run / Receiver.popen) against
127.0.0.1.

Everything started is stopped by its PID and the namespace is deleted on
stop(), on leaving a `with` block, at interpreter exit and on SIGTERM/SIGINT.
Children also get SIGKILL from the kernel if the harness itself dies. That
signal follows the thread that started a child, so call start(), run() and
popen() from a thread that lives as long as what they start (the main thread).

As a library:
    with Receiver() as rx:
        rx.run(["build/zelcast-play", "127.0.0.1", "song.wav"])
        pcm = rx.output_path

Several receivers in one namespace (the sync measurements):
    with Receiver(stamp_reader=READER) as a, \
         Receiver(share_netns=a, port=5001, udp_port_base=6101, stamp_reader=READER) as b:
        ...  # a sender in a's namespace reaches both on 127.0.0.1
    a.stamps_path, b.stamps_path: when each block of output arrived.

As a command (root only):
    receiver.py check                 start, OPTIONS, stop, check nothing is left
    receiver.py run -- CMD...     
                                      run CMD in a receiver's namespace, then
                                      print the receiver's output file path
Exit status 77 means the machine cannot run the harness (ctest skips).
"""

import atexit
import ctypes
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
RTSP_PORT = 5000
UDP_PORT_BASE = 6001
UDP_PORT_RANGE = 10
AUDIO_TYPE = 96  # RTP payload type of audio packets (and their resends)
SYNC_TYPE = 0x54  # RTP payload type of the sender's syncs

_CLONE_NEWNET = 0x40000000
_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)
_live = set()
_counter = 0
_lock = threading.Lock()


class Unavailable(Exception):
    """The machine cannot run the harness (not root, a tool missing)."""


def unavailable_reason():
    """Returns why receivers cannot be started here, or None when they can."""
    if os.geteuid() != 0:
        return "needs root to create network namespaces"
    for tool in ("ip", "unshare", "mount", "dbus-daemon", "avahi-daemon", "shairport-sync", "strings"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed (scripts/install-deps.sh)"
    return None


def _die_with_parent():
    # Runs in the child before exec: the kernel kills it if the harness dies,
    # so a harness killed by a time-out leaves no receiver behind.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _remove_stale():
    # Namespaces and work directories of harnesses that were killed outright
    # (their children died with them, these stay): names carry the owner's PID.
    try:
        names = os.listdir("/run/netns")
    except FileNotFoundError:
        names = []
    for name in names:
        m = re.fullmatch(r"zelrx-(\d+)-\d+", name)
        if m and not _pid_alive(int(m.group(1))):
            subprocess.run(["ip", "netns", "delete", name], stderr=subprocess.DEVNULL, check=False)
    tmp = tempfile.gettempdir()
    for name in os.listdir(tmp):
        m = re.fullmatch(r"zelrx-(\d+)-[a-z0-9_]+", name)
        if m and not _pid_alive(int(m.group(1))):
            shutil.rmtree(os.path.join(tmp, name), ignore_errors=True)


def _stop_all_live():
    for rx in list(_live):
        rx.stop()


def _on_signal(signum, _frame):
    _stop_all_live()
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)


def _install_handlers():
    atexit.register(_stop_all_live)
    if threading.current_thread() is threading.main_thread():
        for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            if signal.getsignal(s) in (signal.SIG_DFL, signal.default_int_handler):
                signal.signal(s, _on_signal)


_handlers_installed = False

_DBUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="root"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""

_AVAHI_CONF = """[server]
host-name={host}
use-ipv4=yes
use-ipv6=no
allow-interfaces={interfaces}
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
"""

_RECEIVER_CONF = """general = {{
  name = "{name}";
  port = {port};
  mdns_backend = "avahi";
  output_backend = "stdout";
  ignore_volume_control = "yes";
  audio_backend_buffer_desired_length_in_seconds = {buffer};
  udp_port_base = {udp_base};
  udp_port_range = {udp_range};
  dbus_service_bus = "system";
  mpris_service_bus = "system";{general_extra}
}};
metadata = {{
  pipe_name = "{work}/metadata";
  cover_art_cache_directory = "";{metadata_extra}
}};
sessioncontrol = {{{session_extra}
}};
diagnostics = {{
  log_verbosity = {verbosity};
}};
"""


class Receiver:
    """One shairport-sync in a network namespace of its own."""

    def __init__(self, name="zelcast-test", port=RTSP_PORT, buffer_seconds=0.2, keep_workdir=False,
                 start_timeout=15.0, log_verbosity=1, password=None, metadata=False, udp_port_base=UDP_PORT_BASE,
                 share_netns=None, stamp_reader=None, pipe_size=4096, read_block=4096, settings=None,
                 mdns_interfaces=("lo",), session_settings=None):
        """log_verbosity 2 makes the receiver log every RTSP request it gets.

        password: the receiver asks senders for it. metadata: the receiver
        asks for track metadata and cover art and writes them to its pipe,
        which the harness reads (metadata_items, wait_metadata).

        For several receivers side by side: udp_port_base is where the
        receiver's UDP ports start (UDP_PORT_RANGE of them). share_netns, a
        started Receiver, puts this one in that one's namespace with that
        one's D-Bus and avahi (give it another port, udp_port_base and
        name); it starts only shairport-sync and leaves the namespace to its
        owner. stamp_reader, the path of zelcast-sync-reader: the output
        goes through a pipe of pipe_size bytes into the reader, which reads
        read_block bytes at a time, writes output_path and stamps every read
        with CLOCK_MONOTONIC into stamps_path. settings: more entries of the
        configuration's general section, {name: value}; numbers are written
        bare, text quoted (e.g. audio_backend_latency_offset_in_seconds).
        mdns_interfaces: the interfaces avahi announces the receiver on (an
        interface the test adds to the namespace later, a veth say).
        session_settings: entries of the sessioncontrol section, as for
        settings (e.g. allow_session_interruption)."""
        self.udp_port_base = udp_port_base
        self.share_netns = share_netns
        self.stamp_reader = stamp_reader
        self.pipe_size = pipe_size
        self.read_block = read_block
        self.settings = dict(settings or {})
        self.mdns_interfaces = tuple(mdns_interfaces)
        self.session_settings = dict(session_settings or {})
        self.password = password
        self.metadata = metadata
        self._meta_items = []
        self._meta_cond = threading.Condition()
        self._meta_stop = None
        self._meta_thread = None
        self.log_verbosity = log_verbosity
        self.name = name
        self.port = port
        self.buffer_seconds = buffer_seconds
        self.keep_workdir = keep_workdir
        self.start_timeout = start_timeout
        self.netns = None
        self.workdir = None
        self._procs = []  # (label, Popen), in start order
        self._started_pids = []
        self._files = []
        self._nft_table = None

    # --- paths --------------------------------------------------------------

    @property
    def output_path(self):
        """The receiver's raw output: s16le, 2 channels, 44,100 Hz."""
        return os.path.join(self.workdir, "output.pcm")

    @property
    def stamps_path(self):
        """With stamp_reader: one "END_OFFSET MONOTONIC_NS" line per read of
        the output, after a header line with both clocks read once."""
        return os.path.join(self.workdir, "stamps.txt")

    @property
    def log_path(self):
        return os.path.join(self.workdir, "receiver.log")

    @property
    def bus_address(self):
        """The private D-Bus of this receiver (for busctl --address=...)."""
        if self.share_netns is not None:
            return self.share_netns.bus_address
        return "unix:path=" + os.path.join(self.workdir, "bus")

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def output(self):
        with open(self.output_path, "rb") as f:
            return f.read()

    # --- start and stop -----------------------------------------------------

    def start(self):
        global _counter, _handlers_installed
        reason = unavailable_reason()
        if reason:
            raise Unavailable(reason)
        with _lock:
            if not _handlers_installed:
                _install_handlers()
                _handlers_installed = True
            _counter += 1
            self.netns = f"zelrx-{os.getpid()}-{_counter}"
            if self.share_netns is not None:
                self.netns = self.share_netns.netns
        _live.add(self)
        try:
            self._start()
        except BaseException:
            self.stop()
            raise
        return self

    def _start(self):
        _remove_stale()
        self.workdir = tempfile.mkdtemp(prefix=f"zelrx-{os.getpid()}-")
        os.chmod(self.workdir, 0o700)
        if self.share_netns is not None:
            self._start_receiver_only()
            return
        self._sh(["ip", "netns", "add", self.netns])
        self._sh(["ip", "-n", self.netns, "link", "set", "lo", "up", "multicast", "on"])
        w = self.workdir
        self._write("dbus.conf", _DBUS_CONF.format(socket=os.path.join(w, "bus")))
        self._write("avahi.conf", _AVAHI_CONF.format(host=self.netns, interfaces=",".join(self.mdns_interfaces)))
        self._write_receiver_conf()
        if self.metadata:
            self._start_metadata_reader()
        os.mkdir(os.path.join(w, "avahi-run"), 0o755)

        self._spawn("dbus-daemon", ["dbus-daemon", "--config-file=" + os.path.join(w, "dbus.conf"), "--nofork"],
                    "dbus.log")
        self._wait(lambda: os.path.exists(os.path.join(w, "bus")), "the private D-Bus socket")

        # avahi refuses to start where another one's pid file is, so its
        # runtime directory is a private bind mount that vanishes with it.
        run_dir = "/run/avahi-daemon"
        os.makedirs(run_dir, exist_ok=True)
        avahi = (f"mount --bind {w}/avahi-run {run_dir} && exec avahi-daemon --no-drop-root --no-chroot "
                 f"-f {w}/avahi.conf")
        self._spawn("avahi-daemon", ["unshare", "--mount", "--propagation", "private", "sh", "-c", avahi],
                    "avahi.log")
        self._wait(lambda: "Server startup complete" in self._read("avahi.log"), "avahi-daemon")

        self._spawn_receiver()

    def _write_receiver_conf(self):
        w = self.workdir
        def entries(settings):
            return "".join(_conf_number(k, v) if isinstance(v, (int, float)) else _conf_extra(k, v)
                           for k, v in settings.items())
        extra = _conf_extra("password", self.password) + entries(self.settings)
        self._write("receiver.conf", _RECEIVER_CONF.format(
            name=self.name, port=self.port, buffer=self.buffer_seconds, udp_base=self.udp_port_base,
            udp_range=UDP_PORT_RANGE, work=w, verbosity=self.log_verbosity, general_extra=extra,
            session_extra=entries(self.session_settings),
            metadata_extra=(_conf_extra("enabled", "yes") + _conf_extra("include_cover_art", "yes")
                            if self.metadata else "")))

    def _start_receiver_only(self):
        # Another receiver's namespace, D-Bus and avahi: only shairport-sync.
        if self.share_netns.netns is None or not os.path.exists(f"/run/netns/{self.netns}"):
            raise RuntimeError("share_netns names a receiver that is not started")
        self._write_receiver_conf()
        if self.metadata:
            self._start_metadata_reader()
        self._spawn_receiver()

    def _spawn_receiver(self):
        argv = ["shairport-sync", "-c", os.path.join(self.workdir, "receiver.conf"), "-u"]
        if self.stamp_reader:
            self._spawn_stamped(argv)
        else:
            self._spawn("shairport-sync", argv, "receiver.log", stdout_name="output.pcm")
        self._wait(self._answers_options, "the receiver's RTSP port")

    def _spawn_stamped(self, argv):
        # The reader is started first, so stop() ends it after the receiver:
        # it then reads the pipe to its end by itself.
        r, w = os.pipe()
        try:
            log = open(os.path.join(self.workdir, "sync-reader.log"), "wb")
            self._files.append(log)
            reader = subprocess.Popen([self.stamp_reader, "--pipe-size", str(self.pipe_size), "--block",
                                       str(self.read_block), self.output_path, self.stamps_path],
                                      stdin=r, stdout=log, stderr=log, preexec_fn=_die_with_parent,
                                      start_new_session=True)
            self._procs.append(("sync-reader", reader))
            self._started_pids.append(reader.pid)
            os.close(r)
            r = None
            rlog = open(os.path.join(self.workdir, "receiver.log"), "wb")
            self._files.append(rlog)
            p = subprocess.Popen(self.command(argv), stdin=subprocess.DEVNULL, stdout=w, stderr=rlog,
                                 env=self.env(), preexec_fn=_die_with_parent, start_new_session=True)
            self._procs.append(("shairport-sync", p))
            self._started_pids.append(p.pid)
        finally:
            if r is not None:
                os.close(r)
            os.close(w)

    def stop(self):
        """Stops what start() started, by PID, newest first; deletes the namespace."""
        self._stop_metadata_reader()
        for label, p in reversed(self._procs):
            if label == "sync-reader" and p.poll() is None:
                try:  # its writer is gone: it ends at the end of the pipe
                    p.wait(timeout=2)
                except subprocess.TimeoutExpired:
                    pass
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self._procs = []
        for f in self._files:
            f.close()
        self._files = []
        if self.share_netns is None and self.netns and os.path.exists(f"/run/netns/{self.netns}"):
            subprocess.run(["ip", "netns", "delete", self.netns], check=False)
        _live.discard(self)
        if self.workdir and not self.keep_workdir:
            shutil.rmtree(self.workdir, ignore_errors=True)

    def leftovers(self):
        """What of this receiver is still there after stop(): for tests."""
        left = []
        if self.share_netns is None and self.netns and os.path.exists(f"/run/netns/{self.netns}"):
            left.append(f"namespace {self.netns}")
        with open("/proc/self/mountinfo") as f:
            for line in f:
                if (self.netns and self.netns in line) or (self.workdir and self.workdir in line):
                    left.append("mount " + line.split()[4])
        for pid in self.pids:
            if _pid_alive(pid):
                left.append(f"process {pid}")
        return left

    @property
    def pids(self):
        """PIDs of every process start() started (kept after stop())."""
        return list(self._started_pids)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False

    # --- inside the namespace ----------------------------------------------

    def env(self):
        e = dict(os.environ)
        e["DBUS_SYSTEM_BUS_ADDRESS"] = self.bus_address
        return e

    def command(self, argv):
        """argv prefixed so that it runs inside the receiver's namespace."""
        return ["ip", "netns", "exec", self.netns] + list(argv)

    def run(self, argv, timeout=None, **kw):
        """Runs argv inside the namespace to its end (subprocess.run)."""
        kw.setdefault("env", self.env())
        return subprocess.run(self.command(argv), timeout=timeout, preexec_fn=_die_with_parent, **kw)

    def popen(self, argv, **kw):
        """Starts argv inside the namespace; the caller waits for it."""
        kw.setdefault("env", self.env())
        return subprocess.Popen(self.command(argv), preexec_fn=_die_with_parent, **kw)

    def connect(self, port=None, timeout=2.0):
        """A TCP socket connected to 127.0.0.1:port inside the namespace."""
        return self.in_netns(lambda: socket.create_connection(("127.0.0.1", port or self.port), timeout))

    def in_netns(self, fn):
        """Calls fn() on a thread that has joined the namespace, returns its result.

        Sockets made there stay in the namespace when used from other threads."""
        box = {}

        def body():
            try:
                fd = os.open(f"/run/netns/{self.netns}", os.O_RDONLY)
                try:
                    if _libc.setns(fd, _CLONE_NEWNET) != 0:
                        raise OSError(ctypes.get_errno(), "setns")
                finally:
                    os.close(fd)
                box["value"] = fn()
            except BaseException as e:  # handed to the caller's thread
                box["error"] = e

        t = threading.Thread(target=body)
        t.start()
        t.join()
        if "error" in box:
            raise box["error"]
        return box["value"]

    def rtsp_options(self, timeout=2.0):
        """Sends OPTIONS to the receiver; returns the reply's head as text."""
        with self.connect(timeout=timeout) as s:
            s.settimeout(timeout)
            s.sendall(b"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: zelcast-harness\r\n\r\n")
            reply = b""
            while b"\r\n\r\n" not in reply:
                chunk = s.recv(4096)
                if not chunk:
                    break
                reply += chunk
        return reply.decode("latin-1")

    def busctl(self, *args):
        """Runs busctl on the receiver's private bus; returns its output."""
        # "--" ends busctl's options, so that negative numbers pass as values.
        r = subprocess.run(["busctl", "--address=" + self.bus_address, "--"] + list(args), capture_output=True,
                           text=True, timeout=10)
        if r.returncode != 0:
            raise RuntimeError(f"busctl {' '.join(args)} failed: {r.stderr.strip()}")
        return r.stdout

    def remote_control(self, method, *args):
        """Has the receiver send a remote command to the sender through its D-Bus interface.

        method is one of the RemoteControl methods (Next, Previous, Pause,
        PlayPause, Play, Stop, VolumeUp, VolumeDown, SetAirplayVolume d VALUE).
        They reach the sender only once the receiver has found its
        remote-control service over mDNS (the Available property)."""
        return self.busctl("call", "org.gnome.ShairportSync", "/org/gnome/ShairportSync",
                           "org.gnome.ShairportSync.RemoteControl", method, *args)

    def publish_remote(self, dacp_id, port):
        """Announces the sender's remote-control service in the namespace
        (_dacp._tcp, named iTunes_Ctrl_<DACP id>) with avahi-publish, which
        runs until stop(). The receiver looks for it by the DACP-ID of the
        session it is playing."""
        self._spawn("avahi-publish", ["avahi-publish", "-s", f"iTunes_Ctrl_{dacp_id}", "_dacp._tcp", str(port)],
                    "avahi-publish.log")

    def wait_remote_control(self, timeout=10.0):
        """Waits until the receiver has found the sender's remote-control
        service (its Available property; about 2 s after publish_remote)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            out = self.busctl("get-property", "org.gnome.ShairportSync", "/org/gnome/ShairportSync",
                              "org.gnome.ShairportSync.RemoteControl", "Available")
            if out.strip() == "b true":
                return True
            time.sleep(0.1)
        return False

    def publish_service(self, name, service_type="_raop._tcp", port=7000, txt=()):
        """Announces a service through the namespace's avahi with avahi-publish
        (running until withdraw() or stop()); returns its Popen."""
        self._spawn("avahi-publish", ["avahi-publish", "-s", name, service_type, str(port), *txt],
                    "avahi-publish.log")
        return self._procs[-1][1]

    def withdraw(self, proc, timeout=5):
        """Ends one avahi-publish by its PID: avahi says goodbye for it."""
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    def mdns_socket(self):
        """A UDP socket in the namespace bound to port 5353 (shared with avahi)
        that sends to 224.0.0.251 over the namespace's loopback: for a test's
        own responder. The caller closes it."""
        def make():
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
            s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
            s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
            s.bind(("0.0.0.0", 5353))
            return s
        return self.in_netns(make)

    # --- packet loss --------------------------------------------------------

    def drop_audio(self, percent=3, first_packets=None):
        """Drops percent % of the first sends of audio packets that reach the
        receiver, and lets every resend of them through.

        A resent packet arrives at the same port, byte for byte as first sent
        (RTP payload type 96), so the rule remembers the sequence number of
        each packet it drops and accepts the next packet that carries it. With
        first_packets, only that many audio packets are candidates, so the
        end of a stream arrives whole. The rule sits in the input hook: a drop
        in the output hook would fail the sender's sendto with EPERM."""
        table = "zelharness"
        limit = ""
        if first_packets is not None:
            limit = f"numgen inc mod 1000000000 >= {int(first_packets)} accept\n"
        script = f"""table inet {table} {{
  set dropped {{
    typeof @th,80,16
    size 65536
    flags dynamic
  }}
  chain input {{
    type filter hook input priority 0; policy accept;
    ip daddr 127.0.0.1 udp dport {UDP_PORT_BASE}-{UDP_PORT_BASE + UDP_PORT_RANGE - 1} @th,73,7 96 jump audio
  }}
  chain audio {{
    @th,80,16 @dropped delete @dropped {{ @th,80,16 }} accept
    {limit}    numgen random mod 100 < {int(percent)} add @dropped {{ @th,80,16 }} counter drop
  }}
}}
"""
        self._write("loss.nft", script)
        self._sh(self.command(["nft", "-f", os.path.join(self.workdir, "loss.nft")]))
        self._nft_table = table

    def dropped(self):
        """How many audio packets the loss rule has dropped so far."""
        if not self._nft_table:
            return 0
        out = subprocess.run(self.command(["nft", "list", "chain", "inet", self._nft_table, "audio"]),
                             capture_output=True, text=True, check=True).stdout
        m = re.search(r"counter packets (\d+)", out)
        return int(m.group(1)) if m else 0

    def drop_packets(self, payload_type, places):
        """Drops the packets of RTP payload type `payload_type` that come to
        the receiver's UDP ports at the given places in their order of
        arrival (0 the first), and lets all others through: AUDIO_TYPE for
        the audio packets (a resend of a dropped one counts as a later
        place), SYNC_TYPE for the syncs on the control port. One rule per
        payload type; dropped_packets(payload_type) counts what it dropped."""
        table = f"zeldrop{int(payload_type)}"
        listed = ", ".join(str(int(k)) for k in sorted(set(places)))
        first, last = self.udp_port_base, self.udp_port_base + UDP_PORT_RANGE - 1
        # numgen counts the packets that reach it: only those of the type.
        rule = (f"ip daddr 127.0.0.1 udp dport {first}-{last} @th,73,7 {int(payload_type)} "
                f"numgen inc mod 1000000000 {{ {listed} }} counter drop")
        script = f"""table inet {table} {{
  chain input {{
    type filter hook input priority 0; policy accept;
    {rule}
  }}
}}
"""
        name = f"{table}.nft"
        self._write(name, script)
        self._sh(self.command(["nft", "-f", os.path.join(self.workdir, name)]))

    def dropped_packets(self, payload_type):
        """How many packets the drop_packets rule of `payload_type` dropped."""
        out = subprocess.run(self.command(["nft", "list", "chain", "inet", f"zeldrop{int(payload_type)}", "input"]),
                             capture_output=True, text=True, check=True).stdout
        m = re.search(r"counter packets (\d+)", out)
        return int(m.group(1)) if m else 0

    def stop_loss(self):
        if self._nft_table:
            self._sh(self.command(["nft", "delete", "table", "inet", self._nft_table]))
            self._nft_table = None

    # --- a receiver that goes away ---------------------------------------

    def receiver_process(self):
        """The shairport-sync Popen (the latest one after a restart)."""
        for label, p in reversed(self._procs):
            if label == "shairport-sync":
                return p
        return None

    def signal_receiver(self, sig):
        """Sends `sig` (SIGSTOP, SIGCONT, ...) to the receiver by its PID."""
        p = self.receiver_process()
        if p and p.poll() is None:
            os.kill(p.pid, sig)

    def kill_receiver(self):
        """Kills the receiver at once (SIGKILL) and reaps it; the namespace
        and its other daemons stay."""
        p = self.receiver_process()
        if p and p.poll() is None:
            p.kill()
            p.wait()
        # A daemon that ended on purpose is no failure for later waits.
        self._procs = [(label, q) for label, q in self._procs if q is not p]

    def restart_receiver(self, output_name="output-2.pcm"):
        """Starts the receiver again on the same ports, its output going to
        `output_name` in the work directory (returned as a path)."""
        self.kill_receiver()
        self._spawn("shairport-sync", ["shairport-sync", "-c", os.path.join(self.workdir, "receiver.conf"), "-u"],
                    "receiver-2.log", stdout_name=output_name)
        self._wait(self._answers_options, "the restarted receiver's RTSP port")
        return os.path.join(self.workdir, output_name)

    def drop_all(self):
        """Drops every packet to and from the receiver's RTSP port and UDP
        ports, both directions, in the input hook (the sender's sends still
        succeed): the receiver falls silent without closing anything."""
        table = "zelsilent"
        script = f"""table inet {table} {{
  chain input {{
    type filter hook input priority 0; policy accept;
    tcp dport {self.port} drop
    tcp sport {self.port} drop
    udp dport {UDP_PORT_BASE}-{UDP_PORT_BASE + UDP_PORT_RANGE - 1} drop
    udp sport {UDP_PORT_BASE}-{UDP_PORT_BASE + UDP_PORT_RANGE - 1} drop
  }}
}}
"""
        self._write("silent.nft", script)
        self._sh(self.command(["nft", "-f", os.path.join(self.workdir, "silent.nft")]))

    # --- the receiver's key -------------------------------------------------

    def key_file(self):
        """Writes the receiver's RSA private key (PEM) to a 0600 file in the
        work directory and returns its path; the file goes with stop()."""
        path = os.path.join(self.workdir, "receiver-key.pem")
        if not os.path.exists(path):
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            with os.fdopen(fd, "w") as f:
                f.write(receiver_key_pem())
        return path

    # --- helpers ------------------------------------------------------------

    def _sh(self, argv):
        r = subprocess.run(argv, capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError(f"{' '.join(argv)} failed: {r.stderr.strip()}")

    def _write(self, name, text):
        with open(os.path.join(self.workdir, name), "w") as f:
            f.write(text)

    def _read(self, name):
        try:
            with open(os.path.join(self.workdir, name), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def _spawn(self, label, argv, log_name, stdout_name=None):
        log = open(os.path.join(self.workdir, log_name), "wb")
        self._files.append(log)
        out = log
        if stdout_name:
            out = open(os.path.join(self.workdir, stdout_name), "wb")
            self._files.append(out)
        # ip netns exec, unshare and sh all exec the next program, so the PID
        # of the Popen is the daemon's own.
        p = subprocess.Popen(self.command(argv), stdin=subprocess.DEVNULL, stdout=out, stderr=log,
                             env=self.env(), preexec_fn=_die_with_parent, start_new_session=True)
        self._procs.append((label, p))
        self._started_pids.append(p.pid)

    def _wait(self, ready, what):
        deadline = time.monotonic() + self.start_timeout
        while time.monotonic() < deadline:
            for label, p in self._procs:
                if p.poll() is not None:
                    raise RuntimeError(f"{label} exited with {p.returncode} while waiting for {what}; "
                                       f"see {self.workdir}")
            try:
                if ready():
                    return
            except OSError:
                pass
            time.sleep(0.05)
        raise RuntimeError(f"timed out waiting for {what}")

    def _answers_options(self):
        # A receiver with a password may ask for it even here.
        head = self.rtsp_options(timeout=0.5)
        return head.startswith("RTSP/1.0 200") or (self.password is not None and head.startswith("RTSP/1.0 401"))

    # --- metadata -----------------------------------------------------------

    @property
    def metadata_path(self):
        return os.path.join(self.workdir, "metadata")

    def metadata_items(self):
        """The items the receiver wrote to its metadata pipe so far, in order:
        (type, code, data) with type and code as four-character text."""
        with self._meta_cond:
            return list(self._meta_items)

    def wait_metadata(self, predicate, timeout=10.0):
        """Waits until predicate(items) is true; returns the items then, or
        None after the time-out."""
        deadline = time.monotonic() + timeout
        with self._meta_cond:
            while True:
                if predicate(self._meta_items):
                    return list(self._meta_items)
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._meta_cond.wait(left)

    def _start_metadata_reader(self):
        os.mkfifo(self.metadata_path, 0o600)
        # Opened without blocking, and kept open, so the receiver never
        # waits for a reader and never sees the pipe closed.
        fd = os.open(self.metadata_path, os.O_RDONLY | os.O_NONBLOCK)
        self._meta_stop = os.pipe()
        self._meta_thread = threading.Thread(target=self._read_metadata, args=(fd,), daemon=True)
        self._meta_thread.start()

    def _stop_metadata_reader(self):
        if self._meta_thread is None:
            return
        os.write(self._meta_stop[1], b"x")
        self._meta_thread.join()
        for fd in self._meta_stop:
            os.close(fd)
        self._meta_thread = None

    def _read_metadata(self, fd):
        import select
        buf = b""
        try:
            while True:
                ready, _, _ = select.select([fd, self._meta_stop[0]], [], [], 0.5)
                if self._meta_stop[0] in ready:
                    return
                if fd not in ready:
                    continue
                chunk = os.read(fd, 65536)
                if not chunk:
                    time.sleep(0.02)  # no writer at the moment
                    continue
                buf += chunk
                items, buf = parse_metadata(buf)
                if items:
                    with self._meta_cond:
                        self._meta_items.extend(items)
                        self._meta_cond.notify_all()
        finally:
            os.close(fd)


def _conf_number(name, value):
    """One more numeric setting for a section of the receiver's configuration."""
    return f"\n  {name} = {value};"


def _conf_extra(name, value):
    """One more setting for a section of the receiver's configuration."""
    if value is None:
        return ""
    escaped = str(value).replace("\\", "\\\\").replace('"', '\\"')
    return f'\n  {name} = "{escaped}";'


_META_ITEM = re.compile(rb"<item><type>([0-9a-f]{8})</type><code>([0-9a-f]{8})</code><length>(\d+)</length>"
                        rb"(?:\s*<data encoding=\"base64\">\s*([A-Za-z0-9+/=\s]*?)</data>)?\s*</item>")


def parse_metadata(buf):
    """Splits the receiver's metadata pipe text into items; returns
    ([(type, code, data)], the unparsed rest)."""
    import base64
    items = []
    pos = 0
    while True:
        start = buf.find(b"<item>", pos)
        if start < 0:
            return items, b""
        end = buf.find(b"</item>", start)
        if end < 0:
            return items, buf[start:]
        m = _META_ITEM.match(buf, start, end + len(b"</item>"))
        if m:
            data = base64.b64decode(b"".join(m.group(4).split())) if m.group(4) else b""
            items.append((bytes.fromhex(m.group(1).decode()).decode("latin-1"),
                          bytes.fromhex(m.group(2).decode()).decode("latin-1"), data))
        pos = end + len(b"</item>")


_key_cache = None


def receiver_key_pem():
    """The receiver's RSA private key as PEM text, read from its installed
    binary at run time. Never printed, logged or committed."""
    global _key_cache
    if _key_cache is None:
        binary = shutil.which("shairport-sync")
        if binary is None:
            raise Unavailable("shairport-sync is not installed")
        out = subprocess.run(["strings", "-n", "4", binary], capture_output=True, text=True, check=True).stdout
        lines, inside = [], False
        for line in out.splitlines():
            line = line.strip()
            if line == "-----BEGIN RSA PRIVATE KEY-----":
                lines, inside = [line], True
            elif inside:
                lines.append(line)
                if line == "-----END RSA PRIVATE KEY-----":
                    break
        if not lines or lines[-1] != "-----END RSA PRIVATE KEY-----":
            raise RuntimeError("no RSA private key found in " + binary)
        _key_cache = "\n".join(lines) + "\n"
    return _key_cache


def side_by_side(job, items, width):
    """job(*item) for every item, `width` at a time, each on a thread that
    lives until the queue is done (a receiver's processes die with the thread
    that started them). Returns the results in order; an exception is
    returned in its item's place."""
    results = [None] * len(items)
    queue = list(enumerate(items))
    lock = threading.Lock()

    def worker():
        while True:
            with lock:
                if not queue:
                    return
                k, item = queue.pop(0)
            try:
                results[k] = job(*item)
            except BaseException as e:  # reported on the test's thread
                results[k] = e

    threads = [threading.Thread(target=worker) for _ in range(min(width, len(items)))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def run_in_receiver(argv, timeout=300, linger=1.0, keep_workdir=True, **receiver_args):
    """Starts a receiver, runs argv in its namespace to its end, waits
    `linger` seconds for the receiver to play out, stops the receiver.

    Returns (completed process, output file path, log path). The work
    directory is kept (keep_workdir) so the files outlive the receiver; the
    caller removes it (os.path.dirname of the output path)."""
    rx = Receiver(keep_workdir=keep_workdir, **receiver_args)
    with rx:
        done = rx.run(argv, timeout=timeout)
        time.sleep(linger)
    return done, rx.output_path, rx.log_path


def _check():
    rx = Receiver()
    with rx:
        reply = rx.rtsp_options()
        print(reply.splitlines()[0])
        pids = rx.pids
    left = rx.leftovers()
    if left:
        print("left behind: " + ", ".join(left))
        return 1
    print(f"stopped {len(pids)} processes, namespace {rx.netns} deleted, nothing left")
    return 0 if reply.startswith("RTSP/1.0 200") else 1


def main(argv):
    if len(argv) < 2 or argv[1] not in ("check", "run"):
        print(__doc__.split("As a command")[1], file=sys.stderr)
        return 2
    reason = unavailable_reason()
    if reason:
        print(f"receiver harness unavailable: {reason}", file=sys.stderr)
        return SKIP
    if argv[1] == "check":
        return _check()
    args = argv[2:]
    if "--" in args:
        args = args[args.index("--") + 1:]
    if not args:
        print("receiver.py run -- CMD...", file=sys.stderr)
        return 2
    done, out, _ = run_in_receiver(args)
    print(out)
    return done.returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv))
