"""Uploads into U-Boot's loadx and loady on the qemu board, checked by U-Boot's own crc32.

    PYTHONPATH=python:tests/python ZV_AGENT=$PWD/build/zoveveru python3 tests/board/test_board.py

lrzsz's sb straight on the console, as under a terminal program; the agent on the board's port
driven by raw requests; the README's board script, as the README gives it, with the host
library of this source tree, on a board at its prompt and on one booting; and the README's flow
at the console, by the keys of zoveveru-term in a real terminal (tmux, with the Python tests'
terminal: tests/python on PYTHONPATH), on a booting board. ZV_BOARD_LOGS names
the folder for the board's logs (a folder in it for each class). Exit status 77 when nothing ran
because the board cannot run here.
"""
import os
import random
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zlib
from pathlib import Path

import test_term
import uboot

AGENT = os.environ.get("ZV_AGENT", "")
LOGS = os.environ.get("ZV_BOARD_LOGS") or os.path.join(tempfile.gettempdir(), "zv-board")
PATIENCE = 120  # seconds for one transfer; a few on an idle machine
STATUS_END = b"\n\r\0"

# Random bytes, 40 whole KiB and a rest 2 bytes short of a whole 128-byte block, so that
# YMODEM sends both block sizes and XMODEM pads. U-Boot's loadx takes three or more 0x1A at the
# end of a block for padding and drops them (a file's own too); the two here it keeps, so that
# ${filesize} and the CRC over it show the padding the agent sent.
DATA = random.Random(21).randbytes(40 * 1024 + 1022)
PADDED = DATA + b"\x1a" * (-len(DATA) % 128)
TOP = Path(__file__).resolve().parents[2]


class Agent:
    """The agent on `port`; `send` writes requests, `until` waits for its standard output."""

    def __init__(self, port, cwd):
        env = dict(os.environ, ZOVEVERU_COM1=port)
        env.pop("ZOVEVERU_TIME_SCALE", None)  # U-Boot's waits are real ones
        # U-Boot's console knows no XON/XOFF.
        self.proc = subprocess.Popen([AGENT, "COM1", "19200", "-tandem"], cwd=cwd, env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.out = b""
        self.seen = 0  # `until` looks from here on
        self.until(b"READY\n\n")

    def send(self, *requests):
        self.proc.stdin.write(b"".join(r.encode() + b"\x04" for r in requests))
        self.proc.stdin.flush()

    def until(self, pattern, timeout=PATIENCE):
        regex = pattern if isinstance(pattern, re.Pattern) else re.compile(re.escape(pattern))
        fd = self.proc.stdout.fileno()
        deadline = time.monotonic() + timeout
        while (m := regex.search(self.out, self.seen)) is None:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0] or \
                    not (chunk := os.read(fd, 65536)):
                raise AssertionError(f"no {regex.pattern!r} from the agent in {timeout} s; "
                                     f"it wrote last: {self.out[-400:]!r}")
            self.out += chunk
        self.seen = m.end()
        return m

    def close(self):
        self.proc.terminate()
        _, err = self.proc.communicate(timeout=30)
        return err


def crc32(con, length):
    """U-Boot's crc32 of `length` bytes at ${loadaddr}, asked on the console."""
    out = con.command(f"crc32 ${{loadaddr}} {length:x}")
    return int(re.search(r"==> ([0-9a-f]{8})", out)[1], 16)


@unittest.skipUnless(AGENT, "ZV_AGENT names the agent binary")
class OnTheBoard(uboot.BoardCase):
    """A board for the whole class: booted to its prompt, or `held` for the class to start."""
    logs = LOGS

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        with open(os.path.join(self.dir.name, "fw.bin"), "wb") as f:
            f.write(DATA)
        if not self.held:
            # At the prompt, with nothing left of an earlier case.
            with self.board.console() as con:
                con.command("")


class UBootUploads(OnTheBoard):
    @unittest.skipUnless(shutil.which("sb"), "lrzsz's sb is not installed")
    def test_lrzsz_sb_into_loady(self):
        with self.board.console() as con:
            con.send("loady\r")
            con.expect(b"## Ready for binary (ymodem) download")
            # sb on the console's own descriptor, as a terminal program runs it.
            sb = subprocess.run(["sb", "fw.bin"], cwd=self.dir.name, stdin=con.fd, stdout=con.fd,
                                stderr=subprocess.PIPE, timeout=PATIENCE)
            self.assertEqual(sb.returncode, 0, sb.stderr[-500:])
            size = con.expect(re.compile(rb"## Total Size += 0x[0-9a-f]+ = (\d+) Bytes"))
            self.assertEqual(int(size[1]), len(DATA))
            con.expect(uboot.PROMPT)
            self.assertEqual(crc32(con, len(DATA)), zlib.crc32(DATA))

    def test_agent_uploads(self):
        # (U-Boot's command, the protocol letter, what U-Boot stores)
        cases = [("loady", "Y", DATA), ("loadx", "X", PADDED), ("loadx", "1", PADDED)]
        for command, protocol, stored in cases:
            with self.subTest(f"{command} U{protocol}"):
                agent = Agent(self.board.port, self.dir.name)
                try:
                    self.upload(agent, command, protocol, stored)
                finally:
                    err = agent.close()
                    self.board.note(f"the agent's output, {command} U{protocol}", agent.out)
                self.assertEqual(err, b"")

    def upload(self, agent, command, protocol, stored):
        agent.send(f"T {command}\r")
        name = "ymodem" if command == "loady" else "xmodem"
        agent.until(f"## Ready for binary ({name}) download".encode())
        agent.send(f"U{protocol} fw.bin")
        outcome = agent.until(re.compile(rb"XY send: (.*)\n\r\0XY send: END" + STATUS_END))
        self.assertIn(outcome[1], (b"Transfer complete", b"Batch transfer complete"),
                      agent.out[-400:])
        self.assertNotIn(b"XYERROR", agent.out)
        size = agent.until(re.compile(rb"## Total Size += 0x[0-9a-f]+ = (\d+) Bytes"))
        self.assertEqual(int(size[1]), len(stored))
        agent.until(b"\n" + uboot.PROMPT)
        # What U-Boot stored, and the file's own length of it: the check a person makes.
        for length, data in {len(stored): stored, len(DATA): DATA}.items():
            agent.send(f"T crc32 ${{loadaddr}} {length:x}\r")
            crc = agent.until(re.compile(rb"==> ([0-9a-f]{8})\r\n" + re.escape(uboot.PROMPT)))
            self.assertEqual(int(crc[1], 16), zlib.crc32(data), f"crc32 of {length} bytes")


def marked_block(page, marker):
    """The indented block of a documentation page (`page`, from the top of the tree) after the
    comment line holding `marker` (the test that runs it), as it stands."""
    lines = (TOP / page).read_text().splitlines()
    at = next((i for i, line in enumerate(lines) if line.startswith("<!--") and marker in line),
              None)
    if at is None:
        raise AssertionError(f"{page} has no block marked {marker!r}")
    block = []
    for line in lines[at + 1:]:
        if line.startswith("    "):
            block.append(line[4:])
        elif block and line:
            break
        elif block:
            block.append("")
    return "\n".join(block) + "\n"


def readme_script():
    """The README's board script: the block marked with this file's name."""
    return marked_block("README.md", "tests/board/test_board.py")


class ReadmeScriptCase(OnTheBoard):
    """Runs the README's board script on fw.bin, on the board's port (its device path) unless
    `port` is given, with `zoveveru` on PATH: the agent, or `agent` (a program in its place)."""

    def start_script(self, port=None, agent=None):
        bin_dir = tempfile.mkdtemp(prefix="bin", dir=self.dir.name)
        script = os.path.join(self.dir.name, "uboot-load.py")
        with open(script, "w") as f:
            f.write(readme_script())
        zoveveru = os.path.join(bin_dir, "zoveveru")
        if agent is None:
            os.symlink(os.path.abspath(AGENT), zoveveru)
        else:
            with open(zoveveru, "w") as f:
                f.write(agent)
            os.chmod(zoveveru, 0o755)
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""),
                   PYTHONPATH=str(TOP / "python"))
        env.pop("ZOVEVERU_TIME_SCALE", None)  # U-Boot's waits are real ones
        return subprocess.Popen([sys.executable, script, port or self.board.port, "fw.bin"],
                                cwd=self.dir.name, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)

    def finish(self, script, title):
        try:
            out, err = script.communicate(timeout=PATIENCE)
        except subprocess.TimeoutExpired:
            script.kill()
            out, err = script.communicate()
            err += f"\n(killed: it had not ended in {PATIENCE} s)".encode()
        self.board.note(f"the README's script, {title}: exit status {script.returncode}, "
                        "standard output and error", out + err)
        return script.returncode, out.decode(), err.decode()

    def assert_loaded(self, outcome):
        status, out, err = outcome
        self.assertEqual((status, err), (0, ""), out)
        self.assertIn(f"crc32 {zlib.crc32(DATA):08x}", out)
        # Not the script's word alone: the board holds the file.
        with self.board.console() as con:
            self.assertEqual(crc32(con, len(DATA)), zlib.crc32(DATA))


class ReadmeScript(ReadmeScriptCase):
    def test_board_at_its_prompt(self):
        self.assert_loaded(self.finish(self.start_script(), "at the prompt"))

    def test_failures_are_one_line_and_status_1(self):
        other = random.Random(6).randbytes(len(DATA))
        os.mkdir(os.path.join(self.dir.name, "other"))
        with open(os.path.join(self.dir.name, "other", "fw.bin"), "wb") as f:
            f.write(other)
        # (case, the script's port, the agent found as zoveveru, what the line must say)
        no_tty = os.path.join(self.dir.name, "no-such-tty")
        cases = [
            # The agent reads another fw.bin than the script checks: what the board holds is
            # not the file, as when the file changed after its upload.
            ("the board holds another file", None,
             f'#!/bin/sh\ncd other && exec "{os.path.abspath(AGENT)}" "$@"\n',
             rf"{zlib.crc32(other):08x} on the board, {zlib.crc32(DATA):08x} here"),
            ("the port cannot be opened", no_tty, None,
             rf"{re.escape(no_tty)}: failed to open serial port: {re.escape(no_tty)} does not "
             "exist"),
        ]
        for case, port, agent, says in cases:
            with self.subTest(case):
                status, out, err = self.finish(self.start_script(port, agent), case)
                self.assertEqual(status, 1, err)
                self.assertRegex(err, rf"\Auboot-load: [^\n]*{says}[^\n]*\n\Z")
                self.assertEqual(out, "")


class ReadmeScriptOnABootingBoard(ReadmeScriptCase):
    held = True

    def test_board_booting(self):
        script = self.start_script()
        try:
            # U-Boot starts once the agent holds the port, so the script meets the countdown.
            self.board.release_when_held(script)
        except uboot.BoardError as e:
            script.kill()
            self.fail(f"{e}; the script wrote: {self.finish(script, 'killed')[2][-500:]}")
        self.assert_loaded(self.finish(script, "the board booting"))
        # The script stopped autoboot: the countdown ends in the prompt, with no boot tried.
        self.assertRegex(self.board.printed(), rb"Hit any key to stop autoboot:[^\n]*\n=> ")


class ReadmeScriptOnADyingBoard(ReadmeScriptCase):
    """The board's qemu killed under the README's script, at boot, while loady waits after
    block 0, and in the middle of the data: the script says the port went away, long before any
    of its own waits would have ended. A board of its own for each case, since each ends it."""
    held = True

    @classmethod
    def setUpClass(cls):
        pass

    @classmethod
    def tearDownClass(cls):
        pass

    def test_killed_at_boot_in_loady_s_wait_and_mid_data(self):
        def after_ready(printed):
            return printed[printed.find(b"## Ready for binary"):]

        cases = [  # when the board dies, as what it has printed shows
            ("at boot", lambda p: b"Hit any key to stop autoboot" in p),
            # U-Boot's ACK of block 0: it then pauses 4.25 s before it asks for the data.
            ("in loady's wait", lambda p: b"## Ready" in p and b"\x06" in after_ready(p)),
            ("mid-data", lambda p: b"## Ready" in p and after_ready(p).count(b"\x06") > 20),
        ]
        with open(os.path.join(self.dir.name, "fw.bin"), "wb") as f:
            f.write(random.Random(7).randbytes(2 << 20))  # long enough to be killed in
        for case, when in cases:
            with self.subTest(case):
                self.board = uboot.Board(os.path.join(LOGS, type(self).__name__, case),
                                         held=True)
                try:
                    self.board.__enter__()
                except uboot.BoardUnavailable as e:
                    self.skipTest(str(e))
                try:
                    port = self.board.port
                    script = self.start_script()
                    self.board.release_when_held(script)
                    deadline = time.monotonic() + PATIENCE
                    while not when(self.board.printed()):
                        self.assertIsNone(script.poll(), "the script ended first")
                        self.assertLess(time.monotonic(), deadline, "the board never got there")
                        time.sleep(0.01)
                    self.board.proc.kill()
                    killed = time.monotonic()
                    status, out, err = self.finish(script, f"the board killed {case}")
                    took = time.monotonic() - killed
                finally:
                    self.board.__exit__(None, None, None)
                self.assertEqual((status, out), (1, ""), err)
                # The node removed, or (its number already another pty's) the agent's hold on
                # it gone.
                self.assertRegex(err, rf"\Auboot-load: {port}: the port went away: "
                                 rf"({port} was removed|the agent let go of {port}: it hung up)"
                                 r"\n\Z")
                # Its waits are 30 s and more: this one ended by what it saw.
                self.assertLess(took, 15, f"{took:.1f} s after the board died")
                print(f"{case}: the script ended {took:.2f} s after the board died",
                      file=sys.stderr)


@unittest.skipUnless(test_term.TMUX, "tmux is not installed")
class ConsoleOnABootingBoard(OnTheBoard):
    """The README's flow at the console, by its keys, started as the README says at the board's
    115200 (a pseudo-terminal carries any rate): autoboot stopped with Ctrl-C, an upload into
    `loady` canceled halfway, then `loady` ended by the upload key instead of Enter, and the
    file checked with U-Boot's crc32 as the screen shows it."""
    held = True

    def test_the_console_flow(self):
        work = tempfile.mkdtemp(prefix="term", dir=self.dir.name)
        env = dict(os.environ, ZOVEVERU_COM1=self.board.port, PYTHONPATH=str(TOP / "python"))
        env.pop("ZOVEVERU_TIME_SCALE", None)  # U-Boot's waits are real ones
        t = test_term.Terminal(work, self.dir.name,
                               ["--agent", os.path.abspath(AGENT), "--line-rate", "115200",
                                "COM1", "-tandem"], env)
        self.addCleanup(t.close)
        # Its agent holds the port, at the board's rate.
        t.wait(r"\*\*\* zoveveru-term: COM1 .*115200 bit/s \(COM1's line rate")
        self.board.release_when_held()
        t.wait(r"Hit any key to stop autoboot")
        t.keys("C-c")
        t.wait(r"(?m)^=>\s*$")
        # An upload canceled halfway: loady gives up on the fresh agent's CANs, and its prompt
        # comes back on the screen.
        t.type("loady ${loadaddr}")
        t.keys("C-a", "s")
        t.type("Y fw.bin")
        t.keys("Enter")
        t.wait(r"upload Y fw\.bin: +[1-9]\d?% ")
        t.keys("C-c")
        t.wait(r"fw\.bin not sent: canceled at the console, [\d.]+ s")
        t.wait(r"a fresh agent holds the port; the far end was sent a cancel.*\n(.*\n)*=>")
        t.type("loady ${loadaddr}")
        t.keys("C-a", "s")
        t.wait(r"Enter, then upload")
        t.type("Y fw.bin")
        t.keys("Enter")
        t.wait(r"fw\.bin sent, [\d.]+ s")
        t.wait(rf"## Total Size += 0x[0-9a-f]+ = {len(DATA)} Bytes")
        # Caught at loady's first C: the waiting upload took the ready line before it, which a
        # lost C would have left on the screen as echo.
        self.assertNotIn("## Ready for binary", t.screen())
        t.type(f"crc32 ${{loadaddr}} {len(DATA):x}")
        t.keys("Enter")
        crc = t.wait(r"==> ([0-9a-f]{8})")[1]
        self.assertEqual(int(crc, 16), zlib.crc32(DATA), t.screen())
        t.keys("C-a", "x")
        self.assertEqual(t.status(), (0, True))


if __name__ == "__main__":
    uboot.run_tests()
