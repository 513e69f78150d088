"""The Agent: one zoveveru process on one port, its requests and its echo.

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

import errno
import os
import re
import shutil
import signal
import stat
import subprocess
import threading
import time
from dataclasses import dataclass
from typing import Callable, Optional, Union

from .ports import (SETTINGS_TEXT, check_rates, device_of, diagnose_open, explain_network,
                    is_network)
from .progress import Progress

TERMINATOR = b"\n\r\0"
BANNER = b"READY\n\n"
END_LINES = ("XY send: END", "XY receive: END", "XYERROR: Invalid command line",
             "ZOVEVERU ERROR: Invalid command")
PROTOCOLS_UP = ("X", "1", "Y")
PROTOCOLS_DOWN = ("X", "Y")
MAX_REQUEST = 511  # bytes before the 0x04
MAX_NAME = 79
# Echo that nobody has taken yet is kept up to this much, the oldest dropped first, so that an
# agent whose echo goes only to on_event does not grow without bound.
ECHO_KEPT = 1 << 20
# How long a failed open of a network port may take to give its reason after its fatal line,
# which it writes in the same breath.
NETWORK_REASON_WAIT = 2.0

Pattern = Union[bytes, "re.Pattern[bytes]"]


class AgentError(Exception):
    """The agent cannot serve: not found, port not opened, a port write failed, or it ended."""

    def __init__(self, port: str, reason: str):
        super().__init__(f"{port}: {reason}")
        self.port = port
        self.reason = reason


class ExpectTimeout(Exception):
    """`Agent.expect` saw no match in time. `pattern` is what it waited for, `echo` the echo
    it searched (the last of it is in the message)."""

    SHOWN = 200  # bytes of the echo in the message

    def __init__(self, port: str, pattern: Pattern, timeout: float, echo: bytes):
        shown = pattern.pattern if isinstance(pattern, re.Pattern) else pattern
        tail = echo[-self.SHOWN:]
        last = f"the last echo: {tail!r}" if echo else "no echo at all"
        super().__init__(f"{port}: no {shown!r} within {timeout:g} s; {last}")
        self.port = port
        self.pattern = pattern
        self.echo = echo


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
    file of the batch failed; `reason` is the status line that says why it did not complete, or,
    for an upload whose file cannot be read, why not (the agent was not asked). `kind` is
    "upload" or "download", `name` the upload's file or the XMODEM download's name.

    An uploaded file has arrived once the receiver acknowledged its end (EOT). A YMODEM upload
    whose receiver then does not take the end of the batch is complete, with that line as its
    `warning` (the receiver may still wait for another file). A download that fails after its
    file was created leaves it on disk as far as it came: `partial` is its path."""

    outcome: str
    files: list[str]
    reason: Optional[str]
    lines: list[str]
    kind: str = ""
    name: Optional[str] = None
    warning: Optional[str] = None
    partial: Optional[str] = None

    @property
    def ok(self) -> bool:
        return self.outcome == "complete"


class Agent:
    """One zoveveru process on one port. `options` go to its command line after the port
    (e.g. "19200", "-tandem", "EVENPARITY"); `agent` is its path (default: zoveveru on PATH);
    uploads are read from and downloads written to `cwd` (default: ours). `timeout` bounds
    the wait for each status line of a request, in seconds; None (the default) leaves it to
    the agent, whose waits all end by themselves. A bit rate in `options` that the agent does
    not have raises ValueError, naming those it has, before anything starts.

    `on_output` is a cue for a program that waits on more than the agent (a console's
    select() over its keyboard): it is called, with no arguments, from the agent's reader
    threads each time the agent's output or error stream has brought bytes or ended, once
    those bytes can be taken, with no lock of the Agent held. It must not raise. An Agent
    serves one caller at a time: the cue may take the echo itself (read_echo) only where no
    other thread can be using the Agent meanwhile; else it tells the thread that will (a byte
    to a pipe)."""

    def __init__(self, port: str, *options: str, agent: Optional[str] = None,
                 cwd: Optional[str] = None, env: Optional[dict] = None,
                 on_event: Optional[Callable[[Event], None]] = None,
                 timeout: Optional[float] = None, ready_timeout: float = 30.0,
                 on_output: Optional[Callable[[], None]] = None):
        if not port or any(c.isspace() for c in port):
            # The defaults come after the first argument and would override its settings.
            raise ValueError(f"port {port!r}: give the name alone and settings as options")
        check_rates(options)
        self.port = port
        self.on_event = on_event
        self.on_output = on_output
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
        self.before = b""  # what led up to the last match of expect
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
        while chunk := _read(stream):
            with self._cond:
                into += chunk
                self._cond.notify_all()
            if self.on_output is not None:
                self.on_output()
        with self._cond:
            self._ended[kind] = True
            self._cond.notify_all()
        if self.on_output is not None:
            self.on_output()

    def _err_line(self, n: int) -> str:
        """Line `n` (from 0) of what the agent wrote on standard error, "" if it has not come."""
        lines = bytes(self._err).split(b"\n")
        return os.fsdecode(lines[n]).rstrip("\r") if len(lines) > n + 1 else ""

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
                    if is_network(self.device) and "failed to open serial port" in line:
                        # The reason follows at once, on the next line: take it before the end.
                        self._cond.wait_for(lambda: self._err.count(b"\n") > 1 or
                                            self._ended["err"], NETWORK_REASON_WAIT)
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
            if "failed to open serial port" in line and is_network(self.device):
                reason += f": {explain_network(self.device, self._err_line(1))}"
            elif "failed to open serial port" in line and (why := diagnose_open(
                    self.port, self._env, self.cwd, self._proc.pid)):
                reason += f": {why}"
            elif "illegal syntax in port characteristics" in line:
                reason += f" (the settings: {SETTINGS_TEXT})"
            raise AgentError(self.port, reason)
        raise AgentError(self.port, what if line == "" else
                         f"the agent ended (exit status {self._proc.returncode})")

    def _emit(self, kind: str, data: bytes, progress: Optional[Progress] = None) -> None:
        if kind == "echo":
            self._echo += data
            del self._echo[:-ECHO_KEPT]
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

    def _send(self, *requests: bytes) -> None:
        """Writes the requests, each with its 0x04, in one write: the agent takes the next one
        the moment it is done with the one before."""
        for request in requests:
            if len(request) > MAX_REQUEST:
                raise ValueError(f"request of {len(request)} bytes; at most {MAX_REQUEST}")
            if b"\x04" in request:
                raise ValueError("a request cannot hold the byte 0x04")
        self._take_echo()
        try:
            self._proc.stdin.write(b"".join(r + b"\x04" for r in requests))
        except (BrokenPipeError, ValueError):
            self._wait(lambda: False, 0, "the agent no longer takes requests")

    def _run(self, request: str, first: tuple[str, ...], progress: Progress,
             text: Optional[bytes] = None) -> list[str]:
        """Sends one request (after the T request of `text`, in the same write) and returns its
        status lines, up to its last."""
        self._send(*([] if text is None else [_text_request(text)]), os.fsencode(request))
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
        data = _text_bytes(text)
        if data:
            self._send(_text_request(data))

    def upload(self, path: str, protocol: str = "Y", first: Optional[str | bytes] = None) -> Result:
        """Sends the file `path` (relative to the agent's working directory) with protocol X,
        1 or Y. It completes once the receiver has acknowledged the file's end; a YMODEM upload
        then sends the end of the batch, and a receiver that does not take it leaves a
        `warning` on the Result. A file that the agent could not read fails at once, with why
        in `reason`, and nothing (`first` neither) is sent.

        `first` is text sent on the port just before, in the same write as the upload request,
        so that the upload is already waiting when a receiver started by that text answers at
        once (a boot loader's "loady\\r", whose first C would otherwise be missed)."""
        protocol = protocol.upper()
        if protocol not in PROTOCOLS_UP:
            raise ValueError(f"protocol {protocol!r}: one of X, 1, Y")
        if not path:
            # The agent would take "UY" alone for the end of a batch and end the receiver's.
            raise ValueError("an upload needs a file name")
        _check_name(path)
        text = _first(first)
        progress = Progress(upload=True)
        try:
            progress.total_bytes = _readable_size(os.path.join(self.cwd, path))
        except OSError as e:
            # Nothing is sent, `first` neither: a receiver it would start would wait in vain.
            return Result("failed", [], f"cannot read {path}: {e.strerror}", [], "upload", path)
        lines = self._run(f"U{protocol} {path}", (
            "XY send: Waiting for remote", f"XYERROR: Unable to open {path}") + END_LINES[2:],
            progress, text)
        if "XY send: Transfer complete" not in lines:
            return _result(lines, [], False, "upload", path)
        # The file has arrived; what goes wrong after it is the end of the batch's.
        arrived = lines.index("XY send: Transfer complete") + 1
        result = _result(lines[:arrived], [path], True, "upload", path)
        result.lines = lines
        if protocol == "Y" and "XY send: Batch transfer complete" not in lines[arrived:]:
            result.warning = _reason(lines[arrived:]) or "no XY send: Batch transfer complete"
        return result

    def download(self, protocol: str = "Y", name: Optional[str] = None,
                 on_file: Optional[Callable[[str], None]] = None,
                 first: Optional[str | bytes] = None) -> Result:
        """Receives with XMODEM into `name`, or a whole YMODEM batch under the sender's names
        (one D request per file, and one more that meets the batch's end). Files land in the
        agent's working directory, overwriting any of the same name. `on_file` is called with
        each file that arrived whole, as it arrives: when the agent fails in the middle of a
        batch (AgentError), it alone has seen the files that came before. `first` is text sent
        on the port in the same write as the first download request, as with `upload`."""
        protocol = protocol.upper()
        if protocol not in PROTOCOLS_DOWN:
            raise ValueError(f"protocol {protocol!r}: one of X, Y")
        text = _first(first)
        if protocol == "X":
            if not name:
                raise ValueError("an XMODEM download needs a name")
            _check_name(name)
            path = os.path.join(self.cwd, name)
            lines = self._run(f"DX {name}", _DOWNLOAD_FIRST, Progress(
                upload=False, directory=self.cwd, file=path, agent_block=self._last_block), text)
            if "XY receive: Transfer complete" in lines:
                if on_file:
                    on_file(path)
                return _result(lines, [path], True, "download", name)
            # The file is created once the sender has answered, before the first block.
            partial = path if "XY receive: Packet 1" in lines else None
            return _result(lines, [], False, "download", name, partial)
        if name is not None:
            raise ValueError("a YMODEM download takes the sender's names")
        files: list[str] = []
        every: list[str] = []
        while True:
            lines = self._run("DY", _DOWNLOAD_FIRST, Progress(
                upload=False, directory=self.cwd, agent_block=self._last_block), text)
            text = None
            every += lines
            if "XY receive: Batch transfer complete" in lines:
                return _result(every, files, True, "download")
            received = [os.path.join(self.cwd, t[len("XY receive: File "):]) for t in lines
                        if t.startswith("XY receive: File ")]
            if "XY receive: Transfer complete" not in lines or not received:
                return _result(every, files, False, "download", None,
                               received[-1] if received else None)
            files.append(received[-1])
            if on_file:
                on_file(files[-1])

    def _last_block(self) -> int:
        """The number in the last whole "Packet" line of a download that the agent has written,
        taken from its output or not yet; 0 if none waits there."""
        with self._cond:
            at = self._out.rfind(b"XY receive: Packet ")
            m = _LAST_PACKET.match(self._out, at) if at >= 0 else None
        return int(m.group(1)) if m else 0

    def _take_echo(self) -> None:
        with self._cond:
            data = bytes(self._out)
            self._out.clear()
        self._emit("echo", data)

    def read_echo(self, timeout: float = 0.0) -> bytes:
        """The port's echo not yet taken (by this or by `expect`), waiting up to `timeout`
        seconds for some. An `on_event` callback sees the same echo as well."""
        self._wait(lambda: bool(self._out) or bool(self._echo), timeout, "")
        self._take_echo()
        data = bytes(self._echo)
        self._echo.clear()
        return data

    def expect(self, pattern: Pattern, timeout: float = 30.0) -> re.Match[bytes]:
        """Waits up to `timeout` seconds for `pattern` (bytes, or a compiled bytes regex) in
        the port's echo not yet taken, and returns the match. What led up to it is
        `match.string[:match.start()]` (also kept as `before`); the echo after it stays for the
        next `expect` or `read_echo`. Raises ExpectTimeout, naming the pattern and showing the
        last echo, when it does not come. An `on_event` callback sees the echo as well."""
        regex = pattern if isinstance(pattern, re.Pattern) else re.compile(re.escape(pattern))
        deadline = time.monotonic() + timeout
        while True:
            self._take_echo()
            seen = bytes(self._echo)
            if (match := regex.search(seen)) is not None:
                del self._echo[:match.end()]
                self.before = seen[:match.start()]
                return match
            left = deadline - time.monotonic()
            if left <= 0 or not self._wait(lambda: bool(self._out), left, ""):
                raise ExpectTimeout(self.port, pattern, timeout, seen)

    # -- the end -------------------------------------------------------------------------

    def close(self) -> None:
        """Ends the agent (it has no exit of its own): SIGTERM, then SIGKILL after 5 s."""
        proc = self._proc if hasattr(self, "_proc") else None
        if proc is None:
            return
        try:
            proc.stdin.close()
        except OSError:
            pass
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        self._released.set()
        # Also when it ended by itself: its pipes are ours to close. From an on_output cue a
        # reader closes it; the readers then end by themselves.
        if threading.current_thread() not in self._readers:
            for reader in self._readers:
                reader.join(5)
        proc.stdout.close()
        proc.stderr.close()

    def __enter__(self) -> "Agent":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


def find_agent(given: Optional[str] = None) -> str:
    """The agent binary that a command runs: `given` (its --agent), found as a shell finds a
    command, else zoveveru on PATH. FileNotFoundError, saying what to give, when there is none."""
    binary = shutil.which(given or "zoveveru")
    if binary is None:
        raise FileNotFoundError(f"{given} is no executable file" if given else
                                "zoveveru is not on PATH (give --agent PATH)")
    return binary


_DOWNLOAD_FIRST = ("XY receive: Waiting for remote",) + END_LINES[2:]
_LAST_PACKET = re.compile(rb"XY receive: Packet (\d+)\n\r\0")


def _read(stream) -> bytes:
    """The next bytes of one of the agent's streams; none once it has ended, or once close()
    has closed it under its reader (from that reader's own on_output cue)."""
    try:
        return os.read(stream.fileno(), 65536)
    except (OSError, ValueError):
        return b""


def _text_bytes(text: str | bytes) -> bytes:
    data = text.encode() if isinstance(text, str) else bytes(text)
    if b"\0" in data:
        raise ValueError("the agent sends text only up to its first NUL")
    return data


def _text_request(data: bytes) -> bytes:
    return b"T " + data


def _first(text: Optional[str | bytes]) -> Optional[bytes]:
    """The text to send before a transfer request, checked before anything is sent."""
    if text is None:
        return None
    data = _text_bytes(text)
    if not data:
        raise ValueError("first: no text to send")
    return data


def _check_name(name: str) -> None:
    if len(os.fsencode(name)) > MAX_NAME:
        raise ValueError(f"name {name!r}: at most {MAX_NAME} bytes")
    if name != name.lstrip(" ") or any(c in name for c in "\0\x04"):
        raise ValueError(f"name {name!r}: the agent would not see it as given")


def _readable_size(path: str) -> int:
    """The size of the file that an upload would send; OSError if the agent could not read it
    (it sends regular files only, which have a size to announce)."""
    st = os.stat(path)
    if stat.S_ISDIR(st.st_mode):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    if not stat.S_ISREG(st.st_mode):
        raise OSError(errno.EINVAL, "not a regular file", path)
    os.close(os.open(path, os.O_RDONLY))
    return st.st_size


def _reason(lines: list[str]) -> Optional[str]:
    return next((t for t in lines if t.startswith(("XYERROR: ", "ZOVEVERU ERROR: "))
                 or t.endswith("canceled by remote")), None)


def _result(lines: list[str], files: list[str], complete: bool, kind: str,
            name: Optional[str] = None, partial: Optional[str] = None) -> Result:
    reason = _reason(lines)
    if complete and reason is None:
        return Result("complete", files, None, lines, kind, name)
    canceled = reason is not None and reason.endswith("canceled by remote")
    if partial is not None and not os.path.exists(partial):
        partial = None
    return Result("canceled" if canceled else "failed", files,
                  reason or (lines[-1] if lines else None), lines, kind, name, partial=partial)
