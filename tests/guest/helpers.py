"""What the guest's cases use: the test data put into the guest, the table row of a case and
the record of what one run of it finds, the agent running in the guest, a line's far end joined
to lrzsz, and measurements of CPU and wake-ups.
"""

import base64
import os
import pty
import random
import select
import socket
import subprocess
import tempfile
import threading
import time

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
    """One row of the table of cases: the case, a function `run(g, line, c)` that drives the
    guest `g` on `line` and records what it finds in its Check `c`, and the lines it runs on,
    each in a run of its own ("uart", "usb"), or none for a case that takes both lines at once.
    Its name, what `--only` takes, is the function's."""

    def __init__(self, run, lines=()):
        self.run = run
        self.name = run.__name__
        self.lines = lines

    def labels(self):
        """(label, line) of each run: the name, and the line where there is one."""
        if not self.lines:
            return [(self.name, None)]
        return [(f"{self.name}[{line}]", line) for line in self.lines]


class Check:
    """What one run of a case finds; `expect` records a failure and goes on, `require` stops."""

    def __init__(self, label):
        self.label = label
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

    def __init__(self, g, name, line, words, banner_wait=30, rate=None):
        self.g = g
        self.name = name
        device = "/dev/ttyS1" if line == "uart" else g.ok("usbtty").strip()
        # Without its device the agent would fall back on COM1's default, the guest's console.
        if not device:
            raise Failed("the guest has no USB serial device")
        port = "COM2" if line == "uart" else "COM1"
        env = f"ZOVEVERU_COM1={device}" if line == "usb" else ""
        if rate is not None:  # the line's own rate, past the words' 19200
            env += f" ZOVEVERU_{port}_RATE={rate}"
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


SAMPLE = 6.0  # seconds a measurement takes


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
