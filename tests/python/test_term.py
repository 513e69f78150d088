"""zoveveru-term in a real terminal (tmux), against lrzsz and small far ends over the null modem.

    PYTHONPATH=python ZV_AGENT=build/zoveveru ZV_NULLMODEM=build/testkit/zv-nullmodem \
        python3 -m unittest -v test_term

The screen is matched as a person reads it, loosely; the bytes on the wire exactly.
"""
import contextlib
import fcntl
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import types
import unittest
from unittest import mock

import zoveveru as zh
from zoveveru import term
from zoveveru.agent import FAR_END_CANCEL
from test_host_library import AGENT, FAKE_AGENT, LOADY, NULLMODEM, PATIENCE, Line, fake_agent

TMUX = shutil.which("tmux")

# A far end that keeps every byte it is sent in the file `got`. With "greet" it first waits for
# a CR and answers it (what it says before the agent holds the port is lost); with "ready" it
# says so at once.
RECORDER = r"""
import os, sys
if sys.argv[1:] == ["greet"]:
    line = b""
    while not line.endswith(b"\r"):
        line += os.read(0, 1)
    os.write(1, b"hello from the far end\r\n")
else:
    os.write(1, b"recorder ready\r\n")
with open("got", "wb", buffering=0) as f:
    while chunk := os.read(0, 4096):
        f.write(chunk)
"""


def until(what, check, deadline=PATIENCE):
    """Waits for `check()` to give something true, and gives it; fails naming `what`."""
    end = time.monotonic() + deadline
    while True:
        if got := check():
            return got
        if time.monotonic() > end:
            raise AssertionError(f"no {what} within {deadline} s")
        time.sleep(0.05)


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


class Terminal:
    """A tmux server of its own with one pane of `width` x 40: a shell with job control notes
    `stty -g`, runs the console in `cwd` with `args`, notes its pid, and once it has ended the
    bytes typed that nobody read (`leftover`), its exit status and `stty -g` again. A console
    that stops is noted (`stopped`), and brought back with `fg` when the test says (`go_on`)."""

    def __init__(self, work, cwd, args, env, width=150):
        self.work = work
        self.sock = os.path.join(work, "tmux.sock")
        conf = os.path.join(work, "tmux.conf")
        with open(conf, "w") as f:
            f.write("set -g remain-on-exit on\nset -g history-limit 10000\n")
        script = os.path.join(work, "pane.sh")
        quoted = " ".join(_quote(a) for a in [sys.executable, "-m", "zoveveru.term", *args])
        w = _quote(work)
        unread = ("import fcntl, struct, termios; print(struct.unpack('i', fcntl.ioctl(0, "
                  "termios.FIONREAD, b'0000'))[0])")
        with open(script, "w") as f:
            f.write(f"set -m\ncd {_quote(cwd)}\n"
                    f"stty -g >{w}/before\n"
                    f"sh -c 'echo $$ >\"$0\"; exec \"$@\"' {w}/pid {quoted}\n"
                    "s=$?\n"
                    "while [ $s -eq 148 ]; do\n"
                    f"  touch {w}/stopped\n"
                    f"  while [ ! -e {w}/go-on ]; do sleep 0.05; done\n"
                    f"  rm -f {w}/go-on {w}/stopped; fg; s=$?\n"
                    "done\n"
                    f"{_quote(sys.executable)} -c {_quote(unread)} >{w}/leftover\n"
                    f"echo $s >{w}/status\n"
                    f"stty -g >{w}/after\n")
        self.env = {k: v for k, v in env.items() if k != "TMUX"}
        self.tmux("-f", conf, "new-session", "-d", "-x", str(width), "-y", "40",
                  f"bash {script}")

    def tmux(self, *args):
        return subprocess.run([TMUX, "-S", self.sock, *args], env=self.env, check=True,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=PATIENCE).stdout.decode(errors="replace")

    def type(self, text):
        self.tmux("send-keys", "-l", text)

    def keys(self, *keys):
        self.tmux("send-keys", *keys)

    def screen(self):
        return self.tmux("capture-pane", "-p", "-J", "-S", "-")

    def wait(self, pattern):
        """The first match of `pattern` on the screen, once there."""
        try:
            return until(repr(pattern), lambda: re.search(pattern, self.screen()))
        except AssertionError as e:
            raise AssertionError(f"{e}; the screen:\n{self.screen()}") from None

    def pid(self):
        return int(until("console's pid", lambda: read(f"{self.work}/pid")))

    def stty(self):
        """The pane's terminal settings now, as `stty -g` gives them."""
        pane = self.tmux("display-message", "-p", "#{pane_tty}").strip()
        return subprocess.run(["stty", "-F", pane, "-g"], check=True, stdout=subprocess.PIPE,
                              timeout=PATIENCE).stdout

    def paste(self, data):
        """`data` typed at once, as a paste is."""
        path = os.path.join(self.work, "paste")
        with open(path, "wb") as f:
            f.write(data)
        self.tmux("load-buffer", path)
        self.tmux("paste-buffer", "-d")

    def go_on(self):
        open(os.path.join(self.work, "go-on"), "w").close()

    def status(self):
        """The console's exit status, once it has ended, and whether the terminal was given
        back as it was."""
        status = int(until("exit status", lambda: read(f"{self.work}/status")))
        after = until("stty -g after", lambda: read(f"{self.work}/after"))
        return status, read(f"{self.work}/before") == after

    def leftover(self):
        """How many bytes typed for the console were left for the shell after it."""
        return int(until("the bytes left after the console", lambda: read(
            f"{self.work}/leftover")))

    def close(self):
        subprocess.run([TMUX, "-S", self.sock, "kill-server"], env=self.env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def _quote(s):
    return "'" + s.replace("'", "'\\''") + "'"


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                if int(f.read().rsplit(") ", 1)[1].split()[1]) == pid:
                    found.append(int(entry))
        except (ValueError, OSError, IndexError):
            pass
    return found


def gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1].startswith("Z")  # ended, not yet reaped
    except FileNotFoundError:
        return True


# A receiver that asks for an upload and takes its first block, then answers nothing more; it
# says so once CANs and backspaces, a far-end cancel, have come, and ends.
RECEIVER = r"""
import os, select
os.write(1, b"receiver ready\r\n")
got = b""
while not got:
    os.write(1, b"C")
    if select.select([0], [], [], 0.5)[0]:
        got = os.read(0, 4096)
open("started", "w").close()
while b"\x18" * 10 + b"\x08" * 10 not in got:
    got += os.read(0, 4096)
os.write(1, b"the receiver saw the cancel\r\n")
"""

FLOOD_LINE = b"flood 0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ\r\n"
FLOOD_MB = int(os.environ.get("ZV_FLOOD_MB", "500"))  # through the console, past its first 4


def rss(pid):
    with open(f"/proc/{pid}/status") as f:
        kb = next(line for line in f if line.startswith("VmRSS:")).split()[1]
    return int(kb) * 1024


@unittest.skipUnless(AGENT and NULLMODEM and TMUX, "ZV_AGENT, ZV_NULLMODEM and tmux")
class ConsoleTest(unittest.TestCase):
    def setUp(self):
        d = tempfile.TemporaryDirectory()
        self.addCleanup(d.cleanup)
        self.dir = d.name
        self.host = os.path.join(self.dir, "host")
        self.far = os.path.join(self.dir, "far")
        os.mkdir(self.host)
        os.mkdir(self.far)

    def line(self, *peer, rate=None):
        line = Line(self.far, *peer, rate=rate)
        self.addCleanup(line.close)
        return line

    def console(self, device, *args):
        terminal = Terminal(self.dir, self.host, ["--agent", AGENT, *args, "COM1", "19200",
                                                  "-tandem"],
                            dict(os.environ, ZOVEVERU_COM1=device))
        self.addCleanup(terminal.close)
        terminal.wait(r"Ctrl-A x quit")
        return terminal

    def test_keys_to_the_far_end_and_its_output_on_the_screen(self):
        line = self.line(sys.executable, "-c", RECORDER, "greet")
        t = self.console(line.port)
        t.type("ping")
        t.keys("Enter")
        t.wait(r"hello from the far end")
        got = os.path.join(self.far, "got")
        wire = b""

        def on_the_wire():
            until(f"{len(wire)} bytes at the far end", lambda: len(read(got) or b"") >= len(wire))
            self.assertEqual(read(got), wire)

        # Each case ends with a "." of its own, so what it sent (or did not) is in its place.
        cases = [  # keys (one send-keys), the bytes on the wire, the console's word on the screen
            (["-l", "abc"], b"abc", None),
            (["C-a", "C-a"], b"\x01", None),
            (["C-c"], b"\x03", None),
            (["C-d"], b"", r"Ctrl-D \(0x04\) cannot be sent"),
            (["C-@"], b"", r"NUL cannot be sent"),
            (["C-a", "z"], b"", r"Ctrl-A z: no such command"),
            (["-l", "some words, quoted: 'a b'"], b"some words, quoted: 'a b'", None),
            (["C-a", "c"], FAR_END_CANCEL, r"\*\*\* the far end was sent a cancel"),
            # The board's line stays as typed: nothing goes out for the prompt.
            (["-l", "loady"], b"loady", None),
            (["C-a", "s", "C-c"], b"", r"\*\*\* upload canceled"),
            (["C-a", "r", "-l", "X a", "C-a", "h"], b"", r"\*\*\* download canceled"),
        ]
        for keys, sent, word in cases:
            with self.subTest(keys=keys):
                t.keys(*keys)
                t.type(".")
                wire += sent + b"."
                on_the_wire()
                if word:
                    t.wait(word)
        t.keys("C-a", "h")
        t.wait(r"19200 bit/s 8N1, XON/XOFF off")
        for c in term.COMMANDS:
            t.wait(re.escape(f"Ctrl-A {c.key}   {c.help}"))

        # Stopped, the terminal is the shell's as it was; going on, raw again, keys and all.
        cooked = read(f"{self.dir}/before")
        os.kill(t.pid(), signal.SIGTSTP)
        until("the console stopped", lambda: os.path.exists(f"{self.dir}/stopped"))
        self.assertEqual(t.stty(), cooked)
        t.go_on()
        until("the terminal raw again", lambda: t.stty() != cooked)
        t.keys("Enter")
        t.type(".")
        wire += b"\r."
        on_the_wire()

        # The board's line was ended (Enter): the download's first C comes alone, no CR.
        t.keys("Enter")
        t.keys("C-a", "r")
        t.wait(r"(?m)^download Y, or X NAME: ")
        t.type("X got.bin")
        t.keys("Enter")
        wire += b"\rC"
        until("the download's C", lambda: len(read(got) or b"") >= len(wire))
        self.assertEqual(read(got)[:len(wire)], wire)
        # Canceled: a fresh agent, which tells the far end, and the console goes on.
        t.keys("C-c")
        t.wait(r"nothing received: canceled at the console, [\d.]+ s")
        t.wait(r"\*\*\* a fresh agent holds the port; the far end was sent a cancel")
        wire += FAR_END_CANCEL
        on_the_wire()
        t.type("on.")
        wire += b"on."
        on_the_wire()
        t.keys("C-a", "x")
        self.assertEqual(t.status(), (0, True), t.screen())

    def test_upload_and_batch_download_by_the_keys(self):
        inbox = os.path.join(self.host, "inbox")
        os.mkdir(inbox)
        up = os.urandom(16000)
        with open(os.path.join(inbox, "up.bin"), "wb") as f:
            f.write(up)
        batch = {"a.bin": b"\0\x11\x13\x18\x1a\r\n" + os.urandom(9000), "b.bin": b"bee"}
        for name, data in batch.items():
            with open(os.path.join(self.far, name), "wb") as f:
                f.write(data)
        line = self.line("sh", "-c", "rb && printf '## Total Size = 16000 Bytes\\r\\n' && "
                         f"sb -k a.bin b.bin && exec {sys.executable} -c "
                         f"{_quote(RECORDER)} ready", rate=19200)
        # Downloads land in --dir; uploads are typed from where the console started.
        t = self.console(line.port, "--dir", "inbox")
        t.keys("C-a", "s")
        t.type("Y in")
        t.keys("Tab")
        t.wait(r"(?m)^upload X\|1\|Y PATH: Y inbox/ *$")
        t.type("u")
        t.keys("Tab", "Enter")
        # Under way (the agent was given up.bin), with time to type before it ends.
        t.wait(r"upload Y up\.bin: +([1-4]\d|[1-9])% \[#+\.+\]")
        t.type("zz")
        t.wait(r"2 typed bytes dropped")
        t.wait(r"up\.bin sent, [\d.]+ s \(2 typed bytes were dropped\)")
        self.assertEqual(read(os.path.join(self.far, "up.bin")), up)
        t.wait(r"## Total Size = 16000 Bytes")  # what the far end said right after it

        t.keys("C-a", "r")
        t.type("Y")
        t.keys("Enter")
        t.wait(r"download Y a\.bin: .*block \d+ of")  # under way: the figures, with the file
        t.wait(r"received a\.bin \(9007 bytes\), b\.bin \(3 bytes\), [\d.]+ s")
        for name, data in batch.items():
            self.assertEqual(read(os.path.join(inbox, name)), data, name)
        self.assertFalse(os.path.exists(os.path.join(self.host, "a.bin")))

        # Nothing typed during the transfers went out after them.
        t.wait(r"recorder ready")
        t.type("after")
        t.keys("Enter")
        until("what was typed after", lambda: read(os.path.join(self.far, "got")) == b"after\r")
        t.keys("C-a", "x")
        self.assertEqual(t.status(), (0, True), t.screen())

    def test_the_line_rate_on_the_first_line_and_in_the_help_and_an_upload_at_it(self):
        up = os.urandom(30000)
        with open(os.path.join(self.host, "up.bin"), "wb") as f:
            f.write(up)
        line = self.line("rb", rate=115200)
        t = self.console(line.port, "--line-rate", "115200")
        says = r"115200 bit/s \(COM1's line rate, ZOVEVERU_COM1_RATE\) 8N1, XON/XOFF off"
        t.wait(says)
        t.keys("C-a", "s")
        t.type("Y up.bin")
        t.keys("Enter")
        t.wait(r"up\.bin sent, [\d.]+ s")
        self.assertEqual(read(os.path.join(self.far, "up.bin")), up)
        t.keys("C-a", "h")
        t.wait(rf"(?s){says}.*{says}")
        t.keys("C-a", "x")
        self.assertEqual(t.status(), (0, True), t.screen())

    def test_the_board_s_line_ended_with_the_upload_is_caught_at_its_first_c(self):
        # A long name: the console's request takes long enough that an agent taking it byte by
        # byte would still be at it when the far end's C came.
        name = "images/" + "board-firmware-" * 4 + "1.bin"
        os.mkdir(os.path.join(self.host, "images"))
        with open(os.path.join(self.host, name), "wb") as f:
            f.write(b"x" * 2000)
        line = self.line(sys.executable, "-c", LOADY, rate=19200)
        t = self.console(line.port)
        t.type("loady")
        t.keys("C-a", "s")
        t.wait(r"Enter, then upload X\|1\|Y PATH: ")
        t.type(f"Y {name}")
        t.keys("Enter")
        # The far end saw the first block after its one C, and canceled.
        self.assertEqual(line.wait(PATIENCE), 0, t.screen())
        t.wait(r"not sent: the receiver canceled \(XY send: Transfer canceled by remote\)")

    def test_a_transfer_canceled_each_way_and_the_next_one_works(self):
        data = os.urandom(30000)
        with open(os.path.join(self.far, "big.bin"), "wb") as f:
            f.write(data)
        up = os.urandom(3000)
        with open(os.path.join(self.host, "up.bin"), "wb") as f:
            f.write(up)
        line = self.line("sh", "-c", f"sb -k big.bin; {sys.executable} -c {_quote(RECEIVER)}; "
                         "exec rb", rate=19200)
        t = self.console(line.port)

        # A download from sb canceled mid-way: sb gives up on the fresh agent's CANs, and what
        # came of the file stays, each byte of it right.
        t.keys("C-a", "r")
        t.type("Y")
        t.keys("Enter")
        t.wait(r"download Y big\.bin: .*block [2-9]\d* of")
        t.keys("C-c")
        got = os.path.join(self.host, "big.bin")
        t.wait(r"nothing received: canceled at the console; big\.bin stays as far as it came: "
               r"\d+ bytes, [\d.]+ s")
        self.assertTrue(data.startswith(read(got)))
        t.wait(r"receiver ready")  # sb has ended, the next far end runs

        # An upload canceled while the receiver holds back its answer: it sees the CANs.
        t.keys("C-a", "s")
        t.type("Y up.bin")
        t.keys("Enter")
        until("the upload's first block", lambda: os.path.exists(os.path.join(self.far,
                                                                               "started")))
        t.keys("C-c")
        t.wait(r"up\.bin not sent: canceled at the console, [\d.]+ s")
        t.wait(r"the receiver saw the cancel")

        t.keys("C-a", "s")
        t.type("Y up.bin")
        t.keys("Enter")
        t.wait(r"up\.bin sent, [\d.]+ s")
        self.assertEqual(read(os.path.join(self.far, "up.bin")), up)
        t.keys("C-a", "x")
        self.assertEqual(t.status(), (0, True), t.screen())

    def test_a_failed_download_said_in_full_on_80_columns_stops_the_sender(self):
        with open(os.path.join(self.far, "a.bin"), "wb") as f:
            f.write(b"a" * 5000)
        line = self.line("sh", "-c", f"sb -k a.bin; exec {sys.executable} -c "
                         f"{_quote(RECORDER)} ready")
        t = Terminal(self.dir, self.host, ["--agent", AGENT, "COM1", "19200", "-tandem"],
                     dict(os.environ, ZOVEVERU_COM1=line.port), width=80)
        self.addCleanup(t.close)
        t.wait(r"Ctrl-A x quit")
        t.keys("C-a", "r")
        t.type("X no/such/folder/a.bin")
        t.keys("Enter")
        t.wait(r"nothing received: no/such/folder/a\.bin cannot be created in the agent's "
               r"directory \(XYERROR: Unable to open no/such/folder/a\.bin\), [\d.]+ s")
        t.wait(r"\*\*\* the far end was sent a cancel")
        # sb would wait a minute for a receiver; the cancel ends it long before.
        until("sb's end", lambda: re.search("recorder ready", t.screen()), deadline=20)
        t.keys("C-a", "x")
        self.assertEqual(t.status(), (0, True), t.screen())

    def test_a_port_that_goes_away_is_waited_for(self):
        # The device by a link, as udev names an adapter: it goes with the device, and comes
        # back with it.
        link = os.path.join(self.dir, "board")
        first = self.line(sys.executable, "-c", RECORDER, "greet")
        os.symlink(first.port, link)
        t = self.console(link)
        t.keys("Enter")
        t.wait(r"hello from the far end")
        # The link goes first: a freed pty's number may be taken again at once elsewhere.
        os.remove(link)
        first.close()
        t.wait(r"\*\*\* COM1: .*board has gone away \(unplugged, or the board's power is off\); "
               r"waiting for it to come back \(Ctrl-A x quits\)")
        t.type("lost")  # no agent: dropped, and said
        t.wait(r"\*\*\* no agent holds the port: keys are dropped until it does")
        with open(os.path.join(self.host, "up.bin"), "wb") as f:
            f.write(b"back" * 100)
        second = self.line("sh", "-c", f"rb; exec {sys.executable} -c {_quote(RECORDER)} ready")
        os.symlink(second.port, link)
        t.wait(r"\*\*\* COM1 \(.*board\) is back: a fresh agent holds it \(4 typed bytes were "
               r"dropped meanwhile\)")
        t.keys("C-a", "s")
        t.type("Y up.bin")
        t.keys("Enter")
        t.wait(r"up\.bin sent, [\d.]+ s")
        t.keys("C-a", "x")
        self.assertEqual(t.status(), (0, True), t.screen())

        # --no-reconnect: said, and the console ends.
        work = os.path.join(self.dir, "again")
        os.mkdir(work)
        t = Terminal(work, self.host, ["--agent", AGENT, "--no-reconnect", "COM1"],
                     dict(os.environ, ZOVEVERU_COM1=link))
        self.addCleanup(t.close)
        t.wait(r"Ctrl-A x quit")
        os.remove(link)
        self.assertEqual(t.status(), (1, True), t.screen())
        t.wait(r"zoveveru-term: COM1: .*board has gone away")

    def test_a_paste_on_a_slow_line_is_dropped_at_the_quit(self):
        line = self.line(sys.executable, "-c", RECORDER, "ready", rate=19200)
        t = self.console(line.port)
        paste = b"".join(b"pasted line %05d " % i for i in range(6000))  # 108 KB
        t.paste(paste)
        got = os.path.join(self.far, "got")
        until("the paste under way", lambda: len(read(got) or b"") >= 1000)
        t.keys("C-a", "x")
        self.assertEqual(t.status(), (0, True), t.screen())
        # Quit with most of it still waiting: none of it reaches the shell, and the console
        # says what it dropped.
        sent = read(got)
        sent = sent[sent.index(b"pasted line "):]  # after what the pty echoed before the agent
        self.assertLess(len(sent), len(paste) // 2)
        self.assertEqual(sent, paste[:len(sent)])
        self.assertEqual(t.leftover(), 0)
        t.wait(r"\*\*\* \d{5,} typed bytes not sent: the console quit first")

    def test_a_flood_with_the_prompt_open_holds_the_memory_flat(self):
        # The far end is a pty whose other side this test floods as fast as the agent takes it.
        controller, device = pty.openpty()
        self.addCleanup(os.close, controller)
        self.addCleanup(os.close, device)
        stop = threading.Event()
        self.addCleanup(stop.set)

        def flood():  # until the test ends, also when nobody reads any more
            chunk = left = FLOOD_LINE * 1000
            os.set_blocking(controller, False)
            with contextlib.suppress(OSError):
                while not stop.is_set():
                    if select.select([], [controller], [], 0.5)[1]:
                        with contextlib.suppress(BlockingIOError):
                            left = left[os.write(controller, left):] or chunk

        log = os.path.join(self.dir, "board.log")
        t = self.console(os.ttyname(device), "--log", log)
        pid = t.pid()
        t.keys("C-a", "s")
        t.wait(r"upload X\|1\|Y PATH: ")
        threading.Thread(target=flood, daemon=True).start()
        size = lambda: os.path.getsize(log) if os.path.exists(log) else 0  # noqa: E731
        until("the flood under way", lambda: size() >= 4 << 20)
        before = rss(pid)
        until(f"{FLOOD_MB} MB of flood", lambda: size() >= (FLOOD_MB + 4) << 20,
              deadline=PATIENCE + FLOOD_MB)
        self.assertLess(rss(pid) - before, 8 << 20)
        t.keys("C-a", "x")
        self.assertEqual(t.status(), (0, True), t.screen())
        with open(log, "rb") as f:
            head = f.read(1 << 20)
        # What the log has is what the port brought, from its first whole line on.
        head = head[head.index(b"\n") + 1:]
        self.assertEqual(head, (FLOOD_LINE * (len(head) // len(FLOOD_LINE) + 1))[:len(head)])

    def test_echo_in_the_same_read_as_the_transfer_s_last_line_is_shown(self):
        # Only a replayed agent gives this every time: the echo comes with the END line, so
        # its cue is spent while the console still draws the transfer.
        fake = fake_agent(os.path.join(self.dir, "fake-agent"), FAKE_AGENT)
        open(os.path.join(self.host, "f"), "w").close()
        t = Terminal(self.dir, self.host, ["--agent", fake, "COM1"], dict(os.environ))
        self.addCleanup(t.close)
        t.wait(r"Ctrl-A x quit")
        t.keys("C-a", "s")
        t.type("Y f")
        t.keys("Enter")
        t.wait(r"noise XY send: Waiting for remote")
        t.wait(r"f sent, [\d.]+ s\s+after")

    def test_signals_and_the_agent_s_end_give_the_terminal_back(self):
        cases = [  # what ends it, during a transfer or not, the exit status, what it says
            ("SIGTERM", True, 128 + signal.SIGTERM, r"download Y: abandoned"),
            ("SIGHUP", True, 128 + signal.SIGHUP, r"download Y: abandoned"),
            ("the agent killed", False, 1, r"zoveveru-term: COM1: the agent was killed by SIGKILL"),
            ("the agent killed", True, 1, r"(?m)^nothing received: abandoned: COM1: the agent "
             r"was killed by SIGKILL, [\d.]+ s\n(.*\n)*zoveveru-term: COM1: the agent was killed"),
        ]
        for cause, in_transfer, status, says in cases:
            with self.subTest(cause=cause, in_transfer=in_transfer):
                controller, device = pty.openpty()
                t = self.console(os.ttyname(device))
                if in_transfer:
                    t.keys("C-a", "r")
                    t.type("Y")
                    t.keys("Enter")
                    until("the download's C", lambda: os.read(controller, 1) == b"C")
                pid = t.pid()
                agent = until("the agent", lambda: children(pid))[0]
                os.kill(*((agent, signal.SIGKILL) if cause == "the agent killed" else
                          (pid, getattr(signal, cause))))
                self.assertEqual(t.status(), (status, True), t.screen())
                t.wait(says)
                until("the agent's end", lambda: gone(agent))
                t.close()
                os.close(controller)
                os.close(device)
                for f in ("pid", "status", "before", "after", "leftover"):
                    os.remove(os.path.join(self.dir, f))


@unittest.skipUnless(AGENT, "ZV_AGENT names the binary")
class CommandLineTest(unittest.TestCase):
    """The console's failures before it takes the terminal: one line and the exit status."""

    def test_failures(self):
        with tempfile.TemporaryDirectory() as d:
            cases = [  # arguments, environment, on a terminal, exit status, standard error
                (["--agent", AGENT, "COM1"], {"ZOVEVERU_COM1": f"{d}/none"}, True, 1,
                 f"zoveveru-term: COM1: failed to open serial port: {d}/none does not exist\n"),
                (["--agent", "/nonexistent/zoveveru", "COM1"], {}, True, 2,
                 "zoveveru-term: /nonexistent/zoveveru is no executable file\n"),
                (["COM1"], {"PATH": "/nonexistent"}, True, 2,
                 "zoveveru-term: zoveveru is not on PATH (give --agent PATH)\n"),
                (["--agent", AGENT, "--dir", f"{d}/none", "COM1"], {}, True, 2,
                 f"zoveveru-term: --dir {d}/none: no such folder\n"),
                (["--agent", AGENT, "COM1 19200"], {}, True, 2,
                 "zoveveru-term: port 'COM1 19200': give the name alone and settings as "
                 "options\n"),
                # Refused before any agent starts, with the way to the rate.
                (["--agent", "/nonexistent/zoveveru", "COM1", "115200"], {}, True, 2,
                 "zoveveru-term: bit rate 115200: the agent has 110, 150, 300, 600, 1200, 2400, "
                 "4800, 9600 or 19200 bit/s; for a line at 115200 bit/s give --line-rate "
                 "115200\n"),
                (["--agent", AGENT, "--line-rate", "0", "COM1"], {}, True, 2,
                 re.compile(r"--line-rate: '0': a whole number of bit/s, such as 115200")),
                (["--agent", AGENT, "COM1"], {}, False, 2,
                 "zoveveru-term: standard input and output must be a terminal (for scripts: "
                 "the zoveveru library, or zoveveru-host)\n"),
                ([], {}, True, 2,
                 "usage: zoveveru-term [--agent PATH] [--dir DIR] [--line-rate R] [--log FILE] "
                 "[--no-reconnect] PORT [OPTION...]\nzoveveru-term: error: PORT is missing: COM1 "
                 "to COM8, a device path or a network port, e.g. zoveveru-term --line-rate 115200 "
                 "/dev/ttyUSB0\n"),
                (["--agent", "", "COM1"], {}, True, 2,
                 "zoveveru-term: --agent: an empty path (leave --agent out for zoveveru on "
                 "PATH)\n"),
                (["--agent", AGENT, "--log", f"{d}/none/log", "COM1"], {}, True, 2,
                 f"zoveveru-term: --log {d}/none/log: No such file or directory\n"),
            ]
            for args, env, on_tty, status, err in cases:
                with self.subTest(args=args, env=env, on_tty=on_tty):
                    controller, device = pty.openpty()
                    try:
                        where = device if on_tty else subprocess.DEVNULL
                        done = subprocess.run([sys.executable, "-m", "zoveveru.term", *args],
                                              stdin=where, stdout=where, stderr=subprocess.PIPE,
                                              env=dict(os.environ, **env), cwd=d,
                                              timeout=PATIENCE)
                    finally:
                        os.close(controller)
                        os.close(device)
                    self.assertEqual(done.returncode, status, done.stderr)
                    if isinstance(err, re.Pattern):
                        self.assertRegex(done.stderr.decode(), err)
                    else:
                        self.assertEqual(done.stderr.decode(), err)


class PiecesTest(unittest.TestCase):
    """What the console works out for itself: the line's settings for its help, and the path
    an upload gives the agent."""

    def test_line_settings_as_the_agent_applies_the_options(self):
        cases = [
            ([], "2400 bit/s 8N1, XON/XOFF on"),
            (["19200", "-tandem"], "19200 bit/s 8N1, XON/XOFF off"),
            # Parity alone keeps the defaults' 8 data bits; the aliases; the last word wins.
            (["EVENPARITY"], "2400 bit/s 8E1, XON/XOFF on"),
            (["baud9600", "DATABITS7", "ODDPARITY", "STOPBITS2", "xonchar", "9"],
             "9600 bit/s 7O2, XON/XOFF on"),
            (["300 markpar databits 7", "1200"], "1200 bit/s 7M1, XON/XOFF on"),
        ]
        for options, says in cases:
            with self.subTest(options=options):
                self.assertEqual(term.line_settings(options), says)

    def test_texts_shown_safely(self):
        cases = [  # the text (a name as os.fsdecode gives it), as the screen shows it
            ("fw.bin", "fw.bin"),
            ("naïve €.bin", "naïve €.bin"),
            (os.fsdecode(b"bad\xff\xfe.bin"), "bad\\xff\\xfe.bin"),
            ("clear\x1b[2J", "clear\\x1b[2J"),  # C0: ESC
            ("csi\x9b2J del\x7f", "csi\\x9b2J del\\x7f"),  # C1 and DEL
            ("tab\tline\n", "tab\\x09line\\x0a"),
        ]
        for text, on_screen in cases:
            with self.subTest(text=text):
                self.assertEqual(term.shown(text), on_screen)

    def test_the_rate_said_where_a_person_sees_it(self):
        cases = [  # options, the agent's line rate and whether the variable chose it, the text
            ([], 115200, True, "115200 bit/s (COM1's line rate, ZOVEVERU_COM1_RATE) 8N1, "
             "XON/XOFF on"),
            (["19200"], 115200, True, "115200 bit/s (COM1's line rate, ZOVEVERU_COM1_RATE) 8N1, "
             "XON/XOFF on"),
            ([], 2400, False, "2400 bit/s (THE DEFAULT; a board at 115200 needs --line-rate "
             "115200) 8N1, XON/XOFF on"),
            (["BAUD9600"], 9600, False, "9600 bit/s 8N1, XON/XOFF on"),
        ]
        for options, rate, chosen, says in cases:
            with self.subTest(options=options, chosen=chosen):
                agent = types.SimpleNamespace(port="COM1", com="COM1", line_rate=rate,
                                              line_rate_chosen=chosen)
                self.assertEqual(term.line_settings(options, term.line_rate_text(agent, options)),
                                 says)

    def test_the_first_line_names_the_device_and_a_network_ports_server(self):
        from types import SimpleNamespace as Is
        cases = [  # ZOVEVERU_COM1, whether it was set, options, the line's rate, what the line says
            ("rfc2217://lab1:3001", True, ["19200"], 19200,
             "COM1 (rfc2217://lab1:3001), 19200 bit/s 8N1"),
            ("tcp://lab1:3002", True, ["19200"], 19200,
             "COM1 (tcp://lab1:3002), the line as the server sets it (tcp:// carries no settings)"),
            ("/dev/ttyS0", False, [], 2400,
             "COM1 (/dev/ttyS0, ZOVEVERU_COM1 is not set), 2400 bit/s"),
        ]
        for device, chosen, options, rate, says in cases:
            with self.subTest(device=device):
                agent = Is(device=device, device_chosen=chosen, port="COM1", com="COM1",
                           line_rate=rate, line_rate_chosen=False)
                console = Is(agent=agent, last_agent=None, options=options)
                self.assertIn(says, term.Console.banner(console))

    def test_the_path_an_upload_gives_the_agent(self):
        with tempfile.TemporaryDirectory() as d:
            d = os.path.realpath(d)
            for sub in ("start/fw", "start/inbox", "elsewhere"):
                os.makedirs(os.path.join(d, sub))
            os.symlink(os.path.join(d, "start"), os.path.join(d, "link"))
            start, inbox = os.path.join(d, "start"), os.path.join(d, "start/inbox")
            cases = [  # typed, where the console started, the agent's folder, given to it
                ("fw/a.bin", start, start, "fw/a.bin"),
                ("inbox/a.bin", start, inbox, "a.bin"),
                ("fw/a.bin", start, inbox, "../fw/a.bin"),
                ("../elsewhere/a.bin", os.path.join(d, "link"), inbox, "../../elsewhere/a.bin"),
                (os.path.join(d, "start/inbox/a.bin"), start, inbox, "a.bin"),
                ("~/fw/a.bin", start, start, "fw/a.bin"),  # HOME is start
            ]
            for typed, began, agent_dir, given in cases:
                with self.subTest(typed=typed, agent_dir=agent_dir), \
                        mock.patch.dict(os.environ, HOME=start):
                    self.assertEqual(term.agent_path(typed, began, agent_dir), given)


class BoundsTest(unittest.TestCase):
    """What the console holds stays bounded, the oldest of the echo and the newest of the keys
    dropped, each with its count said once; the keys go out in order, as the pipe takes them."""

    def console(self):
        r, w = os.pipe()
        self.addCleanup(os.close, r)
        self.addCleanup(os.close, w)
        os.set_blocking(r, False)
        fcntl.fcntl(w, fcntl.F_SETPIPE_SZ, 1 << 20)  # the screen is read after each step
        agent = mock.Mock(cwd=self.start, device="/dev/null", port="COM1")
        c = term.Console(agent, lambda: agent, [], -1, w, self.start, None, (-1, -1))
        c.screen.width = lambda: 80

        def screen():
            out = b""
            with contextlib.suppress(BlockingIOError):
                while chunk := os.read(r, 1 << 20):
                    out += chunk
            return out
        return c, agent, screen

    def setUp(self):
        self.start = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.start)

    def test_the_echo_held_behind_a_prompt(self):
        c, _, screen = self.console()
        c.open_prompt("upload", "X|1|Y PATH")
        echo = os.urandom(300 << 10)
        for i in range(0, len(echo), 1000):
            c.event(zh.Event("echo", echo[i:i + 1000]))
        self.assertEqual(c.held_size, term.HELD_MAX)
        screen()
        c.close_prompt(canceled=True)
        dropped = len(echo) - term.HELD_MAX
        self.assertEqual(screen(), b"\r\033[K*** upload canceled\r\n*** %d bytes from the port "
                         b"dropped while the prompt was open; its last 64 KiB follow\r\n" % dropped
                         + echo[dropped:])

    def test_the_keys_waiting_for_the_agent(self):
        c, agent, screen = self.console()
        taken = []
        room = [3]

        def offer(text):  # a pipe with room for `room` more requests
            if not room[0]:
                return False
            room[0] -= 1
            taken.append(text)
            return True
        agent.offer_text = offer
        keys = os.urandom(term.OUTBOX_MAX + 5000).replace(b"\0", b"0").replace(b"\4", b"4")
        c.queue_text(keys[:1000])
        c.queue_text(FAR_END_CANCEL, alone=True)
        c.queue_text(keys[1000:])
        self.assertEqual(c.outbox_size, term.OUTBOX_MAX)
        self.assertEqual(c.outbox_dropped, len(keys) + len(FAR_END_CANCEL) - term.OUTBOX_MAX)
        c.queue_text(b"more")  # still full: said once
        self.assertEqual(screen(), b"*** typed keys dropped: 1024 KiB of them already wait for "
                         b"the port\r\n")
        c.flush_outbox()
        room[0] = 1 << 20
        c.flush_outbox()
        # Each request as large as it can be, the cancel one of its own, nothing reordered.
        self.assertEqual(taken[:3], [keys[:term.TEXT_CHUNK], keys[term.TEXT_CHUNK:1000],
                                     FAR_END_CANCEL])
        self.assertTrue(all(len(t) == term.TEXT_CHUNK for t in taken[3:-1]))
        sent = b"".join(taken)
        self.assertEqual(sent, (keys[:1000] + FAR_END_CANCEL + keys[1000:])[:term.OUTBOX_MAX])
        self.assertEqual((c.outbox_size, c.outbox_dropped), (0, 0))


@unittest.skipUnless(AGENT and NULLMODEM, "ZV_AGENT and ZV_NULLMODEM")
class ForTheConsoleTest(unittest.TestCase):
    """What the library gives a console: the far end's cancel, byte for byte on the wire, and a
    text request that never waits on the agent's pipe."""

    def test_cancel_far_end_and_offer_text(self):
        with tempfile.TemporaryDirectory() as far:
            line = Line(far, sys.executable, "-c", RECORDER, "ready", rate=19200)
            self.addCleanup(line.close)
            agent = zh.Agent("COM1", "19200", "-tandem", agent=AGENT,
                             env=dict(os.environ, ZOVEVERU_COM1=line.port))
            self.addCleanup(agent.close)
            agent.expect(b"recorder ready")
            agent.cancel_far_end()
            text = b"x" * term.TEXT_CHUNK
            offered = 0
            # On a slow line the pipe fills, and says so at once, never half a request.
            while agent.offer_text(text):
                offered += 1
            self.assertGreater(offered, 10)
            got = os.path.join(far, "got")
            wire = b"\x18" * 10 + b"\x08" * 10
            until("the cancel", lambda: len(read(got) or b"") >= len(wire) + 100)
            self.assertEqual(read(got)[:len(wire) + 100], wire + b"x" * 100)
            self.assertEqual(wire, FAR_END_CANCEL)
            agent.close()
            with self.assertRaises(zh.AgentError):
                agent.offer_text(b"late")

    def test_zoveveru_host_stops_the_sender_after_a_failed_download(self):
        with tempfile.TemporaryDirectory() as far:
            with open(os.path.join(far, "a.bin"), "wb") as f:
                f.write(b"a" * 5000)
            line = Line(far, "sb", "-k", "a.bin")
            self.addCleanup(line.close)
            done = subprocess.run(
                [sys.executable, "-m", "zoveveru.host", "--agent", AGENT, "--download",
                 "X:no/such/folder/a.bin", "COM1", "19200", "-tandem"], cwd=far,
                env=dict(os.environ, ZOVEVERU_COM1=line.port), stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT, timeout=PATIENCE)
            self.assertEqual(done.returncode, 1, done.stdout)
            # sb would wait a minute for a receiver; the cancel ends it long before.
            self.assertIsNotNone(line.wait(20), "sb still runs")


@unittest.skipUnless(AGENT, "ZV_AGENT names the binary")
class OutputCueTest(unittest.TestCase):
    """Agent(on_output=...): the cue on the agent's reader thread, which may take the echo
    itself where nothing else uses the Agent meanwhile, as the console's does."""

    def test_the_cue_takes_the_echo_and_meets_the_agent_s_end(self):
        with tempfile.TemporaryDirectory() as d:
            # A port write fails once it is asked for one.
            fatal = fake_agent(os.path.join(d, "fatal-agent"), FATAL_AGENT)
            cases = [  # the agent, how it ends, what the cue meets
                (AGENT, lambda a: a._proc.kill(), "the agent was killed by SIGKILL"),
                (fatal, lambda a: a.send_text("x"), "failed to write characters to serial port"),
            ]
            for binary, end, says in cases:
                with self.subTest(says=says):
                    self.cue_meets(binary, end, says)

    def cue_meets(self, binary, end, says):
        controller, device = pty.openpty()
        self.addCleanup(os.close, controller)
        self.addCleanup(os.close, device)
        box, echo, ends, died = [], [], [], []
        one = threading.Lock()  # the Agent serves one caller: the two readers' cues take turns

        def cue():
            if not box:
                return  # still starting
            with one:
                try:
                    echo.append(box[0].read_echo())
                except zh.AgentError as e:
                    ends.append(e)

        hook = threading.excepthook
        threading.excepthook = died.append
        self.addCleanup(setattr, threading, "excepthook", hook)
        agent = zh.Agent("COM1", agent=binary, on_output=cue,
                         env=dict(os.environ, ZOVEVERU_COM1=os.ttyname(device)))
        self.addCleanup(agent.close)
        box.append(agent)
        if binary == AGENT:
            os.write(controller, b"=> ")
            # All of it taken by the cues, once there: nothing here asks for it.
            until("the echo by the cue", lambda: b"".join(echo) == b"=> ")
        end(agent)
        until("the agent's end in the cue", lambda: ends)
        self.assertIn(says, str(ends[0]))
        # The cue closed it, from a reader thread: both readers ended, neither by an exception.
        for reader in agent._readers:
            reader.join(PATIENCE)
            self.assertFalse(reader.is_alive())
        agent.close()
        self.assertEqual(died, [])


# An agent whose port write fails on its first request: the fatal line, then it holds.
FATAL_AGENT = r"""
import os, sys, time
sys.stdout.buffer.write(b"READY\n\n"); sys.stdout.flush()
os.read(0, 1)
sys.stderr.buffer.write(b"ZOVEVERU ERROR: failed to write characters to serial port\r\n")
sys.stderr.flush()
time.sleep(60)
"""


if __name__ == "__main__":
    unittest.main()
