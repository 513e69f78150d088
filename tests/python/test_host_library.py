"""The Python host library against lrzsz and small scripted peers over the null modem.

    PYTHONPATH=python ZV_AGENT=build/zoveveru ZV_NULLMODEM=build/testkit/zv-nullmodem \
        python3 -m unittest ...

ZV_TEST_HOOKS=1 says the agent scales its waits by ZOVEVERU_TIME_SCALE.
"""
import contextlib
import copy
import json
import os
import pty
import random
import re
import select
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest
from unittest import mock

import zoveveru as zh
import zoveveru.agent
import zoveveru.ports
import zoveveru.progress
from zoveveru import wire
from zoveveru.figures import figures
from zoveveru.host import UsageError, parse
from zoveveru.words import outcome

AGENT = os.environ.get("ZV_AGENT", "")
NULLMODEM = os.environ.get("ZV_NULLMODEM", "")
HOOKS = os.environ.get("ZV_TEST_HOOKS") == "1"
PATIENCE = 60  # seconds; generous for a loaded machine


def wait_for(condition, seconds=PATIENCE):
    """Whether `condition` holds within `seconds`, looked at every 10 ms."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def fake_agent(path, program):
    """The Python `program` as an executable at `path`, to stand in for the agent; its path."""
    with open(path, "w") as f:
        f.write(f"#!{sys.executable}\n{program}")
    os.chmod(path, 0o755)
    return path


class Cue:
    """A FIFO in `directory` for a far end to wait on, and the test's one byte through it: given
    once, the first time the agent waits for its receiver (on_event) or when the test says."""

    def __init__(self, directory):
        self.fifo = os.path.join(directory, "go")
        os.mkfifo(self.fifo)
        self.given = False

    def give(self):
        if not self.given:
            self.given = True
            with open(self.fifo, "wb") as f:
                f.write(b"!")

    def on_event(self, event):
        if event.kind == "status" and event.text == "XY send: Waiting for remote":
            self.give()


class Line:
    """zv-nullmodem with `peer` on its far end, run in `far`; `port` is the agent's end."""

    def __init__(self, far, *peer, rate=None):
        paced = [] if rate is None else ["--rate", str(rate)]
        self.proc = subprocess.Popen([NULLMODEM, *paced, "--", *peer], cwd=far,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        first = self.proc.stdout.readline().decode()
        if not first.startswith("A "):
            raise RuntimeError("zv-nullmodem did not start: " + self.proc.stderr.read().decode())
        self.port = first[2:].strip()

    def wait(self, seconds):
        try:
            return self.proc.wait(seconds)
        except subprocess.TimeoutExpired:
            return None

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.communicate()
        self.proc.stdout.close()
        self.proc.stderr.close()


# Far ends that do one thing a real peer does only now and then, every time, run on the line as
# `python3 -c PEER MODE [CUE]`. A receiver asks with C again after 0.3 s without a block, so one
# that asked before the agent was waiting for it is answered all the same (until the agent has
# the port, its pty echoes the C back). A C asked again while the agent's block is on its way is
# taken for the block's answer; a receiver given CUE, a FIFO, asks for the file once a byte comes
# through it (once the agent waits), and only once.
PEER = r"""
import binascii, os, select, sys, time

def read(n):
    got = b""
    while len(got) < n:
        if not select.select([0], [], [], 30)[0]:
            sys.exit(3)
        chunk = os.read(0, n - len(got))
        if not chunk:
            sys.exit(4)
        got += chunk
    return got

def ask(again=0.3):
    while True:
        os.write(1, b"C")
        while select.select([0], [], [], again)[0]:
            head = read(1)
            if head in b"\x01\x02":
                return head

def ask_first():
    if len(sys.argv) < 3:
        return ask()
    with open(sys.argv[2], "rb") as cue:
        cue.read(1)
    return ask(again=30)

def block(head=None):
    head = head or read(1)
    return None if head == b"\x04" else read(2 + (1024 if head == b"\x02" else 128) + 2)

def frame(n, data):
    data = data.ljust(128, b"\0")
    return bytes([1, n, 255 - n]) + data + binascii.crc_hqx(data, 0).to_bytes(2, "big")

mode = sys.argv[1]
if mode == "silent-receiver":  # takes block 0, then answers nothing
    block(ask()); os.write(1, b"\x06C"); block()
elif mode == "no-batch-end":  # takes the file whole, and then not the end of the batch
    block(ask_first()); os.write(1, b"\x06C")
    while block() is not None:
        os.write(1, b"\x06")
    os.write(1, b"\x06"); block(ask())
elif mode == "silent-sender":  # block 0 of part.bin and two blocks, then nothing
    while read(1) != b"C":
        pass
    os.write(1, frame(0, b"part.bin\0" + b"1000"))
    read(2)  # ACK, and the C for the data
    for n in (1, 2):
        os.write(1, frame(n, bytes(range(128))))
        read(1)
time.sleep(60)
"""


# A sender run behind a gate, as `python3 -c GATE ACKS CUE SENDER...`: the gate passes the line
# both ways until the agent's ACKS-th acknowledgement, which it keeps from the sender; then it
# creates the file CUE, and the sender sends nothing more.
GATE = r"""
import os, select, subprocess, sys, time
acks_to_hold, cue = int(sys.argv[1]), sys.argv[2]
sender = subprocess.Popen(sys.argv[3:], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL)

def hold():
    open(cue, "w").close()
    time.sleep(120)

acks = 0
if acks_to_hold == 0:
    hold()
while True:
    ready = select.select([0, sender.stdout], [], [])[0]
    if 0 in ready:
        byte = os.read(0, 1)
        if not byte:
            sys.exit(0)
        if byte == b"\x06":
            acks += 1
            if acks == acks_to_hold:
                hold()
        sender.stdin.write(byte)
        sender.stdin.flush()
    if sender.stdout in ready:
        data = os.read(sender.stdout.fileno(), 65536)
        if not data:
            sys.exit(0)
        os.write(1, data)
"""


@unittest.skipUnless(AGENT and NULLMODEM, "ZV_AGENT and ZV_NULLMODEM name the binaries")
class HostLibraryTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.host = os.path.join(self.dir.name, "host")
        self.far = os.path.join(self.dir.name, "far")
        os.mkdir(self.host)
        os.mkdir(self.far)
        self.events = []

    def tearDown(self):
        self.dir.cleanup()

    def line(self, *peer, rate=None):
        line = Line(self.far, *peer, rate=rate)
        self.addCleanup(line.close)
        return line

    def receiver_on_cue(self, then):
        """A far end that runs the shell text `then` once the agent waits for its receiver, and
        the on_event that gives it the cue."""
        cue = Cue(self.dir.name)
        line = self.line("sh", "-c", f"head -c 1 {cue.fifo} >/dev/null; {then}")
        return line, cue.on_event

    def agent(self, line, scale=None, **kw):
        env = dict(os.environ, ZOVEVERU_COM1=line.port)
        if scale:
            env["ZOVEVERU_TIME_SCALE"] = scale
        agent = zh.Agent("COM1", "19200", "-tandem", agent=AGENT, cwd=self.host, env=env,
                         timeout=PATIENCE, **kw)
        self.addCleanup(agent.close)
        return agent

    def far_file(self, name, size):
        # The bytes careless links trip over first: NUL, XON, XOFF, CAN, SUB, CR, LF.
        data = (b"\0\x11\x13\x18\x1a\r\n" + os.urandom(size))[:size]
        with open(os.path.join(self.far, name), "wb") as f:
            f.write(data)
        return data

    def test_a_batch_of_three_from_sb(self):
        sent = {"a.bin": self.far_file("a.bin", 5000), "empty": self.far_file("empty", 0),
                "café.txt": self.far_file("café.txt", 1025)}
        line = self.line("sb", "-k", "a.bin", "empty", "café.txt")
        agent = self.agent(line, on_event=self.events.append)
        result = agent.download("Y")
        self.assertEqual(result.outcome, "complete", result.lines)
        self.assertIsNone(result.reason)
        self.assertEqual(result.files, [os.path.join(self.host, n) for n in sent])
        for name, data in sent.items():
            with open(os.path.join(self.host, name), "rb") as f:
                self.assertEqual(f.read(), data, name)
        self.assertEqual(result.lines.count("XY receive: END"), 4)  # one D per file, one more
        self.assertEqual(result.lines[-2:], ["XY receive: Batch transfer complete",
                                             "XY receive: END"])
        # sb was told the batch ended, so it ends at once instead of waiting for a next request.
        self.assertEqual(line.wait(10), 0)
        progress = [e.progress for e in self.events if e.kind == "status"]
        self.assertTrue(all(p is not None for p in progress))

    def test_one_file_from_sb_then_silence(self):
        data = self.far_file("one.bin", 3000)
        line = self.line("sb", "-k", "one.bin")
        agent = self.agent(line)
        result = agent.download("Y")
        self.assertEqual((result.outcome, result.files),
                         ("complete", [os.path.join(self.host, "one.bin")]))
        with open(result.files[0], "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertEqual(line.wait(10), 0)
        # Nothing of sb's comes after (no retries, no "Timeout on pathname" bytes) before the
        # line goes with it.
        self.assertEqual(agent.expect([zh.EOF, zh.TIMEOUT], timeout=2.0), 0)
        self.assertEqual(agent.before, b"")

    def test_download_figures_from_sb_in_either_block_layout(self):
        # 200000 bytes: 195 whole KiB and 320 bytes, announced as 198 blocks; sb -k sends 195 of
        # 1024 bytes and 3 of 128, sb 1563 of 128.
        size, whole, announced = 200_000, 195, 198
        for flags, block, count in (["-k"], 1024, 198), ([], 128, 1563):
            with self.subTest(sb=flags):
                figures = []  # the figures as each status line left them

                def seen(e):
                    if e.kind == "status":
                        figures.append((e.text, copy.copy(e.progress)))

                data = self.far_file("f.bin", size)
                line = self.line("sb", *flags, "f.bin", rate=1_000_000)  # about 100 KB/s
                result = self.agent(line, on_event=seen).download("Y")
                self.assertEqual(result.outcome, "complete", result.lines)
                with open(result.files[0], "rb") as f:
                    self.assertEqual(f.read(), data)
                sizes = []
                for text, p in figures:
                    if not text.startswith("XY receive: Packet "):
                        continue
                    b = p.blocks_done
                    truth = min(size, 1024 * min(b, whole) + 128 * max(0, b - whole)
                                if block == 1024 else 128 * b)
                    sizes.append(p.block_size)
                    self.assertLessEqual(p.fraction or 0, 1.0)
                    if p.total_blocks is not None:
                        self.assertLessEqual(b, p.total_blocks)
                    if p.block_size is None:
                        self.assertEqual((p.fraction, p.accuracy), (None, "at least"))
                        self.assertLessEqual(128 * b, p.bytes_done)
                    else:
                        self.assertEqual((p.block_size, p.accuracy), (block, "about"))
                        # To a block, but for 1024-byte blocks among the announced last eight.
                        low = truth - (7 * 1024 if block == 1024 and b > announced - 8 else block)
                        self.assertTrue(low <= p.bytes_done < truth + block,
                                        (b, p.bytes_done, truth))
                # Told before the end: 128 once more blocks came than announced, 1024 once the
                # file on disk outgrew what 128-byte blocks make.
                self.assertIn(block, sizes[:count])
                last = next(p for text, p in figures if text == "XY receive: Transfer complete")
                self.assertEqual((last.complete, last.fraction, last.bytes_done, last.accuracy,
                                  last.blocks_done, last.total_blocks),
                                 (True, 1.0, size, "exact", count, count))

    def test_an_unanswered_end_of_batch_is_a_warning(self):
        with open(os.path.join(self.host, "up.bin"), "wb") as f:
            f.write(os.urandom(3000))
        cue = Cue(self.dir.name)
        line = self.line(sys.executable, "-c", PEER, "no-batch-end", cue.fifo)
        result = self.agent(line, scale="0.05" if HOOKS else None,
                            on_event=cue.on_event).upload("up.bin", "Y")
        self.assertEqual((result.outcome, result.files, result.reason, result.warning),
                         ("complete", ["up.bin"], None, "XYERROR: Unexpected character"))
        self.assertNotIn("XY send: Transfer failed", result.lines)

    def test_closed_mid_download_every_acknowledged_byte_is_on_disk(self):
        # close() ends the agent with SIGTERM; the file then holds exactly what the agent had
        # acknowledged when the sender stopped, whatever the protocol and block size.
        senders = [("X", 128, ["sx"]), ("X", 1024, ["sx", "-k"]), ("Y", 128, ["sb"]),
                   ("Y", 1024, ["sb", "-k"])]
        for protocol, block, sender in senders:
            for kib in (0, 1, 31, 32, 33):
                with self.subTest(protocol=protocol, block=block, kib=kib):
                    name = f"{protocol}{block}-{kib}.bin"
                    data = self.far_file(name, (kib + 2) * 1024)
                    cue = os.path.join(self.dir.name, name + ".held")
                    # YMODEM's block 0 is acknowledged too.
                    acks = kib * 1024 // block + (1 if protocol == "Y" else 0)
                    line = Line(self.far, sys.executable, "-c", GATE, str(acks), cue,
                                *sender, name)
                    agent = self.agent(line)
                    downloading = threading.Thread(target=self.download_until_closed,
                                                   args=(agent, protocol, name))
                    downloading.start()
                    self.assertTrue(wait_for(lambda: os.path.exists(cue)), "the gate held")
                    agent.close()
                    downloading.join(PATIENCE)
                    line.close()
                    path = os.path.join(self.host, name)
                    got = b""
                    if os.path.exists(path):
                        with open(path, "rb") as f:
                            got = f.read()
                    self.assertEqual(len(got), kib * 1024)
                    self.assertEqual(got, data[:kib * 1024])

    @staticmethod
    def download_until_closed(agent, protocol, name):
        try:
            agent.download(protocol, name if protocol == "X" else None)
        except zh.AgentError:
            pass

    def test_upload_to_rb_with_echo_before_and_after(self):
        with open(os.path.join(self.host, "up.bin"), "wb") as f:
            f.write(os.urandom(4000))
        line = self.line("sh", "-c", "read x; printf 'hello\\n'; rb; printf 'bye\\n'")
        agent = self.agent(line, on_event=self.events.append)
        agent.send_text("go\n")
        self.wait_echo(agent, b"hello\n")
        result = agent.upload("up.bin", "Y")
        self.assertEqual((result.outcome, result.files), ("complete", ["up.bin"]))
        self.assertEqual(line.wait(PATIENCE), 0)
        with open(os.path.join(self.host, "up.bin"), "rb") as a, \
                open(os.path.join(self.far, "up.bin"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        self.wait_echo(agent, b"hello\nbye\n")
        last = [e.progress for e in self.events if e.kind == "status"][-1]
        self.assertEqual((last.bytes_done, last.total_bytes, last.fraction), (4000, 4000, 1.0))

    def test_upload_to_rb_at_the_line_rate(self):
        data = os.urandom(40000)
        with open(os.path.join(self.host, "up.bin"), "wb") as f:
            f.write(data)
        line, go = self.receiver_on_cue("exec rb")
        # Opened before the agent takes the terminal for itself, to look at it after: the
        # agent's end runs at 115200, not at the 19200 its options ask for.
        fd = os.open(line.port, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.addCleanup(os.close, fd)
        agent = self.agent(line, on_event=go, line_rate=115200)
        self.assertEqual((agent.line_rate, agent.line_rate_chosen), (115200, True))
        self.assertEqual(termios.tcgetattr(fd)[5], termios.B115200)
        result = agent.upload("up.bin", "Y")
        self.assertEqual((result.outcome, result.files), ("complete", ["up.bin"]))
        self.assertEqual(line.wait(PATIENCE), 0)
        with open(os.path.join(self.far, "up.bin"), "rb") as f:
            self.assertEqual(f.read(), data)

    def wait_echo(self, agent, expected):
        deadline = time.monotonic() + PATIENCE
        while len(self.echo()) < len(expected) and time.monotonic() < deadline:
            agent.read_echo(timeout=0.2)
        self.assertEqual(self.echo(), expected)

    def echo(self):
        return b"".join(e.data for e in self.events if e.kind == "echo")

    def test_failed_transfers_say_why(self):
        # A sender that answers each download's C with a byte that starts no block.
        line = self.line(sys.executable, "-c",
                         "import os\nwhile os.read(0, 1):\n    os.write(1, b'Z')")
        agent = self.agent(line)
        os.mkdir(os.path.join(self.host, "a-directory"))
        with open(os.path.join(self.host, "old.bin"), "wb") as f:
            f.write(b"old")
        cases = [
            # Files the agent could not read are refused before it is asked.
            (lambda: agent.upload("missing.bin", "X"),
             "cannot read missing.bin: No such file or directory", None),
            (lambda: agent.upload("a-directory", "Y"), "cannot read a-directory: Is a directory",
             None),
            # The file is created once the sender has answered, and stays as far as it came.
            (lambda: agent.download("X", "got.bin"), "XYERROR: Unexpected character",
             os.path.join(self.host, "got.bin")),
            # A file it would replace stays as it was; what came is beside it.
            (lambda: agent.download("X", "old.bin"), "XYERROR: Unexpected character",
             os.path.join(self.host, ".old.bin.zv-part")),
        ]
        for run, reason, partial in cases:
            with self.subTest(reason=reason):
                result = run()
                self.assertEqual((result.outcome, result.reason, result.files, result.partial),
                                 ("failed", reason, [], partial))
        with open(os.path.join(self.host, "old.bin"), "rb") as f:
            self.assertEqual(f.read(), b"old")

    @unittest.skipUnless(HOOKS, "needs ZOVEVERU_TIME_SCALE (a test-hooks build)")
    def test_download_with_nobody_sending_times_out(self):
        line = self.line("sleep", "60")
        agent = self.agent(line, scale="0.05")
        result = agent.download("Y")
        self.assertEqual((result.outcome, result.reason, result.files),
                         ("failed", "XYERROR: Timeout waiting for remote", []))
        self.assertEqual(result.lines[-1], "XY receive: END")

    @unittest.skipUnless(HOOKS, "needs ZOVEVERU_TIME_SCALE (a test-hooks build)")
    def test_a_port_write_that_fails_mid_transfer_raises_and_ends_the_agent(self):
        with open(os.path.join(self.host, "up.bin"), "wb") as f:
            f.write(b"x" * 300)
        # A receiver that holds the line with XOFF and then asks for the data: the block cannot
        # go out, the write gives up (30 s, scaled to 1.5 s) and the agent holds.
        line, go = self.receiver_on_cue("printf '\\023C'; exec sleep 60")
        agent = zh.Agent("COM1", agent=AGENT, cwd=self.host, on_event=go, timeout=PATIENCE,
                         env=dict(os.environ, ZOVEVERU_COM1=line.port, ZOVEVERU_TIME_SCALE="0.05"))
        self.addCleanup(agent.close)
        with self.assertRaises(zh.AgentError) as caught:
            agent.upload("up.bin", "X")
        self.assertEqual(str(caught.exception), "COM1: failed to write characters to serial port")
        self.assertIsNotNone(agent._proc.poll())  # ended, not left holding

    def test_canceled_by_the_receiver(self):
        with open(os.path.join(self.host, "up.bin"), "wb") as f:
            f.write(b"x" * 300)
        # A receiver that asks for the data once the agent waits for it, then cancels.
        line, go = self.receiver_on_cue(
            "printf C; head -c 1 >/dev/null; printf '\\030\\030'; exec sleep 60")
        result = self.agent(line, on_event=go).upload("up.bin", "X")
        self.assertEqual((result.outcome, result.reason),
                         ("canceled", "XY send: Transfer canceled by remote"))


HOST = [sys.executable, "-m", "zoveveru.host"]


@unittest.skipUnless(AGENT and NULLMODEM, "ZV_AGENT and ZV_NULLMODEM name the binaries")
class CommandLineTest(unittest.TestCase):
    """zoveveru-host: its progress display, exit status and one-line failures."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.far = os.path.join(self.dir.name, "far")
        self.host = os.path.join(self.dir.name, "host")
        os.mkdir(self.far)
        os.mkdir(self.host)

    def run_host(self, *args, env=None, stderr=subprocess.PIPE):
        return subprocess.run([*HOST, *args], cwd=self.host, env=env,
                              stdout=subprocess.PIPE, stderr=stderr, timeout=PATIENCE * 2)

    def test_progress_off_a_terminal_and_on_one(self):
        for name, size in (("big.bin", 300_000), ("small.bin", 20_000), ("tty.bin", 100_000)):
            with open(os.path.join(self.far, name), "wb") as f:
                f.write(os.urandom(size))
        # A line fast enough for a test and slow enough that the figures have something to show
        # before the end: about 100 KB a second.
        line = Line(self.far, "sh", "-c", "sb -k big.bin && exec sx small.bin", rate=1_000_000)
        self.addCleanup(line.close)
        env = dict(os.environ, ZOVEVERU_COM1=line.port)
        started = time.monotonic()
        done = self.run_host("--agent", AGENT, "--download", "Y", "--download", "X:small.bin",
                             "COM1", "19200", env=env)
        took = time.monotonic() - started
        err = done.stderr.decode()
        self.assertEqual(done.returncode, 0, err)
        y, x = err.split("> download small.bin with XMODEM")
        self.assertTrue(y.startswith("> download with YMODEM\n  waiting for the sender to start\n"
                                     "  big.bin\n"), y)
        # YMODEM: a percentage, at most a line a tenth (and one at the end, and one for every 5 s).
        figures = [t for t in y.splitlines() if "% [" in t]
        self.assertTrue(3 <= len(figures) <= 12 + took / 5, y)
        self.assertIn("100% [", figures[-1])
        self.assertTrue(y.endswith("\n  received big.bin (300000 bytes)\n"), y)
        self.assertNotIn("XY receive: ", err)
        # XMODEM knows no total: no percentage before the end, and in a second's transfer no
        # line (at most one every 5 s, with nothing to measure a tenth by).
        self.assertRegex(x, r"\A\n  waiting for the sender to start\n"
                            r"  100% \[#{24}\] block 157 of 157, 19.6 KiB, [0-9.]+ KiB/s\n"
                            r"  received small.bin \(20096 bytes\)\n\Z")  # padded to 128s

        line = Line(self.far, "sb", "-k", "tty.bin", rate=1_000_000)
        self.addCleanup(line.close)
        master, slave = pty.openpty()
        with os.fdopen(master, "rb", buffering=0) as m:
            done = self.run_host("--agent", AGENT, "--download", "Y", "COM1", "19200",
                                 env=dict(os.environ, ZOVEVERU_COM1=line.port), stderr=slave)
            os.close(slave)
            shown = b""
            while True:
                try:
                    chunk = m.read(65536)
                except OSError:  # the slave closed
                    break
                if not chunk:
                    break
                shown += chunk
        self.assertEqual(done.returncode, 0, shown)
        # Redrawn in place, with the time left, and the last figures left standing.
        self.assertIn(b"\r  waiting for the sender to start (0:0", shown)
        self.assertIn(b"\r  ", shown)
        self.assertRegex(shown,
                         rb"% \[[#.]{24}\] block \d+ of \d+, ~[0-9.]+ KiB, .*, \d+:\d\d left")
        self.assertRegex(shown, rb"100% \[#{24}\][^\r]*\r?\n")

    def test_line_rate_said_first_and_an_upload_at_it(self):
        data = os.urandom(20000)
        with open(os.path.join(self.host, "up.bin"), "wb") as f:
            f.write(data)
        line = Line(self.far, "rb", rate=115200)
        self.addCleanup(line.close)
        done = self.run_host("--agent", AGENT, "--line-rate", "115200", "--upload", "Y:up.bin",
                             "COM1", env=dict(os.environ, ZOVEVERU_COM1=line.port))
        err = done.stderr.decode()
        self.assertEqual(done.returncode, 0, err)
        self.assertTrue(err.startswith("zoveveru-host: the line runs at 115200 bit/s "
                                       "(ZOVEVERU_COM1_RATE)\n> upload up.bin with YMODEM\n"), err)
        self.assertEqual(line.wait(PATIENCE), 0)
        with open(os.path.join(self.far, "up.bin"), "rb") as f:
            self.assertEqual(f.read(), data)

    @unittest.skipUnless(HOOKS, "needs ZOVEVERU_TIME_SCALE (a test-hooks build)")
    def test_outcomes_in_plain_words(self):
        with open(os.path.join(self.host, "fw.bin"), "wb") as f:
            f.write(os.urandom(2000))
        Y = ["--upload", "Y:fw.bin"]
        cases = [  # far end, transfers, exit status, the last lines
            ("silent-receiver", Y, 1,
             ["  fw.bin not sent: the receiver stopped answering, or answered with a byte that "
              "means nothing there (XYERROR: Unexpected character)"]),
            ("no-batch-end", Y, 0,
             ["  fw.bin sent; but the receiver did not take the end of the batch (XYERROR: "
              "Unexpected character), so it may still wait for another file"]),
            ("silent-sender", ["--download", "Y"], 1,
             ["  nothing received: the sender went silent (XYERROR: Timeout waiting for remote); "
              "part.bin stays as far as it came: 256 bytes"]),
            # Nobody there: the second upload is not tried, unless --keep-going.
            ("nobody", Y + ["--upload", "X:fw.bin"], 1,
             ["  fw.bin not sent: no receiver asked for the file within about a minute: start "
              "the receiver on the far side once the agent waits for it, and check the line and "
              "its rate (XYERROR: Startup not acknowledged)",
              "zoveveru-host: 1 more transfer not run (--keep-going runs the rest after a "
              "failure)"]),
            ("nobody", Y + ["--keep-going", "--upload", "X:fw.bin"], 1,
             ["> upload fw.bin with XMODEM", "  waiting for the receiver to start",
              "  fw.bin not sent: no receiver asked for the file within about a minute: start "
              "the receiver on the far side once the agent waits for it, and check the line and "
              "its rate (XYERROR: Startup not acknowledged)"]),
        ]
        for peer, transfers, status, last in cases:
            with self.subTest(peer=peer, transfers=transfers):
                # The receiver that must ask only once asks when the host says the agent waits.
                cue = Cue(tempfile.mkdtemp(dir=self.dir.name)) if peer == "no-batch-end" else None
                line = Line(self.far, *([sys.executable, "-c", PEER, peer, *([cue.fifo] if cue
                                                                             else [])]
                                        if peer != "nobody" else ["sleep", "60"]))
                self.addCleanup(line.close)
                env = dict(os.environ, ZOVEVERU_COM1=line.port, ZOVEVERU_TIME_SCALE="0.05")
                host = subprocess.Popen([*HOST, "--agent", AGENT, *transfers, "COM1", "19200"],
                                        cwd=self.host, env=env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
                err = []
                for raw in host.stderr:
                    err.append(raw.decode().rstrip("\n"))
                    if cue and err[-1] == "  waiting for the receiver to start":
                        cue.give()
                host.stderr.close()
                self.assertEqual((host.wait(PATIENCE), err[-len(last):]), (status, last), err)
                self.assertNotIn("Traceback", "\n".join(err))
                line.close()

    def test_ctrl_c_is_one_line_and_the_interrupt_s_status(self):
        controller, device = pty.openpty()
        self.addCleanup(os.close, controller)
        self.addCleanup(os.close, device)
        host = subprocess.Popen([*HOST, "--agent", AGENT, "--download", "Y",
                                 "COM1"], cwd=self.host, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, start_new_session=True,
                                env=dict(os.environ, ZOVEVERU_COM1=os.ttyname(device)))
        os.read(controller, 1)  # the agent's first C: the download is under way
        os.killpg(host.pid, signal.SIGINT)  # as a terminal sends it, to the whole group
        err = host.communicate(timeout=PATIENCE)[1].decode()
        self.assertEqual(host.returncode, -signal.SIGINT, err)
        self.assertTrue(err.endswith("\nzoveveru-host: interrupted\n"), err)
        self.assertNotIn("Traceback", err)

    def test_failures_are_one_line(self):
        cases = [
            (["--agent", "/nonexistent/zoveveru", "COM1"], {}, 2,
             "zoveveru-host: /nonexistent/zoveveru is no executable file"),
            (["COM1"], {"PATH": "/nonexistent"}, 2,
             "zoveveru-host: zoveveru is not on PATH (give --agent PATH)"),
            (["--agent", AGENT, "/nonexistent/tty"], {}, 1,
             "zoveveru-host: /nonexistent/tty: failed to open serial port: /nonexistent/tty does "
             "not exist"),
            (["--agent", AGENT, "COM1"], {"ZOVEVERU_COM1": "/nonexistent/tty"}, 1,
             "zoveveru-host: COM1: failed to open serial port: /nonexistent/tty does not exist"),
            (["--agent", AGENT, "COM1 19200"], {}, 2,
             "zoveveru-host: port 'COM1 19200': COM1 to COM8, a device path (/dev/ttyUSB0) or a "
             "network port (rfc2217://HOST:PORT, tcp://HOST:PORT), with the settings as words of "
             "their own (--help says more)"),
            # Refused before any agent starts (this one could not).
            (["--agent", "/nonexistent/zoveveru", "COM1", "115200"], {}, 2,
             "zoveveru-host: bit rate 115200: the agent has 110, 150, 300, 600, 1200, 2400, 4800, "
             "9600 or 19200 bit/s; for a line at 115200 bit/s give --line-rate 115200 (--help says "
             "more)"),
            (["--agent", AGENT, "--line-rate", "115200x", "COM1"], {}, 2,
             "zoveveru-host: --line-rate 115200x: a whole number of bit/s, such as 115200 (--help "
             "says more)"),
            # The agent's own word on a rate the device cannot take, the variable named.
            (["--agent", AGENT, "--line-rate", "99999999999", "COM1"], {}, 1,
             "zoveveru-host: COM1: ZOVEVERU_COM1_RATE=99999999999: not a bit rate"),
            (["--agent", AGENT, "--upload", "big.bin", "COM1"], {}, 2,
             "zoveveru-host: --upload big.bin: give the protocol and the file as P:FILE, P one of "
             "X, 1, Y (e.g. Y:big.bin) (--help says more)"),
            # An option after the port is an option, and the file is read before anything starts.
            (["--agent", AGENT, "COM1", "19200", "--upload", "Y:nosuch.bin"], {}, 2,
             "zoveveru-host: cannot read nosuch.bin: No such file or directory"),
        ]
        for args, env, status, message in cases:
            with self.subTest(message=message):
                done = self.run_host(*args, env=dict(os.environ, **env))
                self.assertEqual((done.returncode, done.stderr.decode()),
                                 (status, message + "\n"))


# A boot loader's console in miniature: it answers "loady" + CR at once with its ready line and
# one C, then waits as long as the test allows for the first block without asking again. Its
# exit status says what came: 0 a block after that one C (it then cancels), 1 nothing.
LOADY = r"""
import os, sys, select
got = b""
while not got.endswith(b"loady\r"):
    got += os.read(0, 1)
os.write(1, b"loady\r\n## Ready for binary (ymodem) download to 0x40200000 at 19200 bps...\r\nC")
while select.select([0], [], [], 30)[0]:
    if os.read(0, 1) == b"\x01":
        os.write(1, b"\x18\x18")
        sys.exit(0)
sys.exit(1)
"""


@unittest.skipUnless(AGENT and NULLMODEM, "ZV_AGENT and ZV_NULLMODEM name the binaries")
class BoardFlowTest(unittest.TestCase):
    """What a script at a boot loader leans on: expect() over the echo, and first=."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def agent_on_pty(self, **kw):
        controller, device = pty.openpty()
        self.addCleanup(os.close, controller)
        self.addCleanup(os.close, device)
        agent = zh.Agent("COM1", "19200", agent=AGENT, cwd=self.dir.name, timeout=PATIENCE,
                         env=dict(os.environ, ZOVEVERU_COM1=os.ttyname(device)), **kw)
        self.addCleanup(agent.close)
        return agent, controller

    def test_expect_takes_what_it_matched_and_keeps_the_rest(self):
        for with_events in (False, True):
            with self.subTest(on_event=with_events):
                events = []
                agent, far = self.agent_on_pty(on_event=events.append if with_events else None)
                os.write(far, b"U-Boot 2023.01-dirty\r\nHit any key to stop autoboot:  3 ")
                # Patterns are regular expressions, bytes or str.
                self.assertEqual(agent.expect(b"U-Boot 20..\\.", timeout=PATIENCE), 0)
                self.assertEqual((agent.before, agent.after), (b"", b"U-Boot 2023."))
                # The earliest match wins, not the first pattern; the index is the pattern's.
                self.assertEqual(agent.expect(["autoboot", re.compile(rb"(\d) "), "Hit"],
                                              timeout=PATIENCE), 2)
                self.assertEqual(agent.before, b"01-dirty\r\n")
                self.assertEqual(agent.expect([re.compile(rb"(\d) "), "autoboot"]), 1)
                self.assertEqual(agent.expect([re.compile(rb"(\d) $"), zh.TIMEOUT]), 0)
                self.assertEqual(agent.match.group(1), b"3")
                # Literals as they are; the rest stays for the next call.
                os.write(far, b"\r\n[1.2] => x")
                self.assertEqual(agent.expect_exact([b"[1.2]", "=> "], timeout=PATIENCE), 0)
                self.assertEqual(agent.expect_exact("=> ", timeout=PATIENCE), 0)
                self.assertEqual(agent.read_echo(timeout=PATIENCE), b"x")
                if with_events:
                    self.assertEqual(b"".join(e.data for e in events if e.kind == "echo"),
                                     b"U-Boot 2023.01-dirty\r\nHit any key to stop "
                                     b"autoboot:  3 \r\n[1.2] => x")

    def test_expect_that_times_out_names_the_pattern_and_keeps_the_echo(self):
        agent, far = self.agent_on_pty()
        os.write(far, b"Starting kernel ...\r\n")
        agent.expect(b"kernel", timeout=PATIENCE)
        with self.assertRaises(zh.ExpectTimeout) as caught:
            agent.expect(re.compile(rb"=> $"), timeout=0.5)
        self.assertEqual(str(caught.exception),
                         "COM1: no b'=> $' within 0.5 s; the last echo: b' ...\\r\\n'")
        self.assertIsInstance(caught.exception, zh.ZoveveruError)
        # TIMEOUT in the list: its index, the echo kept.
        self.assertEqual(agent.expect([b"=> ", zh.TIMEOUT], timeout=0.1), 1)
        self.assertEqual((agent.before, agent.after, agent.match),
                         (b" ...\r\n", zh.TIMEOUT, zh.TIMEOUT))
        self.assertEqual(agent.read_echo(), b" ...\r\n")
        with self.assertRaises(zh.ExpectTimeout) as caught:
            agent.expect([b"=> ", "login: "], timeout=0.1)
        self.assertIn("no b'=> ' or 'login: ' within 0.1 s; no echo at all",
                      str(caught.exception))
        # EOF: the echo has ended, and before holds all of it.
        os.write(far, b"bye")
        agent.expect(b"b", timeout=PATIENCE)
        agent._proc.kill()
        self.assertEqual(agent.expect([b"=> ", zh.EOF], timeout=PATIENCE), 1)
        self.assertEqual((agent.before, agent.after), (b"ye", zh.EOF))

    def test_first_text_and_the_transfer_go_out_together(self):
        # A long name: its request takes long enough that an agent pausing between its bytes
        # would still be taking it when the far end's C came.
        name = "images/" + "board-firmware-" * 4 + "1.bin"
        os.mkdir(os.path.join(self.dir.name, "images"))
        with open(os.path.join(self.dir.name, name), "wb") as f:
            f.write(b"x" * 2000)
        far = os.path.join(self.dir.name, "far")
        os.mkdir(far)
        line = Line(far, sys.executable, "-c", LOADY, rate=19200)
        self.addCleanup(line.close)
        agent = zh.Agent("COM1", "19200", agent=AGENT, cwd=self.dir.name, timeout=PATIENCE,
                         env=dict(os.environ, ZOVEVERU_COM1=line.port))
        self.addCleanup(agent.close)
        result = agent.upload(name, "Y", first="loady\r")
        # Block 0 answered that first C: the far end saw it and canceled.
        self.assertEqual(line.wait(PATIENCE), 0, result.lines)
        self.assertEqual((result.outcome, result.reason),
                         ("canceled", "XY send: Transfer canceled by remote"))
        for bad in ("", "a\0b", "a\x04b"):
            with self.subTest(first=bad), self.assertRaises(ValueError):
                agent.upload(name, "Y", first=bad)


class Boom(Exception):
    pass


def _close_quietly(fd):
    try:
        os.close(fd)
    except OSError:
        pass  # closed already, as the far end that went away


def rss_kib():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


@unittest.skipUnless(AGENT, "ZV_AGENT names the binary")
class AgentStateTest(unittest.TestCase):
    """The library's own state, on a pseudo-terminal whose far end the test plays: what it
    refuses before writing, one request at a time to its END, one caller, a port that goes
    away, the echo nobody reads."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.new_line()

    def new_line(self):
        """A fresh pseudo-terminal: `far` its far end, `device` the agent's."""
        self.far, device = pty.openpty()
        self.addCleanup(os.close, device)
        self.addCleanup(_close_quietly, self.far)
        self.device = os.ttyname(device)
        self.starts = threading.Event()  # a download has asked for its start
        self.cancels = threading.Event()  # and the far end may cancel it

    def agent(self, port="COM1", **kw):
        agent = zh.Agent(port, "19200", "-tandem", agent=AGENT, cwd=self.dir.name,
                         env=dict(os.environ, ZOVEVERU_COM1=self.device), **kw)
        self.addCleanup(agent.close)
        return agent

    def far_end(self, then_close=False):
        """The far end: each download's C is answered with CAN CAN once `cancels` is set, or
        (`then_close`) the far end closes at the first C."""
        far = self.far

        def run():
            while True:
                try:
                    data = os.read(far, 4096)
                except OSError:
                    return
                if b"C" in data:
                    self.starts.set()
                    if then_close:
                        os.close(far)
                        return
                    self.cancels.wait()
                    os.write(far, b"\x18\x18")
        threading.Thread(target=run, daemon=True).start()

    def line_reads(self, expected):
        got = b""
        while len(got) < len(expected):
            got += os.read(self.far, 64)
        return got

    def test_calls_refused_before_anything_is_written(self):
        agent = self.agent()
        long_name = "images/" + "x" * 80
        cases = [  # the call, what its message says
            (lambda: agent.expect(b"x", -1), "timeout -1: give a number of seconds, 0 or more"),
            (lambda: agent.expect_exact(b"x", float("nan")), "timeout nan:"),
            (lambda: agent.read_echo("5"), "timeout '5': give a number of seconds"),
            (lambda: agent.deadline(True).__enter__(), "deadline True:"),
            (lambda: zh.Agent("COM1", timeout=-0.5, agent="/nonexistent/zoveveru"),
             "timeout -0.5:"),
            (lambda: agent.upload(long_name, "Y", first="loady\r"),
             f"name '{long_name}' is 87 bytes; the agent takes at most 79: give a shorter path"),
            (lambda: agent.download("X", long_name), "is 87 bytes; the agent takes at most 79"),
            (lambda: agent.download("1"), "protocol '1': a download takes one of X, Y"),
            (lambda: agent.expect([b"x", 5]), "pattern 5: bytes, str, a compiled pattern"),
        ]
        for call, says in cases:
            with self.subTest(says=says):
                with self.assertRaises(zh.RequestError) as caught:
                    call()
                self.assertIn(says, str(caught.exception))
                self.assertIsInstance(caught.exception, ValueError)
        # Huge ones wait without a limit, and nothing overflows.
        os.write(self.far, b"x")
        self.assertEqual(agent.expect(b"x", 1e10), 0)
        os.write(self.far, b"y")
        self.assertEqual(agent.read_echo(1e300), b"y")
        agent.send_text("next")  # the first bytes on the line: nothing went before
        self.assertEqual(self.line_reads(b"next"), b"next")

    def test_a_request_is_seen_to_its_end_before_the_next_also_when_its_call_raised(self):
        def raising_on_event(event):
            if event.text == "XY receive: Waiting for remote":
                raise Boom()

        ways = [  # how the call raised: an exception in on_event, the deadline
            ("on_event", raising_on_event, Boom, None),
            ("deadline", None, zh.Timeout, 0.2),
        ]
        for way, on_event, raised, budget in ways:
            with self.subTest(way=way):
                self.new_line()
                seen = []
                agent = self.agent(on_event=on_event, timeout=PATIENCE)
                self.far_end()
                with self.assertRaises(raised), \
                        (agent.deadline(budget) if budget else contextlib.nullcontext()):
                    agent.download("X", "first.bin")
                self.cancels.set()  # the first download ends only now
                agent.on_event = lambda e: seen.append(e.text if e.kind == "status" else e.data)
                result = agent.download("X", "second.bin")
                self.assertEqual((result.outcome, result.lines.count("XY receive: END")),
                                 ("canceled", 1))
                # The first one's last lines went to on_event before the second began.
                self.assertEqual(seen.count("XY receive: END"), 2)
                self.assertLess(seen.index("XY receive: END"),
                                seen.index("XY receive: Waiting for remote"))

    def test_one_caller_at_a_time(self):
        agent = self.agent(timeout=PATIENCE)
        self.far_end()
        outcome = []
        worker = threading.Thread(target=lambda: outcome.append(agent.download("X", "a.bin")),
                                  name="flash")
        worker.start()
        self.starts.wait(PATIENCE)
        for call in (lambda: agent.send_text("x"), lambda: agent.upload("a.bin", "X"),
                     lambda: agent.read_echo()):
            with self.assertRaises(zh.Busy) as caught:
                call()
            self.assertIn("while download() in thread flash runs: an Agent serves one caller",
                          str(caught.exception))
        self.cancels.set()
        worker.join(PATIENCE)
        self.assertEqual(outcome[0].outcome, "canceled")
        # From within on_event, the same.
        refused = []

        def calls_back(event):
            try:
                agent.send_text("x")
            except zh.Busy as e:
                refused.append(str(e))

        agent.on_event = calls_back
        self.assertEqual(agent.download("X", "b.bin").outcome, "canceled")
        self.assertIn("send_text() while download() in thread MainThread runs", refused[0])

    def test_a_port_that_goes_away_is_port_gone_naming_it(self):
        waits = [  # the wait the far end goes away in
            ("expect", lambda a: a.expect(b"never", timeout=PATIENCE)),
            ("read_echo", lambda a: a.read_echo(timeout=PATIENCE)),
            ("download", lambda a: a.download("X", "d.bin")),
        ]
        for name, wait in waits:
            for port in ("COM1", "device"):
                with self.subTest(wait=name, port=port):
                    self.new_line()
                    port = self.device if port == "device" else port
                    agent = self.agent(port, timeout=PATIENCE)
                    # The far end goes at the download's first C, or at once for the waits
                    # that have nothing to wait for.
                    if name == "download":
                        self.far_end(then_close=True)
                    else:
                        os.close(self.far)
                    started = time.monotonic()
                    with self.assertRaises(zh.PortGone) as caught:
                        wait(agent)
                    self.assertLess(time.monotonic() - started, PATIENCE)
                    # The node removed, or (its number another pty's already) the agent's
                    # hold on it gone.
                    self.assertRegex(str(caught.exception), rf"\A{port}: the port went away: "
                                     rf"({self.device} was removed|the agent let go of "
                                     rf"{self.device}: it hung up)\Z")
                    self.assertEqual((caught.exception.device, agent.com), (
                        self.device, "COM1"))

    def test_the_agent_s_end_in_words(self):
        cases = [  # what ended it, what the next wait says
            (lambda a: a._proc.kill(), "COM1: the agent was killed by SIGKILL"),
            (lambda a: a.close(), "COM1: the agent was closed"),
        ]
        for end, says in cases:
            with self.subTest(says=says):
                agent = self.agent()
                end(agent)
                with self.assertRaises(zh.AgentError) as caught:
                    agent.read_echo(timeout=PATIENCE)
                self.assertEqual(str(caught.exception), says)

    def test_a_port_open_elsewhere_without_a_lock_is_named(self):
        cat = subprocess.Popen(["cat", self.device], stdout=subprocess.DEVNULL)
        self.addCleanup(cat.wait)
        self.addCleanup(cat.kill)
        agent = self.agent()
        self.assertEqual(agent.shared_with, f"{self.device} is open in cat (pid {cat.pid}) as "
                         "well, without a lock: it may take what the far end sends before the "
                         "agent can")
        with self.assertRaises(zh.ExpectTimeout) as caught:
            agent.expect(b"=> ", timeout=0.1)
        self.assertIn(f"no echo at all ({agent.shared_with})", str(caught.exception))

    def test_echo_that_nobody_reads_is_bounded_the_oldest_dropped(self):
        agent = self.agent()
        chunk = bytes(range(32, 127)) * 690  # no NUL, XON or XOFF
        total = 0
        before = rss_kib()
        while total < 500_000_000:
            total += os.write(self.far, chunk)
        # Nobody has read any of it yet: all but what the line still holds is in the library.
        grown = rss_kib() - before
        last = chunk[-1000:]
        kept = b""
        while agent.echo_dropped + len(kept) < total:
            kept += agent.read_echo(timeout=PATIENCE)
        self.assertEqual(agent.echo_dropped + len(kept), total)
        self.assertLessEqual(len(kept), 2 * zoveveru.agent.ECHO_KEPT)
        self.assertTrue(kept.endswith(last))  # the newest kept, the oldest dropped
        self.assertLess(grown, 8 * 1024)


# An agent that replays canned output: what a real line gives only by chance, every time.
FAKE_AGENT = r"""
import os, sys
out = sys.stdout.buffer
out.write(b"READY\n\n"); out.flush()
request = b""
while not request.endswith(b"\x04"):
    request += os.read(0, 1)
out.write(b"noise XY send: Waiting for remote\nXY send: " + b"XY send: Waiting for remote\n\r\0"
          b"XY send: Attempt 2\n\n\r\0XY send: Transfer complete\n\r\0"
          b"XY send: Empty File\n\r\0XY send: Batch transfer complete\n\r\0"
          b"XY send: END\n\r\0after")
out.flush()
os.read(0, 1)
"""


@unittest.skipUnless(AGENT, "ZV_AGENT names the binary")
class StreamTest(unittest.TestCase):
    def test_echo_that_runs_into_the_first_status_line(self):
        with tempfile.TemporaryDirectory() as d:
            fake = fake_agent(os.path.join(d, "fake-agent"), FAKE_AGENT)
            with open(os.path.join(d, "f"), "wb") as f:
                f.write(b"x")
            events = []
            with zh.Agent("COM1", agent=fake, cwd=d, on_event=events.append) as agent:
                result = agent.upload("f", "Y")
                agent.read_echo(timeout=PATIENCE)
            self.assertEqual(result.outcome, "complete")
            self.assertEqual([(e.kind, e.data) for e in events], [
                ("echo", b"noise XY send: Waiting for remote\nXY send: "),
                ("status", b"XY send: Waiting for remote"),
                ("status", b"XY send: Attempt 2\n"),
                ("status", b"XY send: Transfer complete"),
                ("status", b"XY send: Empty File"),
                ("status", b"XY send: Batch transfer complete"),
                ("status", b"XY send: END"),
                ("echo", b"after"),
            ])


@unittest.skipUnless(AGENT, "ZV_AGENT names the binary")
class AgentStartTest(unittest.TestCase):
    def test_a_port_that_cannot_be_opened_raises_and_ends_the_agent(self):
        with tempfile.TemporaryDirectory() as d:
            open(os.path.join(d, "plain"), "w").close()
            cases = [
                ("COM9", f"{d}/none", "COM9: illegal serial port name"),
                ("COM1", f"{d}/none",
                 f"COM1: failed to open serial port: {d}/none does not exist"),
                # A relative device is the agent's, in its working directory.
                ("COM1", "plain",
                 "COM1: failed to open serial port: plain is not a terminal device"),
            ]
            for port, device, message in cases:
                with self.subTest(port=port, device=device):
                    env = dict(os.environ, ZOVEVERU_COM1=device)
                    started = time.monotonic()
                    with self.assertRaises(zh.AgentError) as caught:
                        zh.Agent(port, agent=AGENT, env=env, cwd=d)
                    self.assertEqual(str(caught.exception), message)
                    self.assertLess(time.monotonic() - started, PATIENCE)

    def test_a_network_port_that_cannot_be_opened_says_why_in_plain_words(self):
        import socket
        free = socket.socket()
        free.bind(("127.0.0.1", 0))
        refused = free.getsockname()[1]
        free.close()  # nothing listens there now
        # A server that takes the connection, says it is busy and hangs up, as ser2net does while
        # another client has the port.
        busy = socket.socket()
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        self.addCleanup(busy.close)

        def serve():
            conn, _ = busy.accept()
            conn.sendall(b"Port already in use\r\n")
            conn.close()
        threading.Thread(target=serve, daemon=True).start()
        cases = [
            (f"rfc2217://127.0.0.1:{refused}",
             f"COM1: failed to open serial port: the server refused the connection: nothing "
             f"listens at 127.0.0.1 port {refused}. Is ser2net (or the device server) running "
             f"there, with port {refused} in its configuration?"),
            (f"rfc2217://127.0.0.1:{busy.getsockname()[1]}",
             f"COM1: failed to open serial port: rfc2217://127.0.0.1:{busy.getsockname()[1]} "
             "closed the connection at once, saying \"Port already in use\"; ser2net does so "
             "while another client has the port: one at a time"),
            ("tcp://lab1", "COM1: failed to open serial port: tcp://lab1: not a network port "
             "address: rfc2217://HOST:PORT or tcp://HOST:PORT, with an IPv6 address in brackets"),
        ]
        for device, message in cases:
            with self.subTest(device=device):
                env = dict(os.environ, ZOVEVERU_COM1=device)
                with self.assertRaises(zh.AgentError) as caught:
                    zh.Agent("COM1", agent=AGENT, env=env)
                self.assertEqual(str(caught.exception), message)

    def test_an_agent_that_is_not_there(self):
        with self.assertRaises(zh.AgentError) as caught:
            zh.Agent("COM1", agent="/nonexistent/zoveveru")
        self.assertIn("COM1: cannot start /nonexistent/zoveveru", str(caught.exception))
        env_path = os.environ.get("PATH")
        os.environ["PATH"] = "/nonexistent"
        try:
            with self.assertRaises(zh.AgentError) as caught:
                zh.Agent("COM1")
            self.assertIn("zoveveru not found on PATH", str(caught.exception))
        finally:
            os.environ["PATH"] = env_path or ""

    def test_no_permission_names_the_group_to_join_only_where_that_helps(self):
        from unittest import mock
        dialout = 20
        cases = [  # mode, group id, what the reason says
            (0o660, dialout, "it belongs to group "),
            (0o600, dialout, "(mode 0600, group "),
            (0o660, 0, "(mode 0660, group "),
        ]
        for mode, gid, says in cases:
            with self.subTest(mode=oct(mode), gid=gid):
                st = os.stat_result((stat.S_IFCHR | mode, 0, 0, 1, 0, gid, 0, 0, 0, 0))
                env = {"ZOVEVERU_COM1": "/dev/ttyUSB0"}
                with mock.patch.object(zoveveru.ports.os, "stat", return_value=st), \
                        mock.patch.object(zoveveru.ports.os, "access", return_value=False):
                    reason = zh.diagnose_open("COM1", env)
                self.assertIn(says, reason)
                self.assertEqual("usermod" in reason, says == "it belongs to group ")

    def test_an_agent_started_in_a_thread_that_ends_lives_on(self):
        # The kernel ends the agent with the thread that started it, not with the process.
        controller, device = pty.openpty()
        self.addCleanup(os.close, controller)
        self.addCleanup(os.close, device)
        env = dict(os.environ, ZOVEVERU_COM1=os.ttyname(device))
        made = []
        worker = threading.Thread(target=lambda: made.append(zh.Agent("COM1", agent=AGENT,
                                                                      env=env)))
        worker.start()
        worker.join()
        agent = made[0]
        self.addCleanup(agent.close)
        # The join can return before the thread's exit is through; once its task is gone, the
        # kernel has sent whatever the thread's end sends its children, and an agent it ends
        # would take that signal before it reads its next request.
        task = f"/proc/self/task/{worker.native_id}"
        deadline = time.monotonic() + PATIENCE
        while os.path.exists(task) and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertFalse(os.path.exists(task))
        agent.send_text("still here")
        got = b""
        while got != b"still here" and select.select([controller], [], [],
                                                     max(0, deadline - time.monotonic()))[0]:
            got += os.read(controller, 64)
        self.assertEqual(got, b"still here")
        agent.close()
        self.assertEqual(agent._proc.returncode, -15)

    def test_uploads_refused_before_the_agent_sees_them(self):
        controller, device = pty.openpty()
        self.addCleanup(os.close, controller)
        self.addCleanup(os.close, device)
        with tempfile.TemporaryDirectory() as d, \
                zh.Agent("COM1", agent=AGENT, cwd=d, timeout=PATIENCE,
                         env=dict(os.environ, ZOVEVERU_COM1=os.ttyname(device))) as agent:
            for protocol in wire.PROTOCOLS_UP:
                with self.subTest(protocol=protocol), self.assertRaises(ValueError):
                    agent.upload("", protocol)
            # A file the agent could not read: a failed Result, and `first` is not sent either.
            result = agent.upload("missing.bin", "Y", first="loady\r")
            self.assertEqual((result.outcome, result.lines), ("failed", []))
            agent.send_text("next")  # the first bytes on the line: nothing went before
            got = b""
            while len(got) < 4:
                got += os.read(controller, 64)
            self.assertEqual(got, b"next")

    def test_settings_the_agent_would_refuse_are_refused_before_it_starts(self):
        # The agent cannot start: ValueError says nothing was started, AgentError that the
        # settings passed.
        rates = "110, 150, 300, 600, 1200, 2400, 4800, 9600 or 19200 bit/s"
        cases = [
            (("COM1 19200",), "give the name alone and settings as options"),
            (("COM1", "115200"), f"bit rate 115200: the agent has {rates}; for a line at 115200 "
             "bit/s give line_rate=115200"),
            (("COM1", "19200", "-tandem 38400"), f"bit rate 38400: the agent has {rates}"),
            (("COM1", "BAUD19200"), "BAUD19200: no such option"),
            # The words after these are characters and counts, not rates.
            (("COM1", "baud9600", "-tandem", "xonchar", "5", "xoffchar 6"), None),
            (("COM1", "DATABITS7", "stopbits", "2", "110"), None),
        ]
        for args, refused in cases:
            with self.subTest(args=args):
                with self.assertRaises(ValueError if refused else zh.AgentError) as caught:
                    zh.Agent(*args, agent="/nonexistent/zoveveru")
                self.assertIn(refused or "cannot start", str(caught.exception))
        for rate in (0, -1, "115200", 115200.0, True):
            with self.subTest(line_rate=rate):
                with self.assertRaisesRegex(ValueError, "a whole number of bit/s"):
                    zh.Agent("COM1", agent="/nonexistent/zoveveru", line_rate=rate)

    def test_the_line_rate_from_the_variable_the_options_or_the_default(self):
        cases = [  # options, environment, the rate and whether ZOVEVERU_COM1_RATE chose it
            ((), {}, (2400, False)),
            (("9600", "BAUD4800"), {}, (4800, False)),
            (("xonchar", "5", "databits 7"), {}, (2400, False)),
            (("19200",), {"ZOVEVERU_COM1_RATE": "115200"}, (115200, True)),
            (("19200",), {"ZOVEVERU_COM1_RATE": ""}, (19200, False)),
            (("19200",), {"ZOVEVERU_COM2_RATE": "115200"}, (19200, False)),
        ]
        for options, env, says in cases:
            with self.subTest(options=options, env=env):
                self.assertEqual(zoveveru.ports.line_rate_of("COM1", options, env), says)

    def test_a_busy_port_says_who_holds_it_or_what_was_left_behind(self):
        controller, device = pty.openpty()
        self.addCleanup(os.close, controller)
        self.addCleanup(os.close, device)
        env = dict(os.environ, ZOVEVERU_COM1=os.ttyname(device))
        first = zh.Agent("COM1", agent=AGENT, env=env)
        self.addCleanup(first.close)
        with self.assertRaises(zh.AgentError) as caught:
            zh.Agent("COM1", agent=AGENT, env=env)
        self.assertEqual(str(caught.exception), f"COM1: failed to open serial port: "
                         f"{os.ttyname(device)} is in use by zoveveru (pid {first._proc.pid}), "
                         "which locked it: end that, or use another port")
        # Ended by SIGKILL, the agent's lock goes with it, and the pty's exclusive mode stays (an
        # ordinary user's open fails; root's does not, so this asks the diagnosis directly).
        first._proc.kill()
        first._proc.wait()
        reason = zh.diagnose_open("COM1", env)
        self.assertIn(" is locked by no agent, but its exclusive mode is still on, as an agent "
                      "ended by SIGKILL leaves it. Restart what holds the pseudo-terminal: python",
                      reason)
        # The command it gives clears the mode.
        command = shlex.split(reason.split("; or clear the mode as root: sudo ")[1])
        subprocess.run([sys.executable, *command[1:]], check=True)
        self.assertNotIn("exclusive", zh.diagnose_open("COM1", env))


class ProgressTest(unittest.TestCase):
    """A transfer's figures from its status lines alone, and a download's file on disk, as the
    agent writes them: in steps of 32 KiB."""

    def test_a_download_in_either_block_layout(self):
        # 100000 bytes: 97 whole KiB and 672 bytes, announced as 103 blocks.
        size, announced = 100_000, 103
        layouts = {1024: [1024] * 97 + [128] * 6, 128: [128] * 782}
        with tempfile.TemporaryDirectory() as d, \
                mock.patch.object(zoveveru.progress, "LOOK_EVERY", 0):
            path = os.path.join(d, "f.bin")
            for block, blocks in layouts.items():
                with self.subTest(block=block):
                    open(path, "wb").close()
                    p = zh.Progress(upload=False, directory=d)
                    p.update("XY receive: Waiting for remote")
                    self.assertEqual(figures(p), "waiting for the sender to start (0:00)")
                    for text in ("XY receive: Packet 0", "XY receive: File f.bin",
                                 f"XY receive: {announced} total packets"):
                        p.update(text)
                    self.assertEqual((p.waiting, p.started, p.file),
                                     ("waiting for the sender to start", None, path))
                    arrived = 0
                    for b, length in enumerate(blocks + [0]):  # the last line waits for the EOT
                        os.truncate(path, arrived // 32768 * 32768)
                        p.update(f"XY receive: Packet {b + 1}")
                        self.assertIsNone(p.waiting)
                        # Told by the file on disk (in steps of 32 KiB: 64 KiB are more than 32
                        # KiB and twice 64 blocks of 128), or by more blocks than announced.
                        told = b >= 64 if block == 1024 else b > announced
                        self.assertEqual(p.block_size, block if told else None, b)
                        self.assertLessEqual(p.fraction or 0, 1.0)
                        if p.total_blocks is not None:
                            self.assertLessEqual(b, p.total_blocks)
                        if told:
                            low = arrived - (7 * 1024 if b > announced - 8 else block)
                            self.assertTrue(low <= p.bytes_done < arrived + block, b)
                        else:
                            self.assertEqual(p.bytes_done, max(128 * b, arrived // 32768 * 32768))
                        arrived = min(size, arrived + length)
                        shown = figures(p)
                        if b == 20:
                            self.assertRegex(
                                shown, r"^block 20 of 103 or more, at least 2\.5 KiB, "
                                       r"[\d.]+ blocks/s$")
                        if b == 70 and block == 1024:
                            self.assertTrue(shown.startswith(
                                f" 68% [{'#' * 16}{'.' * 8}] block 70 of 103, ~70.0 KiB, "),
                                shown)
                        if b == 200 and block == 128:
                            self.assertTrue(shown.startswith(
                                f" 24% [{'#' * 5}{'.' * 19}] block 200 of ~824, ~25.0 KiB, "),
                                shown)
                    os.truncate(path, size)
                    p.update("XY receive: Transfer complete")
                    self.assertEqual((p.bytes_done, p.total_bytes, p.accuracy, p.fraction),
                                     (size, size, "exact", 1.0))
                    self.assertRegex(figures(p), rf"^100% \[#{{24}}\] block {len(blocks)} of "
                                     rf"{len(blocks)}, 97.7 KiB, [0-9.]+ [KM]?i?B/s$")

    def test_an_upload_s_figures_are_exact_and_its_rate_counts_from_the_first_data_block(self):
        # 3000 bytes with YMODEM: 2 blocks of 1024 bytes and 8 of 128.
        p = zh.Progress(upload=True, total_bytes=3000)
        p.update("XY send: Waiting for remote")
        p.waiting_since -= 65
        self.assertEqual(figures(p), "waiting for the receiver to start (1:05)")
        for text in ("XY send: 2 1024 and 8 128 byte packets", "XY send: 10 total packets",
                     "XY send: Packet 0"):
            p.update(text)
        self.assertEqual((p.started, p.waiting), (None, "the receiver has the file's name; "
                                                  "waiting for it to ask for the data"))
        done = []
        for i in range(1, 11):
            p.update(f"XY send: Packet {i}")
            p.update("XY send: Attempt 2\n")
            done.append((p.blocks_done, p.bytes_done, p.accuracy))
        self.assertIsNotNone(p.started)
        self.assertEqual(done[:4], [(0, 0, "exact"), (1, 1024, "exact"), (2, 2048, "exact"),
                                    (3, 2176, "exact")])
        self.assertEqual(done[-1], (9, 2048 + 7 * 128, "exact"))
        p.started -= 2  # two seconds of data
        p.update("XY send: Transfer complete")
        self.assertEqual((p.bytes_done, p.fraction, round(p.rate)), (3000, 1.0, 1500))
        p.update("XY send: Waiting for remote")  # the end of the batch: no wait of the file's
        self.assertIsNone(p.waiting)
        self.assertEqual(figures(p), f"100% [{'#' * 24}] 2.9 KiB of 2.9 KiB, 1.5 KiB/s")


class WordsTest(unittest.TestCase):
    """words.outcome: what became of a transfer, from the Result alone and the files on disk."""

    def test_outcomes(self):
        d = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, d)
        for name, size in (("a.bin", 5000), ("one", 1), ("part.bin", 256)):
            with open(os.path.join(d, name), "wb") as f:
                f.write(b"x" * size)
        a, one, part = (os.path.join(d, n) for n in ("a.bin", "one", "part.bin"))
        up = ["XY send: Waiting for remote", "XY send: 1 1024 and 0 128 byte packets",
              "XY send: 1 total packets"]
        sent = up + ["XY send: Packet 0", "XY send: Packet 1", "XY send: Transfer complete"]
        down = ["XY receive: Waiting for remote", "XY receive: Packet 0"]
        file_a = down + ["XY receive: File a.bin", "XY receive: 5 total packets"] + [
            f"XY receive: Packet {i}" for i in range(1, 7)] + ["XY receive: Transfer complete",
                                                              "XY receive: END"]
        file_part = down + ["XY receive: File part.bin", "XY receive: 1 total packets",
                            "XY receive: Packet 1", "XY receive: Packet 2",
                            "XY receive: Packet 3"]

        def upload(outcome, lines, reason=None, warning=None):
            return zh.Result(outcome, ["fw.bin"] if outcome == "complete" else [], reason,
                             lines, "upload", "fw.bin", warning)

        def download(outcome, lines, files=(), reason=None, partial=None, name=None):
            return zh.Result(outcome, list(files), reason, lines, "download", name,
                             partial=partial)

        failed = ["XY send: Transfer failed", "XY send: END"]
        cases = [
            (upload("complete", sent + ["XY send: Waiting for remote", "XY send: Empty File",
                                        "XY send: Packet 0", "XY send: Batch transfer complete",
                                        "XY send: END"]), "fw.bin sent"),
            (upload("complete", sent + ["XY send: Waiting for remote", "XY send: Empty File",
                                        "XY send: Packet 0", "XYERROR: Unexpected character",
                                        "XY send: END"], warning="XYERROR: Unexpected character"),
             "fw.bin sent; but the receiver did not take the end of the batch (XYERROR: "
             "Unexpected character), so it may still wait for another file"),
            (upload("failed", up + ["XYERROR: Startup not acknowledged"] + failed,
                    "XYERROR: Startup not acknowledged"),
             "fw.bin not sent: no receiver asked for the file within about a minute: start the "
             "receiver on the far side once the agent waits for it, and check the line and its "
             "rate (XYERROR: Startup not acknowledged)"),
            (upload("failed", up + ["XY send: Packet 0", "XYERROR: Startup not acknowledged"]
                    + failed, "XYERROR: Startup not acknowledged"),
             "fw.bin not sent: the receiver took the file's name but did not ask for its data: "
             "it refused or skipped the file (rb skips one it already has) (XYERROR: Startup not "
             "acknowledged)"),
            (upload("failed", up + ["XY send: Packet 0", "XY send: Packet 1",
                                    "XYERROR: Unexpected character"] + failed,
                    "XYERROR: Unexpected character"),
             "fw.bin not sent: the receiver stopped answering, or answered with a byte that means "
             "nothing there (XYERROR: Unexpected character)"),
            (upload("canceled", up + ["XY send: Packet 0", "XY send: Transfer canceled by remote"]
                    + failed, "XY send: Transfer canceled by remote"),
             "fw.bin not sent: the receiver canceled (XY send: Transfer canceled by remote)"),
            (upload("failed", [], "cannot read fw.bin: No such file or directory"),
             "fw.bin not sent: cannot read fw.bin: No such file or directory"),
            (upload("failed", ["XYERROR: Unable to open fw.bin", "XY send: Transfer failed",
                               "XY send: END"], "XYERROR: Unable to open fw.bin"),
             "fw.bin not sent: the agent could not open fw.bin (XYERROR: Unable to open fw.bin)"),
            (download("complete", file_a + down[:1] + ["XY receive: Packet 0",
                                                       "XY receive: Batch transfer complete"],
                      [a, one]), "received a.bin (5000 bytes), one (1 byte)"),
            (download("complete", down + ["XY receive: Batch transfer complete"]),
             "nothing received: the sender's batch was empty"),
            (download("failed", down[:1] + ["XYERROR: Timeout waiting for remote"],
                      reason="XYERROR: Timeout waiting for remote"),
             "nothing received: no sender started within about a minute: start the sender on the "
             "far side, and check the line and its rate (XYERROR: Timeout waiting for remote)"),
            (download("failed", file_a + file_part + ["XYERROR: Timeout waiting for remote"],
                      [a], "XYERROR: Timeout waiting for remote", part),
             "received a.bin (5000 bytes), then the sender went silent (XYERROR: Timeout waiting "
             "for remote); part.bin stays as far as it came: 256 bytes"),
            (download("failed", down + ["XY receive: File part.bin", "XY receive: 1 total packets",
                                        "XYERROR: Timeout waiting for remote"],
                      reason="XYERROR: Timeout waiting for remote", partial=part),
             "nothing received: the sender sent the file's name but then no data (XYERROR: "
             "Timeout waiting for remote); part.bin stays as far as it came: 256 bytes"),
            (download("failed", file_part + ["XY receive: Bad packet"] * 10
                      + ["XYERROR: Packet timeout"], reason="XYERROR: Packet timeout",
                      partial=part),
             "nothing received: a block failed its check 10 times: the line damages the data "
             "(check the rate) (XYERROR: Packet timeout); part.bin stays as far as it came: 256 "
             "bytes"),
            (download("failed", file_part + ["XY receive: Bad packet", "XYERROR: Packet timeout"],
                      reason="XYERROR: Packet timeout"),
             "nothing received: the sender went silent in the middle of a block (XYERROR: Packet "
             "timeout)"),
            (download("canceled", file_part + ["XY receive: Transfer canceled by remote"],
                      reason="XY receive: Transfer canceled by remote", partial=os.path.join(
                          d, "gone.bin")),
             "nothing received: the sender canceled (XY receive: Transfer canceled by remote); "
             "gone.bin stays as far as it came: gone"),
            (download("failed", down + ["XYERROR: Unable to open bell?.txt"],
                      reason="XYERROR: Unable to open bell?.txt"),
             "nothing received: the sender's name bell?.txt was refused (it names no file, holds "
             "a control byte or is too long), or the file cannot be created in the agent's "
             "directory (XYERROR: Unable to open bell?.txt)"),
            (download("failed", file_part + ["XYERROR: Error on disk write"],
                      reason="XYERROR: Error on disk write", partial=part, name=None),
             "nothing received: the disk took no more of the file (full, or a limit on the "
             "file's size) (XYERROR: Error on disk write); part.bin stays as far as it came: 256 "
             "bytes"),
        ]
        for result, words in cases:
            with self.subTest(words=words):
                self.assertEqual(outcome(result), words)


class CommandLineWordsTest(unittest.TestCase):
    """zoveveru-host's command line, taken apart before anything starts."""

    def test_options_anywhere_and_the_port_s_own_words(self):
        cases = [
            (["COM1", "19200", "-tandem", "--upload", "Y:a.bin", "--keep-going", "--download=y"],
             ("COM1", ["19200", "-tandem"], [("upload", "Y", "a.bin"), ("download", "Y", None)],
              True)),
            (["--upload", "1:fw.bin", "com2:", "EVENPARITY", "xonchar", "5", "--download",
              "x:got.bin", "--", "--verbose"],
             ("com2:", ["EVENPARITY", "xonchar", "5", "--verbose"],
              [("upload", "1", "fw.bin"), ("download", "X", "got.bin")], False)),
            # A device path or a network port as the port.
            (["/dev/ttyUSB0", "19200", "--download", "Y"],
             ("/dev/ttyUSB0", ["19200"], [("download", "Y", None)], False)),
            (["rfc2217://127.0.0.1:4000", "-tandem"],
             ("rfc2217://127.0.0.1:4000", ["-tandem"], [], False)),
        ]
        for argv, (port, settings, transfers, keep_going) in cases:
            with self.subTest(argv=argv):
                args = parse(argv)
                self.assertEqual((args.port, args.settings, args.keep_going), (port, settings,
                                                                               keep_going))
                self.assertEqual([(t.kind, t.protocol.letter, t.name or None)
                                  for t in args.transfers], transfers)
        self.assertTrue(parse(["--help"]).help)
        errors = [
            ([], "no port given (COM1 to COM8, a device path"),
            (["COM9"], "port 'COM9': COM1 to COM8"),
            (["COM1", "--upload"], "--upload needs a value"),
            (["--upload", "Y:", "COM1"], "--upload Y:: give the protocol and the file as P:FILE"),
            (["--upload", "Q:a", "COM1"], "--upload Q:a: give the protocol and the file as P:FILE"),
            (["--upload", "Y: a", "COM1"], "--upload Y: a: name ' a': the agent would not see it"),
            (["--download", "X", "COM1"], "--download X: XMODEM needs the name"),
            (["--download", "1:a", "COM1"], "--download 1:a: the protocol is X or Y"),
            (["--download", "Y:a", "COM1"], "--download Y:a: YMODEM takes the sender's names"),
            (["COM1", "--verbose=yes"], "--verbose takes no value"),
            (["COM1", "--upload-all"], "no option --upload-all"),
            (["COM1", "9600", "57600"], "bit rate 57600: the agent has 110, 150, 300"),
        ]
        for argv, message in errors:
            with self.subTest(argv=argv), self.assertRaises(UsageError) as caught:
                parse(argv)
            self.assertTrue(str(caught.exception).startswith(message), str(caught.exception))


# An agent that says what the file "spec" beside it tells it to: READY or not, then, once the
# first request has come, its output in the pieces given, and then it ends (exit, SIGKILL, a
# fatal line first) or falls silent while it reads on.
SCRIPTED_AGENT = r"""
import json, os, signal, sys, time
spec = json.load(open(os.path.join(os.path.dirname(sys.argv[0]), "spec")))
if spec["ready"]:
    os.write(1, b"READY\n\n")
request = b""
while b"\x04" not in request:
    got = os.read(0, 512)
    if not got:
        break
    request += got
for piece in spec["pieces"]:
    os.write(1, bytes.fromhex(piece))
    time.sleep(spec["pause"])
if spec["fatal"]:
    os.write(2, b"ZOVEVERU ERROR: failed to write characters to serial port\r\n")
if spec["end"] == "exit":
    sys.exit(0)
if spec["end"] == "kill":
    os.kill(os.getpid(), signal.SIGKILL)
while os.read(0, 512):
    pass
time.sleep(60)
"""


class RandomAgentTest(unittest.TestCase):
    """The library against agents that say anything (status lines, echo, NULs, cut anywhere)
    and end anywhere: it raises nothing but AgentError, waits no longer than its timeout, and
    never reports complete without the line that says so."""

    TIMEOUT = 0.2
    SLACK = 2.0  # for a loaded machine, beyond the timeout
    CASES = 150

    def test_random_output_and_ends(self):
        seed = int(os.environ.get("ZV_RANDOM_SEED", "22"))
        rng = random.Random(seed)
        d = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, d)
        fake = fake_agent(os.path.join(d, "agent"), SCRIPTED_AGENT)
        with open(os.path.join(d, "up.bin"), "wb") as f:
            f.write(b"x" * 3000)
        for case in range(self.CASES):
            request = rng.choice(["UX", "U1", "UY", "DX", "DY"])
            pieces = _cut(rng, _random_output(rng, request))
            data = b"".join(pieces)  # all that it says
            spec = {"ready": rng.random() > 0.05, "pieces": [p.hex() for p in pieces],
                    "pause": rng.choice([0, 0, 0.001]), "fatal": rng.random() < 0.1,
                    "end": rng.choice(["exit", "kill", "silent", "silent"])}
            with self.subTest(seed=seed, case=case, request=request, end=spec["end"]):
                with open(os.path.join(d, "spec"), "w") as f:
                    json.dump(spec, f)
                self._one(fake, d, request, data, spec)

    def _one(self, fake, d, request, data, spec):
        def seen(e):
            if e.kind == "status":
                self.assertIsNotNone(e.progress)
                figures(e.progress)

        # A scripted agent that says READY has all the time a loaded machine needs to start its
        # interpreter and say it; the short wait is for the ones that never do.
        ready_timeout = PATIENCE if spec["ready"] else self.TIMEOUT
        started = time.monotonic()
        try:
            agent = zh.Agent("COM1", agent=fake, cwd=d, env=dict(os.environ, ZOVEVERU_COM1=fake),
                             timeout=self.TIMEOUT, ready_timeout=ready_timeout, on_event=seen)
        except zh.AgentError:
            self.assertFalse(spec["ready"] and not spec["fatal"] and spec["end"] == "silent")
            self.assertLess(time.monotonic() - started, self.TIMEOUT + self.SLACK)
            return
        with agent:
            started = time.monotonic()
            try:
                if request[0] == "U":
                    result = agent.upload("up.bin", request[1])
                else:
                    result = agent.download(request[1], "down.bin" if request == "DX" else None)
            except zh.AgentError:
                result = None
            self.assertLess(time.monotonic() - started, self.TIMEOUT + self.SLACK)
        if result is None:
            return
        outcome(result)
        end = re.escape(wire.TERMINATOR)
        if result.ok:
            done = {"U": b"XY send: Transfer complete", "DX": b"XY receive: Transfer complete",
                    "DY": b"XY receive: Batch transfer complete"}[request[0] if request[0] == "U"
                                                                 else request]
            self.assertIn(done + wire.TERMINATOR, data)
        for path in result.files:
            # Every file arrived whole: its request said so (a batch's file, before its END).
            if request != "DY":
                whole = b"XY send: " if request[0] == "U" else b"XY receive: "
                self.assertIn(whole + b"Transfer complete" + wire.TERMINATOR, data)
                continue
            name = re.escape(os.fsencode(os.path.relpath(path, d)))
            self.assertRegex(data, re.compile(
                rb"XY receive: File " + name + end + rb"(?:(?!XY receive: END).)*?"
                rb"XY receive: Transfer complete" + end, re.DOTALL))


# The agent's status lines, with numbers and names to fill in.
_TEXTS = [
    "XY send: Waiting for remote", "XY send: {n} 1024 and {n} 128 byte packets",
    "XY send: {n} total packets", "XY send: Empty File", "XY send: Packet {n}",
    "XY send: Attempt {n}\n", "XY send: Transfer complete", "XY send: Batch transfer complete",
    "XY send: Transfer canceled by remote", "XY send: Transfer failed", "XY send: END",
    "XY receive: Waiting for remote", "XY receive: Packet {n}", "XY receive: File {name}",
    "XY receive: {n} total packets", "XY receive: Bad packet", "XY receive: Transfer complete",
    "XY receive: Batch transfer complete", "XY receive: Transfer canceled by remote",
    "XY receive: END", "XYERROR: Invalid command line", "XYERROR: Unable to open {name}",
    "XYERROR: Error on disk read", "XYERROR: Error on disk write",
    "XYERROR: Startup not acknowledged", "XYERROR: Timeout waiting for remote",
    "XYERROR: Unexpected character", "XYERROR: Packet timeout", "XYERROR: EOT not acknowledged",
    "ZOVEVERU ERROR: Invalid command",
]
# What the agent says for a request that goes well, for the random output to start from.
_WELL = {
    "U": ["XY send: Waiting for remote", "XY send: 2 1024 and 8 128 byte packets",
          "XY send: 10 total packets"] + [f"XY send: Packet {i}" for i in range(11)] + [
        "XY send: Transfer complete", "XY send: Waiting for remote", "XY send: Empty File",
        "XY send: Packet 0", "XY send: Batch transfer complete", "XY send: END"],
    "DX": ["XY receive: Waiting for remote"] + [f"XY receive: Packet {i}" for i in range(1, 5)]
    + ["XY receive: Transfer complete", "XY receive: END"],
    "DY": ["XY receive: Waiting for remote", "XY receive: Packet 0", "XY receive: File f.bin",
           "XY receive: 3 total packets"] + [f"XY receive: Packet {i}" for i in range(1, 5)] + [
        "XY receive: Transfer complete", "XY receive: END", "XY receive: Waiting for remote",
        "XY receive: Packet 0", "XY receive: Batch transfer complete", "XY receive: END"],
}


def _random_output(rng, request):
    lines = list(_WELL["U" if request[0] == "U" else request]) if rng.random() < 0.7 else []
    said = [i for i, t in enumerate(lines) if t.endswith("ransfer complete")]
    if said and rng.random() < 0.4:  # all goes well, but for a line that says so
        del lines[rng.choice(said)]
    for _ in range(rng.randint(0, 2)):  # lines lost, lines that do not belong
        if lines and rng.random() < 0.5:
            del lines[rng.randrange(len(lines))]
        else:
            text = rng.choice(_TEXTS).format(n=rng.choice([0, 1, 7, 300, 2 ** 40]),
                                             name=rng.choice(["f.bin", "", "a/b", "caf\u00e9"]))
            lines.insert(rng.randint(0, len(lines)), text)
    out = []
    for text in lines:
        out.append(os.fsencode(text) + wire.TERMINATOR)
        if rng.random() < 0.05:  # echo, noise, NULs, a terminator cut short
            out.append(rng.choice([b"echo", b"\0", b"\n\r", b"\r\n\0\0", rng.randbytes(5)]))
    return b"".join(out)


def _cut(rng, data):
    """The output cut anywhere into pieces, and perhaps short of its end."""
    if rng.random() < 0.3:
        data = data[:rng.randint(0, len(data))]
    cuts = sorted(rng.sample(range(1, len(data)), min(len(data) - 1, rng.randint(0, 12)))) \
        if len(data) > 1 else []
    return [data[a:b] for a, b in zip([0] + cuts, cuts + [len(data)])]


if __name__ == "__main__":
    unittest.main()
