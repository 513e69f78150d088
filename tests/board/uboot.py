"""U-Boot under qemu as a board on a serial console, for running the agent against it.

The board is Debian's u-boot-qemu build for qemu's ARM `virt` machine (qemu_arm/u-boot.bin under
qemu-system-arm, software emulation): an ARM board with a PL011 UART as its console and loadx,
loady, crc32 and ${loadaddr}, as a person meets them on real boards, that boots to its prompt in
about a second. It cannot change its console's rate: U-Boot stops for good at the
switch of `setenv baudrate` or `loady ADDR RATE` on this machine. A rate means nothing on a
pseudo-terminal anyway, and qemu carries the bytes as fast as it runs.

qemu's console is a pseudo-terminal; qemu holds its master side for its whole life, and
`Board.port` is the slave, the device a test gives the agent (ZOVEVERU_COMn) or a person's
terminal program.

Contract:
- `with Board(logdir) as board:` boots U-Boot, stops its autoboot and leaves it at its prompt
  (PROMPT) with nobody holding the port; leaving the block always ends qemu.
- `with Board(logdir, held=True) as board:` starts qemu with the CPU held, before U-Boot has
  printed anything; `board.release_when_held(holder)` waits until another program holds the
  port (the lock an agent takes; BoardError when `holder` ends first), then lets U-Boot boot, so
  that its holder meets the board booting, autoboot counting down. The board is then that
  holder's to bring to its prompt.
- One side holds the port at a time. `with board.console() as con:` is this side's terminal: it
  holds the slave inside the block only (lrzsz may run on `con.fd` meanwhile, as under a terminal
  program), and it takes the lock the agent takes, so it fails with BoardError while an agent
  still holds the port rather than share the board's output with it. An agent is started after
  the console block and ended before the next.
- qemu drops what U-Boot prints while nobody holds the slave, and looks for a new holder once a
  second: the first bytes a new holder writes may take up to a second to reach U-Boot.
- `BoardCase`: a unittest case class with a board for the whole class (its `held` as Board's),
  skipped where the board cannot run, with the logs in `logs`/the class's name kept for a case
  that failed.
- BoardUnavailable, whose message is the reason, when qemu or the image is missing or qemu cannot
  run here; BoardError for everything that goes wrong on a board that runs.
- qemu.log, console.log (every byte the console read, what it sent on `>>>` lines, and what
  `note` was given) and serial.log (every byte U-Boot printed, whoever held the port, and also
  while nobody did; `board.printed()`) go to `logdir`. It is removed when the board ends,
  unless the block was left by an exception or `keep_logs()` was called; then its path is
  printed.
"""

import fcntl
import json
import os
import re
import select
import shutil
import subprocess
import sys
import termios
import time
import tty
import unittest
from contextlib import contextmanager
from pathlib import Path

QEMU = "qemu-system-arm"
IMAGE = Path("/usr/lib/u-boot/qemu_arm/u-boot.bin")
PROMPT = b"=> "
BOOT_PATIENCE = 120  # seconds to the prompt; it takes under a second on an idle machine


class BoardUnavailable(Exception):
    """qemu or the U-Boot image is missing, or qemu cannot run here."""


class BoardError(Exception):
    pass


class Console:
    """The board's console while this side holds the port. `fd` is the slave's descriptor."""

    def __init__(self, fd, transcript):
        self.fd = fd
        self.transcript = transcript
        self.buffer = b""

    def send(self, text):
        data = text.encode() if isinstance(text, str) else text
        self.transcript.write(b"\n>>> " + repr(data).encode() + b"\n")
        self.transcript.flush()
        os.write(self.fd, data)

    def expect(self, pattern, timeout=30):
        """Reads until `pattern` (bytes, or a compiled bytes regex) is in what came; returns the
        match and keeps what followed it for the next call."""
        regex = pattern if isinstance(pattern, re.Pattern) else re.compile(re.escape(pattern))
        deadline = time.monotonic() + timeout
        while (m := regex.search(self.buffer)) is None:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                raise BoardError(f"no {regex.pattern!r} from the board in {timeout} s; "
                                 f"it printed last: {self.buffer[-300:]!r}")
            chunk = os.read(self.fd, 65536)
            self.transcript.write(chunk)
            self.transcript.flush()
            self.buffer += chunk
        self.buffer = self.buffer[m.end():]
        return m

    def command(self, line, timeout=30):
        """Runs one command line at the prompt; returns its output, without the echo of the line
        and the next prompt."""
        self.send(line + "\r")
        self.expect(line.encode() + b"\r\n", timeout)
        # The prompt at the start of a line: "crc32 ... ==> 1234abcd" holds "=> " too.
        prompt = re.compile(rb"(?s)(.*?)(?<![^\n])" + re.escape(PROMPT))
        return self.expect(prompt, timeout)[1].decode(errors="replace")


class Board:
    def __init__(self, logdir, image=IMAGE, held=False):
        self.logdir = Path(logdir)
        self.image = Path(image)
        self.held = held
        self.proc = None
        self.port = None
        self.boot_seconds = None
        self.keep = False
        self.holding = False
        self.transcript = None

    def __enter__(self):
        try:
            self._boot()
        except BaseException:
            self.keep = True
            self.close()
            raise
        return self

    def __exit__(self, kind, value, tb):
        if kind is not None:
            self.keep = True
        self.close()

    def keep_logs(self):
        self.keep = True

    def note(self, title, data):
        """Puts `data` (what another holder of the port saw, say) into the console's log."""
        self.transcript.write(b"\n--- " + title.encode() + b"\n" + data + b"\n---\n")
        self.transcript.flush()

    def _boot(self):
        qemu = shutil.which(QEMU)
        if qemu is None:
            raise BoardUnavailable(f"{QEMU} is not installed (Debian: qemu-system-arm)")
        if not self.image.is_file():
            raise BoardUnavailable(f"no U-Boot image at {self.image} (Debian: u-boot-qemu)")
        shutil.rmtree(self.logdir, ignore_errors=True)
        self.logdir.mkdir(parents=True)
        self.qemu_log = self.logdir / "qemu.log"
        self.serial_log = self.logdir / "serial.log"
        self.transcript = open(self.logdir / "console.log", "wb")
        # Stopped (-S) until the console is open, so that nothing U-Boot prints is lost; the
        # monitor on standard input starts it and ends it.
        # qemu writes serial.log itself, so it holds what nobody was holding the port to read.
        logfile = str(self.serial_log).replace(",", ",,")  # a comma ends qemu's option
        args = [qemu, "-M", "virt", "-accel", "tcg", "-bios", str(self.image),
                "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot", "-S",
                "-chardev", f"pty,id=console,logappend=off,logfile={logfile}",
                "-serial", "chardev:console", "-qmp", "stdio"]
        with open(self.qemu_log, "wb") as log:
            self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=log,
                                         stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while (m := re.search(rb"char device redirected to (/dev/pts/\d+)",
                              self.qemu_log.read_bytes())) is None:
            if self.proc.poll() is not None:
                raise BoardUnavailable(f"{QEMU} cannot run here: " +
                                       self.qemu_log.read_text(errors="replace").strip()[-500:])
            if time.monotonic() > deadline:
                raise BoardUnavailable(f"{QEMU} gave no console in 30 s; see {self.qemu_log}")
            time.sleep(0.02)
        self.port = m.group(1).decode()
        self._qmp("qmp_capabilities")
        if self.held:
            return
        started = time.monotonic()
        with self.console() as con:
            self._qmp("cont")
            # Any key stops the countdown; an autoboot that began anyway fails here (no kernel,
            # no disk, no network) and ends at the prompt all the same, some seconds later.
            con.expect(b"Hit any key to stop autoboot", BOOT_PATIENCE)
            con.send(b" ")
            con.expect(PROMPT, BOOT_PATIENCE)
        self.boot_seconds = time.monotonic() - started

    def release_when_held(self, holder=None, timeout=30):
        """Lets a board started held boot, once another program holds the port. `holder`, the
        process expected to take it (a Popen), ending first is an error at once."""
        if not self.held:
            raise BoardError("the board was not started held")
        deadline = time.monotonic() + timeout
        while not self._held_elsewhere():
            if holder is not None and holder.poll() is not None:
                raise BoardError(f"the program to hold {self.port} ended first (exit status "
                                 f"{holder.returncode})")
            if time.monotonic() > deadline:
                raise BoardError(f"nobody took {self.port} in {timeout} s")
            time.sleep(0.02)
        self.held = False
        self._qmp("cont")

    def _held_elsewhere(self):
        # From the kernel's table of locks, without opening the port: a probe of our own would
        # hold the lock for a moment, and an agent opening the port just then would fail.
        st = os.stat(self.port)
        key = f"{os.major(st.st_dev):02x}:{os.minor(st.st_dev):02x}:{st.st_ino}"
        with open("/proc/locks") as locks:
            return any(re.search(rf"\bFLOCK\b.*\s{key}\s", line) for line in locks)

    def printed(self):
        """Every byte U-Boot has printed so far, whoever held the port."""
        return self.serial_log.read_bytes()

    def _qmp(self, command):
        # Replies go to qemu.log unread: a command that fails shows in what the board does next.
        self.proc.stdin.write(json.dumps({"execute": command}).encode() + b"\n")
        self.proc.stdin.flush()

    @contextmanager
    def console(self):
        if self.holding:
            raise BoardError("the console is open already")
        fd = os.open(self.port, os.O_RDWR | os.O_NOCTTY | os.O_CLOEXEC)
        try:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                raise BoardError(f"{self.port} is held by another program (an agent not "
                                 "ended?)") from None
            tty.setraw(fd, termios.TCSANOW)
            self.holding = True
            self.transcript.write(b"\n=== console opened\n")
            yield Console(fd, self.transcript)
        finally:
            self.holding = False
            os.close(fd)
            if not self.transcript.closed:
                self.transcript.write(b"\n=== console closed\n")
                self.transcript.flush()

    def close(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                try:
                    self._qmp("quit")
                    self.proc.wait(10)
                except (OSError, subprocess.TimeoutExpired):
                    self.proc.kill()
                    self.proc.wait()
            self.proc.stdin.close()
            self.proc = None
        if self.transcript is not None:
            self.transcript.close()
        if self.logdir.exists():
            if self.keep:
                print(f"the board's logs are kept in {self.logdir} (qemu.log, console.log)",
                      flush=True)
            else:
                shutil.rmtree(self.logdir, ignore_errors=True)


class BoardCase(unittest.TestCase):
    """A board for the whole class: booted to its prompt, or `held` for the class to start."""
    held = False
    logs = "."  # the folder for each class's folder of logs

    @classmethod
    def setUpClass(cls):
        cls.board = Board(os.path.join(cls.logs, cls.__name__), held=cls.held)
        try:
            cls.board.__enter__()
        except BoardUnavailable as e:
            raise unittest.SkipTest(str(e))

    @classmethod
    def tearDownClass(cls):
        cls.board.__exit__(None, None, None)

    def run(self, result=None):
        # The board's logs are kept for a case that failed.
        failed = len(result.failures) + len(result.errors) if result else 0
        super().run(result)
        if result and len(result.failures) + len(result.errors) > failed:
            self.board.keep_logs()


def run_tests() -> None:
    """Runs the calling file's tests and exits as CTest reads it: 77 (skipped) when every test
    skipped, else 0 or 1."""
    result = unittest.main(module="__main__", exit=False, verbosity=2).result
    passed = result.testsRun - len(result.skipped)
    if result.wasSuccessful() and passed <= 0:
        sys.exit(77)
    sys.exit(0 if result.wasSuccessful() else 1)
