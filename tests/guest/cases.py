#!/usr/bin/env python3
"""The agent on real serial drivers: the 8250 UART (/dev/ttyS1) and the ftdi_sio USB adapter
(/dev/ttyUSB0) in a qemu guest, against lrzsz and far ends driven from this side.

One guest is booted for the whole run; the cases take turns on its two lines. Exit status 0 when
every case passed, 1 when one failed, 77 when qemu cannot run here at all.

    python3 tests/guest/cases.py --agent build/test/zoveveru [--work DIR] [--only NAME...]
"""

import argparse
import base64
import hashlib
import os
import pty
import random
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import guest  # noqa: E402

TERMINATOR = b"\n\r\0"
SUB = 0x1A
LONG_WAIT = 3.0  # seconds, at 9600 bit/s and above

# ~100 KiB with every byte value, not a whole number of blocks, so the padding shows too.
random.seed(16)
DATA = bytes(range(256)) * 400 + bytes(random.randrange(256) for _ in range(100))
# Three 1 KiB blocks for the paced line: about 13 s at 2400 bit/s.
PACED = bytes(random.randrange(256) for _ in range(3072))
GUEST_FILES = {"data/up.bin": DATA, "data/paced.bin": PACED}

LINES = ("uart", "usb")


def status(text):
    return text.encode() + TERMINATOR


def padded(data, block=128):
    return data + bytes([SUB]) * (-len(data) % block)


class Failed(Exception):
    pass


class Case:
    """Collects a case's findings; `expect` records a failure and goes on, `require` stops."""

    def __init__(self, name):
        self.name = name
        self.failures = []
        self.notes = []

    def expect(self, condition, message):
        """`message`: text, or a function giving it (when it costs a look into the guest)."""
        if not condition:
            self.failures.append(message() if callable(message) else message)
        return condition

    def require(self, condition, message):
        if not condition:
            raise Failed(message)

    def note(self, message):
        self.notes.append(message)


class Agent:
    """An agent in the guest, its input a fifo and its outputs files there."""

    def __init__(self, g, name, line, words, banner_wait=30):
        self.g = g
        self.name = name
        device = "/dev/ttyS1" if line == "uart" else g.ok("usbtty").strip()
        # Without its device the agent would fall back on COM1's default, the guest's console.
        if not device:
            raise Failed("the guest has no USB serial device")
        port = "COM2" if line == "uart" else "COM1"
        env = f"ZOVEVERU_COM1={device}" if line == "usb" else ""
        # The agent works in /data, where the upload files are and the downloads go.
        g.agents.append(name)
        self.rc, _ = g.sh(f"cd /data && start {name} env {env} zoveveru {port} {words}; "
                          f"waitfor {name} 'READY' {banner_wait}")
        self.pid = int(g.ok(f"pid {name}").strip())
        self.mark = 0

    def banner_seen(self):
        return self.rc == 0

    def output(self):
        return self.g.sh(f"cat /tmp/{self.name}.out")[1]

    def errors(self):
        return self.g.sh(f"cat /tmp/{self.name}.err")[1]

    def since_mark(self):
        return self.output()[self.mark:]

    def request(self, text):
        self.mark = len(self.output())
        data = base64.b64encode(text.encode() + b"\x04").decode()
        self.g.ok(f"echo {data} | base64 -d > /tmp/{self.name}.in")

    def wait(self, text, seconds):
        return self.g.sh(f"waitfor {self.name} '{text}' {int(seconds)}",
                         timeout=seconds + 60)[0] == 0

    def usage(self):
        """(CPU seconds, context switches) so far."""
        ticks, switches = self.g.ok(f"usage {self.pid}").split()
        return int(ticks) / 100.0, int(switches)

    def alive(self):
        return self.g.sh(f"alive {self.pid}")[0] == 0

    def stop(self):
        stopped = self.g.sh(f"stop {self.name}")[0] == 0
        if stopped and self.name in self.g.agents:
            self.g.agents.remove(self.name)
        return stopped


def measure(usage, seconds):
    """CPU share and wake-ups a second of a process over `seconds`."""
    cpu0, switches0 = usage()
    t0 = time.monotonic()
    time.sleep(seconds)
    cpu1, switches1 = usage()
    span = time.monotonic() - t0
    return (cpu1 - cpu0) / span, (switches1 - switches0) / span


def host_usage(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])
    switches = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if "ctxt_switches" in line:
                switches += int(line.split()[1])
    return ticks / os.sysconf("SC_CLK_TCK"), switches


def peer(g, line, argv, cwd):
    """An lrzsz program with the far end of `line` as its standard input and output."""
    s = g.connect(line)
    p = subprocess.Popen(argv, stdin=s, stdout=s, stderr=subprocess.PIPE, cwd=cwd)
    s.close()
    return p


def end(p, seconds=10):
    try:
        p.wait(seconds)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    return p.returncode


def read_for(s, wanted, seconds):
    """Reads `s` until `wanted` shows up or `seconds` pass; returns what came."""
    got = b""
    deadline = time.monotonic() + seconds
    while wanted not in got and time.monotonic() < deadline:
        r, _, _ = select.select([s], [], [], 0.2)
        if r:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
    return got


class Relay(threading.Thread):
    """Joins a line's far end to a peer program: the line's bytes reach the peer at `rate`
    bytes a second (the peer's bytes go back at once), and after `cut` bytes from the peer the
    line goes silent. Records what the line sent."""

    def __init__(self, far, rate=None, cut=None, hold_after=None):
        super().__init__(daemon=True)
        self.far = far
        self.near, self.program_end = socket.socketpair()
        self.rate = rate
        self.cut = cut
        self.from_line = bytearray()
        self.to_line = 0
        self.silent_at = None
        self.paused = False  # neither side moves while set
        self.hold_after = hold_after  # pause once this many bytes have moved either way
        self.done = False

    def run(self):
        start = time.monotonic()
        while not self.done:
            moved = len(self.from_line) + self.to_line
            if self.hold_after is not None and moved >= self.hold_after:
                self.paused = True
            if self.paused:
                time.sleep(0.02)
                continue
            allowed = 1 << 20
            if self.rate is not None:
                allowed = int((time.monotonic() - start) * self.rate) - len(self.from_line)
            watch = [self.near] + ([self.far] if allowed > 0 else [])
            r, _, _ = select.select(watch, [], [], 0.02)
            if self.far in r:
                chunk = self.far.recv(min(allowed, 65536))
                if not chunk:
                    break
                self.from_line += chunk
                self.near.sendall(chunk)
            if self.near in r:
                chunk = self.near.recv(65536)
                if not chunk:
                    break
                if self.cut is not None and self.to_line + len(chunk) >= self.cut:
                    chunk = chunk[: max(0, self.cut - self.to_line)]
                    if self.silent_at is None:
                        self.silent_at = time.monotonic()
                self.to_line += len(chunk)
                self.far.sendall(chunk)

    def stop(self):
        self.done = True
        self.join(5)
        for s in (self.far, self.near, self.program_end):
            s.close()


def block_numbers(stream):
    """The numbers of the XMODEM blocks in a sender's byte stream, in order."""
    numbers = []
    i = 0
    while i < len(stream):
        size = {0x01: 128, 0x02: 1024}.get(stream[i])
        if size is None:
            i += 1
            continue
        numbers.append(stream[i + 1])
        i += 3 + size + 2
    return numbers


# ---- The cases ---------------------------------------------------------------------------------

def case_banner_text_echo(g, c, line):
    a = Agent(g, f"echo_{line}", line, "19200 -tandem")
    c.require(a.banner_seen(), "no banner")
    banner = a.output()
    c.expect(banner == b"READY\n\n", f"banner bytes {banner!r}")
    far = g.connect(line)
    try:
        a.request("T hello far end")
        got = read_for(far, b"hello far end", 15)
        c.expect(got == b"hello far end", f"far end got {got!r}")
        sent = b"far side: \x01\x7f\xfe\xff ok\r\n"
        mark = len(a.output())
        far.sendall(sent)
        c.expect(a.wait("far side", 15), "the far end's bytes were not echoed")
        time.sleep(0.5)
        echoed = a.output()[mark:]
        c.expect(echoed == sent, f"echo {echoed!r}")
    finally:
        far.close()
        a.stop()


def transfer_kinds():
    # (request, lrzsz program, named by the program, file on the receiving side, expected bytes)
    return [
        ("UX up.bin", ["rx", "-c", "up.bin"], "up.bin", padded(DATA)),
        ("U1 up.bin", ["rx", "-c", "up.bin"], "up.bin", padded(DATA)),
        ("UY up.bin", ["rb"], "up.bin", DATA),
        ("DX dl-x.bin", ["sx", "-k", "dl-x.bin"], "dl-x.bin", padded(DATA)),
        ("DY", ["sb", "-k", "dl-y.bin"], "dl-y.bin", DATA),
    ]


def case_transfers(g, c, line):
    a = Agent(g, f"xfer_{line}", line, "19200 -tandem")
    c.require(a.banner_seen(), "no banner")
    try:
        for request, program, name, expected in transfer_kinds():
            with tempfile.TemporaryDirectory() as peer_dir:
                t0 = time.monotonic()
                upload = request.startswith("U")
                if upload:
                    a.request(request)
                    c.require(a.wait("XY send: Waiting for remote", 30), f"{request}: no start")
                    p = peer(g, line, program, peer_dir)
                    finished = a.wait("XY send: END", 300)
                else:
                    Path(peer_dir, name).write_bytes(DATA)
                    p = peer(g, line, program, peer_dir)
                    a.request(request)
                    finished = a.wait("XY receive: END", 300)
                rc = end(p, 20 if upload else 5)
                lines = a.since_mark()
                c.expect(finished, f"{request}: no END; {lines[-300:]!r}")
                final = "XY send: END" if upload else "XY receive: END"
                c.expect(lines.endswith(status(final)), f"{request}: last bytes {lines[-40:]!r}")
                for bad in (b"XYERROR", b"Attempt", b"Bad packet"):
                    c.expect(bad not in lines, f"{request}: {bad.decode()} in {lines[-300:]!r}")
                if upload:
                    c.expect(rc == 0, f"{request}: {program[0]} ended {rc}")
                    path = Path(peer_dir, name)
                    got = path.read_bytes() if path.exists() else b""
                    c.expect(got == expected, f"{request}: {len(got)} bytes at the far end, "
                                              f"expected {len(expected)}")
                else:
                    digest = g.ok(f"md5sum /data/{name}; rm -f /data/{name}").split()[0]
                    c.expect(digest == hashlib.md5(expected).hexdigest(),
                             f"{request}: the file in the guest differs")
                c.note(f"{request}: {time.monotonic() - t0:.1f} s")
    finally:
        a.stop()


def case_exclusive(g, c, line):
    dev = "/dev/ttyS1" if line == "uart" else g.ok("usbtty").strip()
    first = Agent(g, f"first_{line}", line, "19200")
    c.require(first.banner_seen(), "no banner")
    second = Agent(g, f"second_{line}", line, "19200", banner_wait=2)
    c.expect(not second.banner_seen(), "a second agent opened the port")
    c.expect(g.sh(f"waiterr second_{line} 'ZOVEVERU ERROR: failed to open serial port' 10")[0]
             == 0, lambda: f"second agent said {second.errors()!r}")
    said = second.errors()
    c.expect(said == b"ZOVEVERU ERROR: failed to open serial port\r\n",
             f"second agent's standard error {said!r}")
    c.expect(second.alive(), "the refused agent did not hold")
    second.stop()
    # An ordinary user who may use the device (as a member of dialout would).
    as_user = f"chmod 666 {dev}; su -s /bin/sh user -c 'timeout 5 sh -c \"exec 3<>{dev}\"'"
    rc, out = g.sh(as_user)
    c.expect(rc != 0, "a non-root open succeeded while the agent held the port")
    c.note(f"non-root open while held: {out.decode(errors='replace').strip()}")
    c.expect(first.stop(), "the first agent did not end")
    rc, out = g.sh(as_user)
    c.expect(rc == 0, f"the port is not free for a user after the agent: {out!r}")
    third = Agent(g, f"third_{line}", line, "19200")
    c.expect(third.banner_seen(), lambda: f"the port is not free for an agent after the "
                                          f"first: {third.errors()!r}")
    third.stop()


UART_BASE = 0x2F8


def uart_registers(g):
    """(line control register, divisor latch) of the guest's second 16550."""
    lcr = UART_BASE + 3
    out = g.ok(f"l=$(inb {lcr}); outb {lcr} $((l | 128)); lo=$(inb {UART_BASE}); "
               f"hi=$(inb {UART_BASE + 1}); outb {lcr} $l; echo $l $lo $hi")
    l, lo, hi = (int(v) for v in out.split())
    return l, lo | hi << 8


def stty_words(g, dev):
    return g.ok(f"stty -a -F {dev}").split()


def line_shows(c, g, line, dev, when, speed, seven_even):
    words = stty_words(g, dev)
    c.expect(f"{speed}" in " ".join(words), f"{when}: stty shows no speed {speed}: {words[:4]}")
    wanted = ["cs7", "parenb", "-parodd"] if seven_even else ["cs8", "-parenb"]
    for w in wanted:
        c.expect(w in words, f"{when}: stty lacks {w}")
    if line == "uart":
        lcr, divisor = uart_registers(g)
        # Word length, stop bits and parity enable; the even-parity select counts only with
        # parity on (the 8250 driver leaves it set on a line without parity).
        shown = lcr & (0x1F if lcr & 0x08 else 0x0F)
        c.expect(shown == (0x1A if seven_even else 0x03), f"{when}: LCR {lcr:#04x}")
        c.expect(divisor == 115200 // speed, f"{when}: divisor {divisor}")


def case_settings(g, c, line):
    dev = "/dev/ttyS1" if line == "uart" else g.ok("usbtty").strip()
    a = Agent(g, f"set_{line}", line, "9600 evenpar databits 7")
    c.require(a.banner_seen(), "no banner")
    far = g.connect(line)
    try:
        line_shows(c, g, line, dev, "after start", 9600, True)
        a.request("DX never.bin")
        c.require(a.wait("XY receive: Waiting for remote", 30), "no start of the download")
        line_shows(c, g, line, dev, "during a download", 9600, False)
        far.sendall(b"\x18\x18")
        c.expect(a.wait("XY receive: END", 30), "the canceled download did not end")
        lines = a.since_mark()
        c.expect(status("XY receive: Transfer canceled by remote") in lines, f"lines {lines!r}")
        line_shows(c, g, line, dev, "after the download", 9600, True)
    finally:
        far.close()
        a.stop()


def case_paced_upload(g, c, line):
    rate = 240  # bytes a second: 2400 bit/s at ten bits a byte
    a = Agent(g, "paced", line, "2400 evenpar databits 7 -tandem")
    c.require(a.banner_seen(), "no banner")
    relay = Relay(g.connect(line), rate=rate)
    relay.start()
    with tempfile.TemporaryDirectory() as peer_dir:
        try:
            a.request("U1 paced.bin")
            c.require(a.wait("XY send: Waiting for remote", 30), "no start")
            t0 = time.monotonic()
            rx = subprocess.Popen(["rx", "-c", "paced.bin"], stdin=relay.program_end,
                                  stdout=relay.program_end, stderr=subprocess.PIPE, cwd=peer_dir)
            c.expect(a.wait("XY send: Packet 2", 60), "no second packet")
            line_shows(c, g, line, "/dev/ttyS1", "during the upload", 2400, False)
            finished = a.wait("XY send: END", 120)
            took = time.monotonic() - t0
            c.expect(finished, lambda: f"no END; {a.since_mark()!r}")
            c.expect(end(rx, 20) == 0, f"rx: {rx.stderr.read()!r}")
            lines = a.since_mark()
            c.expect(b"Attempt" not in lines and b"XYERROR" not in lines, f"lines {lines!r}")
            numbers = block_numbers(bytes(relay.from_line))
            c.expect(numbers == [1, 2, 3], f"blocks on the line {numbers}")
            got = Path(peer_dir, "paced.bin")
            c.expect(got.exists() and got.read_bytes() == PACED, "rx's file differs")
            c.expect(took >= 3 * 1029 / rate * 0.9, f"the line was not paced: {took:.1f} s")
            c.note(f"paced upload: {took:.1f} s, blocks {numbers}")
            line_shows(c, g, line, "/dev/ttyS1", "after the upload", 2400, True)
        finally:
            relay.stop()
            a.stop()


def case_silent_far_end(g, c, line):
    a = Agent(g, "silent", line, "19200 -tandem")
    c.require(a.banner_seen(), "no banner")
    relay = Relay(g.connect(line), cut=20000)
    relay.start()
    with tempfile.TemporaryDirectory() as peer_dir:
        try:
            Path(peer_dir, "dl-s.bin").write_bytes(DATA)
            sb = subprocess.Popen(["sb", "-k", "dl-s.bin"], stdin=relay.program_end,
                                  stdout=relay.program_end, stderr=subprocess.DEVNULL,
                                  cwd=peer_dir)
            a.request("DY")
            finished = a.wait("XY receive: END", 120)
            seen = time.monotonic()
            sb.kill()
            sb.wait()
            lines = a.since_mark()
            c.expect(finished, f"no END; {lines[-300:]!r}")
            c.require(relay.silent_at is not None, "the far end never went silent")
            waited = seen - relay.silent_at
            c.expect(b"XYERROR: " in lines and b"complete" not in lines, f"lines {lines[-300:]!r}")
            # At least one long wait, and not much more than the two a block can take.
            c.expect(LONG_WAIT * 0.8 <= waited <= 3 * LONG_WAIT + 5, f"END after {waited:.1f} s")
            c.note(f"silent far end: END {waited:.1f} s after the line fell silent; "
                   f"{lines.split(TERMINATOR)[-3].decode(errors='replace')!r}")
        finally:
            relay.stop()
            g.sh("rm -f /data/dl-s.bin")
            a.stop()


class HostAgent:
    """The same binary on a pseudo-terminal of this machine, for comparison."""

    def __init__(self, agent):
        self.master, slave = pty.openpty()
        env = dict(os.environ, ZOVEVERU_COM1=os.ttyname(slave))
        self.dir = tempfile.TemporaryDirectory()
        self.p = subprocess.Popen([agent, "COM1", "19200", "-tandem"], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, env=env, cwd=self.dir.name)
        os.close(slave)
        self.p.stdout.read(len(b"READY\n\n"))

    def usage(self):
        # Keep the line's far side drained so nothing backs up.
        while select.select([self.master], [], [], 0)[0]:
            os.read(self.master, 4096)
        return host_usage(self.p.pid)

    def close(self):
        self.p.kill()
        self.p.wait()
        os.close(self.master)
        self.dir.cleanup()


SAMPLE = 6.0  # seconds a measurement takes


def case_cpu_and_wakeups(g, c, ctx):
    host = HostAgent(ctx["agent"])
    try:
        host_idle = measure(host.usage, SAMPLE)
        host.p.stdin.write(b"DX never.bin\x04")
        host.p.stdin.flush()
        time.sleep(0.5)
        host_wait = measure(host.usage, SAMPLE)
    finally:
        host.close()
    # How much slower the guest's CPU is than this machine's: the same shell loop in both.
    loop = "i=0; while [ $i -lt 100000 ]; do i=$((i+1)); done"
    t0 = time.monotonic()
    subprocess.run(["busybox", "sh", "-c", loop], check=True)
    host_loop = time.monotonic() - t0
    t0 = time.monotonic()
    g.ok(loop)
    slowdown = max(1.0, (time.monotonic() - t0) / host_loop)
    ctx["slowdown"] = slowdown
    results = {}
    for line in LINES:
        a = Agent(g, f"idle_{line}", line, "19200 -tandem")
        c.require(a.banner_seen(), "no banner")
        time.sleep(1)
        results[line, "idle"] = ctx["live idle", line] = measure(a.usage, SAMPLE)
        if line == "uart":
            a.request("DX never.bin")
            c.require(a.wait("XY receive: Waiting for remote", 30), "no download start")
            results[line, "long wait"] = measure(a.usage, SAMPLE)
        a.stop()
    c.note(f"host pty: idle {host_idle[0]:.3f} CPU, {host_idle[1]:.1f} wake-ups/s; long wait "
           f"{host_wait[0]:.3f} CPU, {host_wait[1]:.1f} wake-ups/s; guest slower x{slowdown:.1f}")
    for (line, state), (cpu, wakes) in results.items():
        ref_cpu, ref_wakes = host_idle if state == "idle" else host_wait
        c.note(f"guest {line} {state}: {cpu:.3f} CPU, {wakes:.1f} wake-ups/s")
        c.expect(wakes <= 2 * ref_wakes + 5,
                 f"{line} {state}: {wakes:.1f} wake-ups/s against {ref_wakes:.1f} on a pty")
        c.expect(cpu <= 3 * slowdown * ref_cpu + 0.02,
                 f"{line} {state}: CPU {cpu:.3f} against {ref_cpu:.4f} on a pty "
                 f"(guest x{slowdown:.1f} slower)")


def live_idle(g, ctx, line):
    """CPU share and wake-ups a second of an idle agent on a live `line`, measured once."""
    if ("live idle", line) not in ctx:
        a = Agent(g, f"idle_{line}", line, "19200 -tandem")
        time.sleep(1)
        ctx["live idle", line] = measure(a.usage, SAMPLE)
        a.stop()
    return ctx["live idle", line]


def unplug_during(g, c, ctx, activity):
    """Unplugs the adapter while the agent is idle, uploading or downloading: failure lines and
    END for a transfer, the agent alive and not spinning afterwards, and the adapter usable again
    once plugged back."""
    name = f"unplug_{activity}"
    live_cpu, live_wakes = live_idle(g, ctx, "usb")
    device = g.ok("usbtty").strip()
    a = Agent(g, name, "usb", "19200 -tandem")
    c.require(a.banner_seen(), "no banner")
    # A fifth of the file moved, the far end holds still (see below).
    relay = Relay(g.connect("usb"), hold_after=len(DATA) // 5)
    relay.start()
    peer_dir = tempfile.TemporaryDirectory()
    p = None
    try:
        if activity == "upload":
            a.request("UY up.bin")
            c.require(a.wait("XY send: Waiting for remote", 30), "no start")
            p = subprocess.Popen(["rb"], stdin=relay.program_end, stdout=relay.program_end,
                                 stderr=subprocess.DEVNULL, cwd=peer_dir.name)
            c.require(a.wait("XY send: Packet 10", 120), "no tenth packet")
        elif activity == "download":
            Path(peer_dir.name, "dl-u.bin").write_bytes(DATA)
            p = subprocess.Popen(["sb", "-k", "dl-u.bin"], stdin=relay.program_end,
                                 stdout=relay.program_end, stderr=subprocess.DEVNULL,
                                 cwd=peer_dir.name)
            a.request("DY")
            c.require(a.wait("XY receive: Packet 10", 120), "no tenth packet")
        # qemu 7.2 can crash when its adapter goes while bytes from the far end are on their way
        # in, so the far end holds still for the unplug: the agent is mid-transfer all the same,
        # waiting for the next block or its answer.
        relay.paused = True
        time.sleep(0.5)
        before = a.since_mark()
        c.require(b"END" not in before, f"over before the unplug: {before[-100:]!r}")
        g.unplug_usb()
        try:
            if p is not None:
                final = "XY send: END" if activity == "upload" else "XY receive: END"
                ended = a.wait(final, 60)
                lines = a.since_mark()
                c.expect(ended, lambda: f"no END after the unplug; lines {lines[-200:]!r}, "
                                        f"standard error {a.errors()!r}")
                c.expect(b"XYERROR: " in lines or b"Transfer failed" in lines,
                         f"no failure line: {lines[-200:]!r}")
            c.expect(a.alive(), "the agent did not live on")
            time.sleep(1)
            cpu, wakes = measure(a.usage, SAMPLE)
            c.note(f"after the unplug: {cpu:.3f} CPU, {wakes:.1f} wake-ups/s (live idle "
                   f"{live_cpu:.3f}, {live_wakes:.1f}); standard error {a.errors()!r}")
            c.expect(wakes <= 2 * live_wakes + 5,
                     f"the hung-up agent spins: {wakes:.1f} wake-ups/s against {live_wakes:.1f}")
            c.expect(cpu <= 3 * live_cpu + 0.02,
                     f"the hung-up agent burns CPU: {cpu:.3f} against {live_cpu:.3f}")
        finally:
            g.plug_usb()
            c.expect(g.sh("n=0; while [ -z \"$(usbtty)\" ] && [ $n -lt 300 ]; do "
                          "sleep 0.1; n=$((n+1)); done; usbtty | grep -q .")[0] == 0,
                     "the adapter did not come back")
            # The agent, still alive, has given the dead device back, so the adapter keeps
            # its name and a host set up for it finds it.
            back = g.ok("usbtty").strip()
            c.expect(back == device, f"the adapter came back as {back}, not {device}")
    finally:
        if p is not None:
            p.kill()
            p.wait()
        relay.stop()
        peer_dir.cleanup()
        a.stop()
    again = Agent(g, name + "_again", "usb", "19200 -tandem")
    c.expect(again.banner_seen(), lambda: f"no agent on the re-plugged adapter: {again.errors()!r}")
    far = g.connect("usb")
    try:
        again.request("T back")
        c.expect(read_for(far, b"back", 15) == b"back", "no text through the re-plugged adapter")
    finally:
        far.close()
        again.stop()


CASES = [
    ("banner_text_echo", lambda g, c, ctx, line: case_banner_text_echo(g, c, line), LINES),
    ("transfers", lambda g, c, ctx, line: case_transfers(g, c, line), LINES),
    ("exclusive_use", lambda g, c, ctx, line: case_exclusive(g, c, line), LINES),
    ("settings_7e1", lambda g, c, ctx, line: case_settings(g, c, line), LINES),
    # qemu's UART holds its transmitter back while the far end does not read, and the driver's
    # queue fills as on a real line; its FTDI adapter has no such transmitter, so the paced line
    # is the UART's alone.
    ("paced_upload_2400", lambda g, c, ctx, line: case_paced_upload(g, c, line), ("uart",)),
    ("silent_far_end", lambda g, c, ctx, line: case_silent_far_end(g, c, line), ("uart",)),
    ("cpu_and_wakeups", lambda g, c, ctx, line: case_cpu_and_wakeups(g, c, ctx), ("both",)),
    ("unplug_idle", lambda g, c, ctx, line: unplug_during(g, c, ctx, "idle"), ("usb",)),
    ("unplug_mid_upload", lambda g, c, ctx, line: unplug_during(g, c, ctx, "upload"), ("usb",)),
    ("unplug_mid_download", lambda g, c, ctx, line: unplug_during(g, c, ctx, "download"),
     ("usb",)),
]


def run_case(g, ctx, run, label, line):
    """Runs one case, then ends whatever agent it left behind, so that a failure stays its own
    and does not hold a line the next cases need. A guest that stopped answering its console
    (seen once under software emulation on a loaded two-core machine) is waited for, and the
    case runs once more; a case whose own checks failed never does."""
    for attempt in (1, 2):
        c = Case(label)
        t0 = time.monotonic()
        stall = None
        try:
            run(g, c, ctx, line)
        except Failed as e:
            c.failures.append(str(e))
        except guest.GuestStalled as e:
            stall = e
            c.failures.append(f"{type(e).__name__}: {e}\n{traceback.format_exc()}")
        except (guest.GuestError, OSError, ValueError) as e:
            c.failures.append(f"{type(e).__name__}: {e}\n{traceback.format_exc()}")
        if stall is not None:
            t1 = time.monotonic()
            back = g.answers(240)
            print(f"     {label}: {stall}; the guest "
                  + (f"answered again {time.monotonic() - t1:.0f} s later" if back
                     else "did not answer again"), flush=True)
            if not back:
                return c
        try:
            g.stop_agents()
        except guest.GuestError as e:
            c.failures.append(f"the case's agents did not end: {e}")
        if stall is None or attempt == 2:
            return c
        print(f"     {label}: run again after {time.monotonic() - t0:.0f} s", flush=True)
    return c


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--agent", required=True)
    parser.add_argument("--work", default=None, help="where the guest's files and logs go")
    parser.add_argument("--only", nargs="*", default=None, help="names of cases to run")
    args = parser.parse_args()
    args.agent = os.path.abspath(args.agent)

    if guest.qemu_binary() is None or subprocess.run(
            [guest.qemu_binary(), "-version"], capture_output=True).returncode != 0:
        print("SKIP: qemu-system-x86_64 cannot run here; the real-driver suite needs it")
        return 77
    work = Path(args.work or tempfile.mkdtemp(prefix="zv-guest-"))
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)

    def log(text):
        print(f"[guest] {text}", flush=True)

    g = guest.Guest(args.agent, work, GUEST_FILES, log)
    ctx = {"agent": args.agent}
    failed = []
    t_start = time.monotonic()
    try:
        g.boot()
        log(f"accelerator: {g.accel}")
        for name, run, lines in CASES:
            if args.only is not None and name not in args.only:
                continue
            for line in lines:
                label = name if line == "both" else f"{name}[{line}]"
                t0 = time.monotonic()
                c = run_case(g, ctx, run, label, line)
                verdict = "FAIL" if c.failures else "ok"
                print(f"{verdict:4} {label} ({time.monotonic() - t0:.1f} s)", flush=True)
                for n in c.notes:
                    print(f"       {n}")
                for f in c.failures:
                    print(f"       FAILED: {f}")
                if c.failures:
                    failed.append(label)
        if failed:
            rc, dmesg = g.sh("dmesg")
            (work / "dmesg.txt").write_bytes(dmesg)
            # CI keeps only what is printed.
            print("the guest's last kernel messages:")
            for text in dmesg.decode(errors="replace").splitlines()[-25:]:
                print(f"  {text}")
    except guest.GuestError as e:
        print(f"FAIL the guest: {e}")
        failed.append("guest")
    finally:
        g.shutdown()
    print(f"{len(failed)} failed; {time.monotonic() - t_start:.0f} s in all")
    if failed:
        print(f"failed: {' '.join(failed)}; the guest's logs are kept in {work} "
              "(console.log, qemu.log, dmesg.txt)")
        return 1
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
