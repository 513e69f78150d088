"""zoveveru-term in a real terminal (tmux), against lrzsz and small far ends over the null modem.

    PYTHONPATH=python ZV_AGENT=build/zoveveru ZV_NULLMODEM=build/testkit/zv-nullmodem \
        python3 -m unittest -v test_term

The screen is matched as a person reads it, loosely; the bytes on the wire exactly.
"""
import os
import pty
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from unittest import mock

import zoveveru as zh
from zoveveru import term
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
    """A tmux server of its own with one pane of 150 x 40: it notes `stty -g`, runs the console
    in `cwd` with `args`, notes its pid and its exit status, and `stty -g` again."""

    def __init__(self, work, cwd, args, env):
        self.work = work
        self.sock = os.path.join(work, "tmux.sock")
        conf = os.path.join(work, "tmux.conf")
        with open(conf, "w") as f:
            f.write("set -g remain-on-exit on\nset -g history-limit 10000\n")
        script = os.path.join(work, "pane.sh")
        quoted = " ".join(_quote(a) for a in [sys.executable, "-m", "zoveveru.term", *args])
        with open(script, "w") as f:
            f.write(f"cd {_quote(cwd)}\n"
                    f"stty -g >{_quote(work)}/before\n"
                    f"sh -c 'echo $$ >\"$0\"; exec \"$@\"' {_quote(work)}/pid {quoted}\n"
                    f"echo $? >{_quote(work)}/status\n"
                    f"stty -g >{_quote(work)}/after\n")
        self.env = {k: v for k, v in env.items() if k != "TMUX"}
        self.tmux("-f", conf, "new-session", "-d", "-x", "150", "-y", "40", f"sh {script}")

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

    def status(self):
        """The console's exit status, once it has ended, and whether the terminal was given
        back as it was."""
        status = int(until("exit status", lambda: read(f"{self.work}/status")))
        after = until("stty -g after", lambda: read(f"{self.work}/after"))
        return status, read(f"{self.work}/before") == after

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

        # The board's line was ended (Enter): the download's first C comes alone, no CR.
        t.keys("Enter")
        t.keys("C-a", "r")
        t.wait(r"(?m)^download Y, or X NAME: ")
        t.type("X got.bin")
        t.keys("Enter")
        wire += b"\rC"
        until("the download's C", lambda: len(read(got) or b"") >= len(wire))
        self.assertEqual(read(got)[:len(wire)], wire)
        t.keys("C-c")
        t.wait(r"Ctrl-C again quits and ends it\] download X got\.bin: waiting for the sender")
        t.keys("C-c")
        self.assertEqual(t.status(), (0, True), t.screen())
        t.wait(r"download X got\.bin: abandoned")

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
            ("the agent killed", False, 1, r"zoveveru-term: COM1: the agent ended"),
        ]
        for cause, in_transfer, status, says in cases:
            with self.subTest(cause=cause):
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
                for f in ("pid", "status", "before", "after"):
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
                (["--agent", AGENT, "COM1"], {}, False, 2,
                 "zoveveru-term: standard input and output must be a terminal (for scripts: "
                 "the zoveveru library, or zoveveru-host)\n"),
                ([], {}, True, 2, re.compile(r"^usage: zoveveru-term .*PORT", re.S)),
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
                    if isinstance(err, str):
                        self.assertEqual(done.stderr.decode(), err)
                    else:
                        self.assertRegex(done.stderr.decode(), err)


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

    def test_the_first_line_names_the_device_and_a_network_ports_server(self):
        from types import SimpleNamespace as Is
        cases = [  # ZOVEVERU_COM1, whether it was set, options, what the line says
            ("rfc2217://lab1:3001", True, ["19200"], "COM1 (rfc2217://lab1:3001), 19200 bit/s 8N1"),
            ("tcp://lab1:3002", True, ["19200"],
             "COM1 (tcp://lab1:3002), the line as the server sets it (tcp:// carries no settings)"),
            ("/dev/ttyS0", False, [], "COM1 (/dev/ttyS0, ZOVEVERU_COM1 is not set), 2400 bit/s"),
        ]
        for device, chosen, options, says in cases:
            with self.subTest(device=device):
                console = Is(agent=Is(device=device, device_chosen=chosen, port="COM1"),
                             options=options)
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


@unittest.skipUnless(AGENT, "ZV_AGENT names the binary")
class OutputCueTest(unittest.TestCase):
    """Agent(on_output=...): the cue on the agent's reader thread, which may take the echo
    itself where nothing else uses the Agent meanwhile, as the console's does."""

    def test_the_cue_takes_the_echo_and_meets_the_agent_s_end(self):
        with tempfile.TemporaryDirectory() as d:
            # A port write fails once it is asked for one.
            fatal = fake_agent(os.path.join(d, "fatal-agent"), FATAL_AGENT)
            cases = [  # the agent, how it ends, what the cue meets
                (AGENT, lambda a: a._proc.kill(), "the agent ended"),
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

        def cue():
            if not box:
                return  # still starting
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
