"""Drive the zoveveru serial file-transfer agent from Python (standard library only).

    from zoveveru_host import Agent

    with Agent("COM1", "19200", "-tandem", cwd="inbox") as agent:
        result = agent.download("Y")          # a whole YMODEM batch
        print(result.outcome, result.files, result.reason)
        agent.upload("firmware.bin", "1")     # XMODEM-1K
        agent.send_text("reboot\\r")
        print(agent.read_echo(timeout=2.0))   # what the far side said

`Agent` starts the agent, waits for its READY banner and ends it when closed. Each request
returns when its last status line has come; `on_event` sees every status line and every piece
of the port's echo as it is taken apart. Every failure of the agent itself (it cannot be found,
the port cannot be opened, a write to the port failed, the agent ended) raises `AgentError`,
whose message names the port and the reason; a transfer that fails is a `Result`, not an error.

How the agent's standard output is taken apart:

* A status line is its text followed by the three bytes LF CR NUL (0x0A 0x0D 0x00). The port's
  echo never holds a NUL (the agent drops received NULs outside transfers), so LF CR NUL always
  ends a status line. A text may hold an LF of its own ("XY send: Attempt 2" + LF).
* The agent echoes only between requests. Everything from a request's first status line to its
  last one is status lines; echo that came in just before the request was taken runs straight
  into the first line. That first line is one of a few known texts ("XY send: Waiting for
  remote", "XYERROR: Unable to open " + the name sent, "XY receive: Waiting for remote", or a
  refusal), so the echo is what comes before it.
* After the last line of a request ("XY send: END", "XY receive: END", "XYERROR: Invalid command
  line" or "ZOVEVERU ERROR: Invalid command") everything is echo again until the next request.
"""

from __future__ import annotations

import os
import re
import shutil
import signal
import stat
import subprocess
import threading
import time
from dataclasses import dataclass, field
from typing import Callable, Optional

TERMINATOR = b"\n\r\0"
BANNER = b"READY\n\n"
END_LINES = ("XY send: END", "XY receive: END", "XYERROR: Invalid command line",
             "ZOVEVERU ERROR: Invalid command")
PROTOCOLS_UP = ("X", "1", "Y")
PROTOCOLS_DOWN = ("X", "Y")
MAX_REQUEST = 511  # bytes before the 0x04
MAX_NAME = 79

_COUNTS = re.compile(r"XY send: (\d+) 1024 and (\d+) 128 byte packets")
_TOTAL = re.compile(r"XY (?:send|receive): (\d+) total packets")
_PACKET = re.compile(r"XY (?:send|receive): Packet (\d+)")


class AgentError(Exception):
    """The agent cannot serve: not found, port not opened, a port write failed, or it ended."""

    def __init__(self, port: str, reason: str):
        super().__init__(f"{port}: {reason}")
        self.port = port
        self.reason = reason


@dataclass
class Progress:
    """One transfer's progress from its status lines. A `Packet i` line comes before block i,
    so blocks 1 to i-1 are done. An upload's figures are exact: its block counts and its
    file's size give every block's length. A download's status lines give no block's length,
    so its bytes are an estimate: 128 a block with XMODEM; with YMODEM, whose total in blocks
    comes after block 0 (from the size the sender gave, counted as whole KiB in 1024-byte
    blocks and the rest in 128-byte ones), the layout of that count with the most 128-byte
    blocks. A YMODEM download's fraction is one of blocks; an XMODEM download knows no total."""

    started: float = field(default_factory=time.monotonic)
    blocks_done: int = 0
    total_blocks: Optional[int] = None
    bytes_done: int = 0
    total_bytes: Optional[int] = None  # uploads only
    complete: bool = False
    _count1k: int = 0  # blocks 1 to this carry 1024 bytes, later ones 128
    _size: Optional[int] = None  # an upload's file size

    @property
    def fraction(self) -> Optional[float]:
        """How much is done, 0 to 1; None while no total is known."""
        done, total = ((self.bytes_done, self.total_bytes) if self.total_bytes is not None
                       else (self.blocks_done, self.total_blocks))
        if total is None:
            return None
        return 1.0 if total == 0 or self.complete else min(1.0, done / total)

    @property
    def rate(self) -> float:
        """Bytes per second since the transfer started."""
        elapsed = time.monotonic() - self.started
        return self.bytes_done / elapsed if elapsed > 0 else 0.0

    @property
    def seconds_left(self) -> Optional[float]:
        f = self.fraction
        if f is None or f <= 0:
            return None
        return (time.monotonic() - self.started) * (1 - f) / f

    def _bytes_of(self, blocks: int) -> int:
        done = 1024 * min(blocks, self._count1k) + 128 * max(0, blocks - self._count1k)
        return done if self._size is None else min(done, self._size)

    def update(self, text: str) -> bool:
        """Takes one status line; True if the figures changed."""
        if m := _COUNTS.fullmatch(text):
            self._count1k = int(m.group(1))
            return False
        if m := _TOTAL.fullmatch(text):
            self.total_blocks = int(m.group(1))
            if self._size is None:
                # A download's sender gave a size that makes this count: whole KiB in 1024-byte
                # blocks, then up to eight of 128. Taking eight errs low, by 7 KiB at the most.
                self._count1k = max(0, self.total_blocks - 8)
            return True
        if m := _PACKET.fullmatch(text):
            self.blocks_done = max(self.blocks_done, int(m.group(1)) - 1)
        elif text.endswith(": Transfer complete"):
            self.blocks_done = max(self.blocks_done, self.total_blocks or 0)
            self.complete = True
        else:
            return False
        self.bytes_done = self._bytes_of(self.blocks_done)
        return True


@dataclass
class Event:
    """A status line (`kind` "status", `text` without its terminator) or a piece of the port's
    echo (`kind` "echo", `data`). During a transfer `progress` is its live figures. Texts are
    the bytes decoded as file names are (os.fsdecode), so a name in a line is the file's."""

    kind: str
    data: bytes
    progress: Optional[Progress] = None

    @property
    def text(self) -> str:
        return os.fsdecode(self.data)


@dataclass
class Result:
    """A request's outcome: "complete", "failed" or "canceled". `files` are the files that
    arrived whole (for a download, paths in the agent's working directory), also when a later
    file of the batch failed; `reason` is the status line that says why it did not complete."""

    outcome: str
    files: list[str]
    reason: Optional[str]
    lines: list[str]

    @property
    def ok(self) -> bool:
        return self.outcome == "complete"


def device_of(port: str, env: Optional[dict] = None) -> tuple[str, bool]:
    """The device a port name stands for, and whether ZOVEVERU_COMn chose it."""
    env = os.environ if env is None else env
    m = re.fullmatch(r"[cC][oO][mM]([1-8]):?", port)
    if m is None:
        return "", False
    n = int(m.group(1))
    chosen = env.get(f"ZOVEVERU_COM{n}", "")
    return (chosen, True) if chosen else (f"/dev/ttyS{n - 1}", False)


def diagnose_open(port: str, env: Optional[dict] = None, cwd: Optional[str] = None) -> str:
    """Why the device of `port` may not open, found without opening it (an open may pulse
    DTR and reset a board). A relative device path is the agent's: relative to `cwd`."""
    path, chosen = device_of(port, env)
    if not path:
        return ""
    where = path if chosen else f"{path} (ZOVEVERU_COM{port[3]} is not set)"
    path = os.path.join(cwd or "", path)
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return f"{where} does not exist"
    except OSError as e:
        return f"{where}: {e.strerror}"
    if not stat.S_ISCHR(st.st_mode):
        return f"{where} is not a terminal device"
    if not os.access(path, os.R_OK | os.W_OK):
        try:
            import grp
            group = grp.getgrgid(st.st_gid).gr_name
        except (KeyError, ImportError):
            group = str(st.st_gid)
        mode = stat.S_IMODE(st.st_mode)
        # Joining the group helps only where the group may read and write, and never root's.
        if st.st_gid != 0 and mode & (stat.S_IRGRP | stat.S_IWGRP) == stat.S_IRGRP | stat.S_IWGRP:
            return (f"no permission to read and write {where}; it belongs to group {group}: "
                    f"sudo usermod -aG {group} $USER, then log in again")
        return (f"no permission to read and write {where} (mode {mode:04o}, group {group}): "
                "another user's device")
    return f"{where} may be held by another program, or it is no terminal"


class Agent:
    """One zoveveru process on one port. `options` go to its command line after the port
    (e.g. "19200", "-tandem", "EVENPARITY"); `agent` is its path (default: zoveveru on PATH);
    uploads are read from and downloads written to `cwd` (default: ours). `timeout` bounds
    the wait for each status line of a request, in seconds; None (the default) leaves it to
    the agent, whose waits all end by themselves."""

    def __init__(self, port: str, *options: str, agent: Optional[str] = None,
                 cwd: Optional[str] = None, env: Optional[dict] = None,
                 on_event: Optional[Callable[[Event], None]] = None,
                 timeout: Optional[float] = None, ready_timeout: float = 30.0):
        if not port or any(c.isspace() for c in port):
            # The defaults come after the first argument and would override its settings.
            raise ValueError(f"port {port!r}: give the name alone and settings as options")
        self.port = port
        self.on_event = on_event
        self.timeout = timeout
        self.cwd = os.path.abspath(cwd or os.getcwd())
        self._env = dict(os.environ if env is None else env)
        self.device, self.device_chosen = device_of(port, self._env)
        binary = agent or shutil.which("zoveveru")
        if binary is None:
            raise AgentError(port, "zoveveru not found on PATH (give the agent's path)")
        self._cond = threading.Condition()
        self._out = bytearray()
        self._err = bytearray()
        self._ended = {"out": False, "err": False}
        self._echo = bytearray()
        self._released = threading.Event()
        started: dict = {}
        ready = threading.Event()

        def keeper() -> None:
            # The agent asks the kernel for SIGTERM when its parent dies, and on Linux the
            # parent is the thread that started it: this thread starts it and lives as long as
            # the Agent, so an Agent made in a worker thread outlives that thread.
            try:
                started["proc"] = subprocess.Popen(
                    [binary, port, *options], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, cwd=self.cwd, env=self._env, bufsize=0)
            except OSError as e:
                started["error"] = e
            ready.set()
            if "proc" in started:
                self._released.wait()

        threading.Thread(target=keeper, daemon=True, name=f"zoveveru {port}").start()
        ready.wait()
        if "error" in started:
            raise AgentError(port, f"cannot start {binary}: {started['error'].strerror}")
        self._proc = started["proc"]
        self._readers = [threading.Thread(target=self._pump, args=(s, b, k), daemon=True)
                         for s, b, k in ((self._proc.stdout, self._out, "out"),
                                         (self._proc.stderr, self._err, "err"))]
        for r in self._readers:
            r.start()
        try:
            self._wait(lambda: BANNER in self._out, ready_timeout, "no READY from the agent")
            del self._out[:self._out.index(BANNER) + len(BANNER)]
        except BaseException:
            self.close()
            raise

    # -- the streams ---------------------------------------------------------------------

    def _pump(self, stream, into: bytearray, kind: str) -> None:
        while chunk := os.read(stream.fileno(), 65536):
            with self._cond:
                into += chunk
                self._cond.notify_all()
        with self._cond:
            self._ended[kind] = True
            self._cond.notify_all()

    def _fatal(self) -> Optional[str]:
        """The agent's fatal line, once it has come whole; it then holds for ever."""
        if b"\n" in self._err or (self._ended["err"] and self._err):
            return os.fsdecode(bytes(self._err.split(b"\n", 1)[0])).rstrip("\r")
        return None

    def _wait(self, done: Callable[[], bool], timeout: Optional[float], what: str) -> bool:
        """Until `done` (called under the lock) holds. Raises AgentError on a fatal line, an
        ended agent, or (with `what`) a timeout; returns False on a timeout without `what`."""
        deadline = None if timeout is None else time.monotonic() + timeout
        with self._cond:
            while True:
                if (line := self._fatal()) is not None:
                    break
                if done():
                    return True
                if self._ended["out"]:
                    line = None
                    break
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    if what:
                        line = ""
                        break
                    return False
                self._cond.wait(left)
        self.close()
        if line:
            reason = line.removeprefix("ZOVEVERU ERROR: ")
            if "failed to open serial port" in line and (why := diagnose_open(
                    self.port, self._env, self.cwd)):
                reason += f": {why}"
            raise AgentError(self.port, reason)
        raise AgentError(self.port, what if line == "" else
                         f"the agent ended (exit status {self._proc.returncode})")

    def _emit(self, kind: str, data: bytes, progress: Optional[Progress] = None) -> None:
        if kind == "echo" and self.on_event is None:
            self._echo += data
        if self.on_event is not None and data:
            self.on_event(Event(kind, bytes(data), progress))

    def _take_status(self, first: Optional[tuple[str, ...]]) -> str:
        """The next status line's text. For a request's first line, the echo before it (one
        of `first`) is handed on as echo."""
        self._wait(lambda: TERMINATOR in self._out, self.timeout,
                   "no status line within the timeout")
        with self._cond:
            chunk = bytes(self._out[:self._out.index(TERMINATOR)])
            del self._out[:len(chunk) + len(TERMINATOR)]
        if first is not None:
            start = 0
            for text in first:
                if chunk.endswith(os.fsencode(text)):
                    start = len(chunk) - len(os.fsencode(text))
                    break
            self._emit("echo", chunk[:start])
            chunk = chunk[start:]
        return os.fsdecode(chunk)

    # -- requests ------------------------------------------------------------------------

    def _send(self, request: bytes) -> None:
        if len(request) > MAX_REQUEST:
            raise ValueError(f"request of {len(request)} bytes; at most {MAX_REQUEST}")
        if b"\x04" in request:
            raise ValueError("a request cannot hold the byte 0x04")
        self._take_echo()
        try:
            self._proc.stdin.write(request + b"\x04")
        except (BrokenPipeError, ValueError):
            self._wait(lambda: False, 0, "the agent no longer takes requests")

    def _run(self, request: str, first: tuple[str, ...], progress: Progress) -> list[str]:
        """Sends one request and returns its status lines, up to its last."""
        self._send(os.fsencode(request))
        lines = []
        text = self._take_status(first)
        while True:
            lines.append(text)
            progress.update(text)
            self._emit("status", os.fsencode(text), progress)
            if text in END_LINES:
                return lines
            text = self._take_status(None)

    def send_text(self, text: str | bytes) -> None:
        """Sends `text` on the port as it is (a str as UTF-8). It cannot hold NUL or 0x04."""
        data = text.encode() if isinstance(text, str) else bytes(text)
        if not data:
            return
        if b"\0" in data:
            raise ValueError("the agent sends text only up to its first NUL")
        self._send(b"T " + data)

    def upload(self, path: str, protocol: str = "Y") -> Result:
        """Sends the file `path` (relative to the agent's working directory) with protocol X,
        1 or Y. A YMODEM upload completes when the file and the batch's end were taken."""
        protocol = protocol.upper()
        if protocol not in PROTOCOLS_UP:
            raise ValueError(f"protocol {protocol!r}: one of X, 1, Y")
        if not path:
            # The agent would take "UY" alone for the end of a batch and end the receiver's.
            raise ValueError("an upload needs a file name")
        _check_name(path)
        progress = Progress()
        try:
            progress._size = os.path.getsize(os.path.join(self.cwd, path))
            progress.total_bytes = progress._size
        except OSError:
            pass  # the agent says so
        lines = self._run(f"U{protocol} {path}", (
            "XY send: Waiting for remote", f"XYERROR: Unable to open {path}") + END_LINES[2:],
            progress)
        files = [path] if "XY send: Transfer complete" in lines else []
        done = files and (protocol != "Y" or "XY send: Batch transfer complete" in lines)
        return _result(lines, files, bool(done))

    def download(self, protocol: str = "Y", name: Optional[str] = None,
                 on_file: Optional[Callable[[str], None]] = None) -> Result:
        """Receives with XMODEM into `name`, or a whole YMODEM batch under the sender's names
        (one D request per file, and one more that meets the batch's end). Files land in the
        agent's working directory, overwriting any of the same name. `on_file` is called with
        each file that arrived whole, as it arrives: when the agent fails in the middle of a
        batch (AgentError), it alone has seen the files that came before."""
        protocol = protocol.upper()
        if protocol not in PROTOCOLS_DOWN:
            raise ValueError(f"protocol {protocol!r}: one of X, Y")
        if protocol == "X":
            if not name:
                raise ValueError("an XMODEM download needs a name")
            _check_name(name)
            lines = self._run(f"DX {name}", _DOWNLOAD_FIRST, Progress())
            files = [os.path.join(self.cwd, name)] if "XY receive: Transfer complete" in lines \
                else []
            if files and on_file:
                on_file(files[0])
            return _result(lines, files, bool(files))
        if name is not None:
            raise ValueError("a YMODEM download takes the sender's names")
        files: list[str] = []
        every: list[str] = []
        while True:
            lines = self._run("DY", _DOWNLOAD_FIRST, Progress())
            every += lines
            if "XY receive: Batch transfer complete" in lines:
                return _result(every, files, True)
            received = [t[len("XY receive: File "):] for t in lines
                        if t.startswith("XY receive: File ")]
            if "XY receive: Transfer complete" not in lines or not received:
                return _result(every, files, False)
            files.append(os.path.join(self.cwd, received[-1]))
            if on_file:
                on_file(files[-1])

    def _take_echo(self) -> None:
        with self._cond:
            data = bytes(self._out)
            self._out.clear()
        self._emit("echo", data)

    def read_echo(self, timeout: float = 0.0) -> bytes:
        """The port's echo not yet taken, waiting up to `timeout` seconds for some. With an
        `on_event` callback the echo goes to it instead, and this returns nothing."""
        self._wait(lambda: bool(self._out) or bool(self._echo), timeout, "")
        self._take_echo()
        data = bytes(self._echo)
        self._echo.clear()
        return data

    # -- the end -------------------------------------------------------------------------

    def close(self) -> None:
        """Ends the agent (it has no exit of its own): SIGTERM, then SIGKILL after 5 s."""
        proc = self._proc if hasattr(self, "_proc") else None
        if proc is None or proc.returncode is not None:
            if proc is not None:
                self._released.set()
            return
        try:
            proc.stdin.close()
        except OSError:
            pass
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        self._released.set()
        for reader in self._readers:
            reader.join(5)
        proc.stdout.close()
        proc.stderr.close()

    def __enter__(self) -> "Agent":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


_DOWNLOAD_FIRST = ("XY receive: Waiting for remote",) + END_LINES[2:]


def _check_name(name: str) -> None:
    if len(os.fsencode(name)) > MAX_NAME:
        raise ValueError(f"name {name!r}: at most {MAX_NAME} bytes")
    if name != name.lstrip(" ") or any(c in name for c in "\0\x04"):
        raise ValueError(f"name {name!r}: the agent would not see it as given")


def _result(lines: list[str], files: list[str], complete: bool) -> Result:
    reason = next((t for t in lines if t.startswith(("XYERROR: ", "ZOVEVERU ERROR: "))
                   or t.endswith("canceled by remote")), None)
    if complete and reason is None:
        return Result("complete", files, None, lines)
    canceled = reason is not None and reason.endswith("canceled by remote")
    return Result("canceled" if canceled else "failed", files,
                  reason or (lines[-1] if lines else None), lines)
