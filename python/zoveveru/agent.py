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

import contextlib
import errno
import fcntl
import math
import os
import re
import shutil
import signal
import stat
import subprocess
import threading
import time
from dataclasses import dataclass, field
from typing import IO, Callable, Iterator, Mapping, NoReturn, Optional, Sequence, Union

from .errors import AgentError, Busy, PortGone, RequestError, Timeout
from .ports import SETTINGS_TEXT, agent_port, check_rates, device_of, diagnose_open, \
    explain_network, holders_of, is_network, line_rate_of, named, rate_variable
from .progress import Progress, partial_name
from .wire import BANNER, END_LINES, FAR_END_CANCEL, MAX_REQUEST, TERMINATOR, check_name, \
    protocol_of

# The port's echo that nobody has taken yet is kept up to this much, the oldest dropped first and
# counted in Agent.echo_dropped, both where the reader thread leaves it and where expect and
# read_echo look: an agent whose echo nobody reads does not grow without bound.
ECHO_KEPT = 1 << 20
ERROR_KEPT = 1 << 16  # of standard error, where the agent writes one line and holds
# While it waits, the library looks at the port this often (seconds): a port that went away is
# told within about a second.
WATCH = 0.25
# How long a failed open of a network port may take to give its reason after its fatal line,
# which it writes in the same breath.
NETWORK_REASON_WAIT = 2.0


class _Special:
    def __init__(self, name: str):
        self.name = name

    def __repr__(self) -> str:
        return self.name


# Patterns for expect that match the end of the echo (the agent ended, the port went away) and
# the end of the wait, in place of raising, as in pexpect.
EOF = _Special("EOF")
TIMEOUT = _Special("TIMEOUT")

Pattern = Union[bytes, str, "re.Pattern[bytes]", "re.Pattern[str]", _Special]


class ExpectTimeout(Timeout):
    """`Agent.expect` saw no match in time. `pattern` is what it waited for, `echo` the echo
    it searched (the last of it is in the message)."""

    SHOWN = 200  # bytes of the echo in the message

    def __init__(self, port: str, pattern: Union[Pattern, Sequence[Pattern]], seconds: float,
                 echo: bytes, note: str = ""):
        many = pattern if isinstance(pattern, (list, tuple)) else [pattern]
        shown = " or ".join(repr(p.pattern if isinstance(p, re.Pattern) else p) for p in many
                            if p is not EOF and p is not TIMEOUT)
        tail = echo[-self.SHOWN:]
        last = f"the last echo: {tail!r}" if echo else "no echo at all"
        super().__init__(port, f"no {shown} within {seconds:g} s; {last}{note}")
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
    file was created leaves it on disk as far as it came: `partial` is its path. One that would
    have replaced a file leaves that file as it was, and what came beside it, hidden: `partial`
    is then ".NAME.zv-part" in the same folder."""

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


@dataclass
class _Request:
    """A request written and not yet seen to its last line: the texts its first line may be (the
    echo comes before it), its progress and its lines so far."""

    first: Optional[tuple[str, ...]]
    progress: Progress
    lines: list[str] = field(default_factory=list)


class Agent:
    """One zoveveru process on one port. `port` is COM1 to COM8 (the device: ZOVEVERU_COMn), a
    device path ("/dev/ttyUSB0"), or a network port ("rfc2217://HOST:PORT", "tcp://HOST:PORT"):
    a path or network port is given to the agent as COM1 with its ZOVEVERU_COM1, and every
    message names the port as given. `options` go to its command line after the port (e.g.
    "19200", "-tandem", "EVENPARITY"); `agent` is its path (default: zoveveru on PATH); uploads
    are read from and downloads written to `cwd` (default: ours). `timeout` bounds the wait for
    each status line of a request, in seconds; None (the default) leaves it to the agent, whose
    waits all end by themselves. A port or a bit rate the agent does not have raises
    RequestError (a ValueError) before anything starts.

    Every timeout, here and in the calls, is a number of seconds from 0 up; math.inf or one too
    large to mean anything else waits without a limit. A negative one, NaN or no number is a
    RequestError, raised before anything is sent. `deadline(seconds)` sets one budget for a
    run of calls.

    While it waits (expect, read_echo, a transfer) the library watches the port: a device node
    that is removed or replaced, or a device the agent let go of because it hung up, raises
    PortGone within about a second. A device that another process holds open without a lock
    (it may take the bytes the far end sends; a relay that only holds it takes none) is looked
    for at start-up: `shared_with` names it, and so do the messages of the waits that then see
    nothing.

    An Agent serves one caller at a time: a call made while another runs, from another thread
    or from an on_event callback, raises Busy naming the call that runs. A request that was
    written is always seen to its last status line before the next one is written, also when
    its call raised (a deadline, an exception in on_event, Ctrl-C): the next call first takes
    the rest of its lines. close() may come from anywhere at any time.

    `line_rate` runs the port's line at that many bit/s, whatever the options ask (the agent's
    rates stop at 19200; a board's console runs at 115200): it sets ZOVEVERU_COMn_RATE for the
    agent. `line_rate` is then the rate the line runs at, and `line_rate_chosen` whether
    ZOVEVERU_COMn_RATE chose it (given here or in the environment) rather than the options.

    `on_output` is a cue for a program that waits on more than the agent (a console's
    select() over its keyboard): it is called, with no arguments, from the agent's reader
    threads each time the agent's output or error stream has brought bytes or ended, once
    those bytes can be taken, with no lock of the Agent held. It must not raise; it should only
    wake the thread that uses the Agent (a byte to a pipe).

    Echo that nobody takes is kept up to ECHO_KEPT (1 MiB) where the reader leaves it, and as
    much again for expect and read_echo; beyond that the oldest is dropped, and `echo_dropped`
    counts the bytes dropped (on_event did not see those dropped where the reader leaves them)."""

    def __init__(self, port: str, *options: str, agent: Optional[str] = None,
                 cwd: Optional[str] = None, env: Optional[Mapping[str, str]] = None,
                 on_event: Optional[Callable[[Event], None]] = None,
                 timeout: Optional[float] = None, ready_timeout: float = 30.0,
                 on_output: Optional[Callable[[], None]] = None,
                 line_rate: Optional[int] = None):
        if not port or any(c.isspace() for c in port):
            # The defaults come after the first argument and would override its settings.
            raise RequestError(f"port {port!r}: give the name alone and settings as options")
        self.com, given_device = agent_port(port)
        check_rates(options)
        self.timeout = _seconds("timeout", timeout)
        ready = _seconds("ready_timeout", ready_timeout)
        if line_rate is not None and (type(line_rate) is not int or line_rate <= 0):
            raise RequestError(f"line rate {line_rate!r}: a whole number of bit/s, such as 115200")
        self.port = port
        self.on_event = on_event
        self.on_output = on_output
        self.cwd = os.path.abspath(cwd or os.getcwd())
        self._env = dict(os.environ if env is None else env)
        if given_device is not None:
            self._env[f"ZOVEVERU_{self.com}"] = given_device
        self.device, self.device_chosen = device_of(port, self._env)
        if line_rate is not None and rate_variable(self.com):
            self._env[rate_variable(self.com)] = str(line_rate)
        self.line_rate, self.line_rate_chosen = line_rate_of(self.com, options, self._env)
        found = agent or shutil.which("zoveveru")
        if found is None:
            raise AgentError(port, "zoveveru not found on PATH (give the agent's path)")
        binary: str = found
        self._cond = threading.Condition()
        self._out = bytearray()
        self._err = bytearray()
        self._ended = {"out": False, "err": False}
        self._echo = bytearray()
        self.echo_dropped = 0
        # What led up to the last match of expect, what matched (or EOF, TIMEOUT) and its match.
        self.before = b""
        self.after: Union[bytes, _Special, None] = None
        self.match: Union[re.Match[bytes], _Special, None] = None
        self.shared_with: Optional[str] = None
        self._caller = threading.Lock()
        self._running = ""
        self._pending: Optional[_Request] = None
        self._requesting = True  # the reader leaves the agent's output whole: READY comes first
        self._deadline = (math.inf, 0.0)  # when, and the seconds it was set for
        self._closed = False
        # The device as the agent opens it: a relative one is relative to its directory.
        opened = device_of(self.com, self._env)[0]
        self._watch = _PortWatch(opened if is_network(opened) else os.path.join(self.cwd, opened))
        self._released = threading.Event()
        started: list[subprocess.Popen[bytes]] = []
        failed: list[OSError] = []
        ready_event = threading.Event()

        def keeper() -> None:
            # The agent asks the kernel for SIGTERM when its parent dies, and on Linux the
            # parent is the thread that started it: this thread starts it and lives as long as
            # the Agent, so an Agent made in a worker thread outlives that thread.
            try:
                started.append(subprocess.Popen(
                    [binary, self.com, *options], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, cwd=self.cwd, env=self._env, bufsize=0))
            except OSError as e:
                failed.append(e)
            ready_event.set()
            if started:
                self._released.wait()

        threading.Thread(target=keeper, daemon=True, name=f"zoveveru {port}").start()
        ready_event.wait()
        if failed:
            raise AgentError(port, f"cannot start {binary}: {failed[0].strerror}")
        self._proc = started[0]
        assert self._proc.stdin and self._proc.stdout and self._proc.stderr
        self._stdin, self._stdout, self._stderr = (
            self._proc.stdin, self._proc.stdout, self._proc.stderr)
        self._readers = [threading.Thread(target=self._pump, args=(s, b, k), daemon=True)
                         for s, b, k in ((self._stdout, self._out, "out"),
                                         (self._stderr, self._err, "err"))]
        for r in self._readers:
            r.start()
        try:
            self._wait(lambda: BANNER in self._out, ready, "no READY from the agent")
            with self._cond:
                del self._out[:self._out.index(BANNER) + len(BANNER)]
                self._requesting = False
            self._watch.hold(self._proc.pid)
            self._look_for_sharers()
        except BaseException:
            self.close()
            raise

    # -- the streams ---------------------------------------------------------------------

    def _pump(self, stream: IO[bytes], into: bytearray, kind: str) -> None:
        while chunk := _read(stream):
            with self._cond:
                if kind == "err":
                    into += chunk[:max(0, ERROR_KEPT - len(into))]
                else:
                    into += chunk
                    # Between requests all of it is echo, and the oldest of it may go.
                    if not self._requesting and len(into) > ECHO_KEPT:
                        self.echo_dropped += len(into) - ECHO_KEPT
                        del into[:len(into) - ECHO_KEPT]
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
        """Until `done` (called under the lock) holds, looking at the port meanwhile. On a
        timeout: AgentError(`what`) and the agent ended, or without `what` False. When the
        deadline comes first: Timeout, the agent left as it is. AgentError, the agent ended, on
        a fatal line or an ended agent; PortGone when the port went away."""
        end = math.inf if timeout is None else time.monotonic() + timeout
        looked = -math.inf
        while True:
            with self._cond:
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
                now = time.monotonic()
                if now >= self._deadline[0] and self._deadline[0] < end:
                    raise Timeout(self.port, f"the deadline of {self._deadline[1]:g} s passed"
                                  + (f" in {self._running}" if self._running else ""))
                if now >= end:
                    if what:
                        line = ""
                        break
                    return False
                if now - looked < WATCH:
                    self._cond.wait(min(end, self._deadline[0], looked + WATCH) - now)
                    continue
            looked = time.monotonic()
            if (gone := self._watch.gone()) is not None:
                self._fail(PortGone(self.port, self.device, gone))
        if line == "":
            self._fail(AgentError(self.port, what + self._shared_note()))
        if line is None:
            self._fail(AgentError(self.port, self._end_words()))
        reason = line.removeprefix("ZOVEVERU ERROR: ")
        if "failed to write characters to serial port" in line and (
                gone := self._watch.gone()) is not None:
            self._fail(PortGone(self.port, self.device, gone))
        if "failed to open serial port" in line and is_network(self.device):
            reason += f": {explain_network(self.device, self._err_line(1))}"
        elif "failed to open serial port" in line and (why := diagnose_open(
                self.com, self._env, self.cwd, self._proc.pid)):
            reason += f": {why}"
        elif "illegal syntax in port characteristics" in line:
            reason += f" (the settings: {SETTINGS_TEXT})"
        self._fail(AgentError(self.port, reason))

    def _fail(self, error: AgentError) -> NoReturn:
        """Ends the agent, which can serve no more, and raises `error`."""
        self.close()
        self._pending = None
        raise error

    def _end_words(self) -> str:
        try:
            self._proc.wait(5)  # its output has ended: it is on its way out
        except subprocess.TimeoutExpired:
            return "the agent closed its output"
        if self._closed:
            return "the agent was closed"
        code = self._proc.returncode
        if code < 0:
            try:
                return f"the agent was killed by {signal.Signals(-code).name}"
            except ValueError:
                return f"the agent was killed by signal {-code}"
        return f"the agent exited with status {code}"

    def _look_for_sharers(self) -> None:
        """Another process that has the device open without a lock reads from the same queue,
        and what it takes the agent never sees: say so now, before a wait finds nothing."""
        st = self._watch.device_stat
        if st is None:
            return
        others = [p for p in holders_of(st) if p not in (os.getpid(), self._proc.pid)]
        if others:
            self.shared_with = (f"{self.device} is open in {named(others)} as well, without a "
                                "lock: it may take what the far end sends before the agent can")

    def _shared_note(self) -> str:
        return f" ({self.shared_with})" if self.shared_with else ""

    def _emit(self, kind: str, data: bytes, progress: Optional[Progress] = None) -> None:
        if kind == "echo":
            self._echo += data
            if len(self._echo) > ECHO_KEPT:
                self.echo_dropped += len(self._echo) - ECHO_KEPT
                del self._echo[:len(self._echo) - ECHO_KEPT]
        if self.on_event is not None and data:
            self.on_event(Event(kind, bytes(data), progress))

    def _take_status(self, first: Optional[tuple[str, ...]]) -> tuple[bytes, str]:
        """The next status line's text, and for a request's first line the echo before it (the
        first line being one of `first`)."""
        self._wait(lambda: TERMINATOR in self._out, self.timeout,
                   "no status line within the timeout")
        with self._cond:
            chunk = bytes(self._out[:self._out.index(TERMINATOR)])
            del self._out[:len(chunk) + len(TERMINATOR)]
        start = 0
        for text in first or ():
            if chunk.endswith(os.fsencode(text)):
                start = len(chunk) - len(os.fsencode(text))
                break
        return chunk[:start], os.fsdecode(chunk[start:])

    # -- one caller at a time, and a budget for many calls ---------------------------------

    @contextlib.contextmanager
    def _call(self, name: str) -> Iterator[None]:
        """One call of the Agent's: refused while another runs; it first sees to the end a
        request that an earlier call wrote and did not see ended."""
        if not self._caller.acquire(blocking=False):
            raise Busy(self.port, f"{name}() while {self._running or 'another call'} runs: "
                       "an Agent serves one caller at a time")
        self._running = f"{name}() in thread {threading.current_thread().name}"
        try:
            if self._pending is not None:
                self._finish()
            yield
        finally:
            self._running = ""
            self._caller.release()

    @contextlib.contextmanager
    def deadline(self, seconds: Optional[float]) -> Iterator[None]:
        """One budget for every call within: once `seconds` have passed, a call that waits
        raises Timeout (expect raises ExpectTimeout, or returns the index of TIMEOUT), and a
        call that would write a request raises it before writing. A request under way when the
        budget ends stays so: the next call sees it to its end first. Within another deadline,
        the earlier of the two holds; None sets none."""
        budget = _seconds("deadline", seconds)
        outer = self._deadline
        if budget is not None:
            self._deadline = min(outer, (time.monotonic() + budget, budget))
        try:
            yield
        finally:
            self._deadline = outer

    # -- requests ------------------------------------------------------------------------

    def _send(self, *requests: bytes) -> None:
        """Writes the requests, each with its 0x04, in one write: the agent takes the next one
        the moment it is done with the one before."""
        for request in requests:
            if len(request) > MAX_REQUEST:
                raise RequestError(f"request of {len(request)} bytes; at most {MAX_REQUEST}")
            if b"\x04" in request:
                raise RequestError("a request cannot hold the byte 0x04")
        if time.monotonic() >= self._deadline[0]:
            raise Timeout(self.port, f"the deadline of {self._deadline[1]:g} s passed before "
                          f"{self._running}")
        self._take_echo()
        try:
            self._stdin.write(b"".join(r + b"\x04" for r in requests))
        except (BrokenPipeError, ValueError):
            self._wait(lambda: False, 0, "the agent no longer takes requests")

    def _run(self, request: str, first: tuple[str, ...], progress: Progress,
             text: Optional[bytes] = None) -> list[str]:
        """Sends one request (after the T request of `text`, in the same write) and returns its
        status lines, up to its last."""
        with self._cond:
            self._requesting = True
        self._pending = _Request(first, progress)
        try:
            self._send(*([] if text is None else [_text_request(text)]), os.fsencode(request))
        except BaseException:
            self._pending = None
            with self._cond:
                self._requesting = False
            raise
        return self._finish()

    def _finish(self) -> list[str]:
        """The rest of the pending request's lines, up to its last: they go to on_event and the
        request's progress as they come."""
        request = self._pending
        assert request is not None
        while self._pending is not None:
            echo, line = self._take_status(request.first)
            request.first = None
            request.lines.append(line)
            if line in END_LINES:
                self._pending = None
                with self._cond:
                    self._requesting = False
            self._emit("echo", echo)
            request.progress.update(line)
            self._emit("status", os.fsencode(line), request.progress)
        return request.lines

    def send_text(self, text: str | bytes) -> None:
        """Sends `text` on the port as it is (a str as UTF-8). It cannot hold NUL or 0x04."""
        data = _text_bytes(text)
        with self._call("send_text"):
            if data:
                self._send(_text_request(data))

    def cancel_far_end(self) -> None:
        """Tells the far end to give up a transfer of its own (a sender that goes on after a
        failed download, a receiver still asking): a run of CAN bytes, as a peer that aborts
        sends them, and backspaces that clear them from a command line, in one T request. It
        returns once they are on the line, so the agent may be closed at once: a request the
        agent refuses goes with them, and its answer ("ZOVEVERU ERROR: Invalid command", also
        to on_event) comes only after the agent has written them."""
        with self._call("cancel_far_end"):
            self._run("?", END_LINES[3:], Progress(upload=True), FAR_END_CANCEL)

    @property
    def input_fd(self) -> int:
        """The agent's standard input, for a select() that waits until `offer_text` can write."""
        return self._stdin.fileno()

    def offer_text(self, text: bytes) -> bool:
        """`send_text` for a loop that must never wait on the agent (a console's): one T
        request of at most MAX_REQUEST - 2 bytes, written whole if the agent's input pipe takes
        it now, else not at all (False: offer it again once `input_fd` is writable). A request
        that small is one atomic write, so the pipe never holds half of one."""
        data = _text_bytes(text)
        if not data:
            return True
        request = _text_request(data) + b"\x04"
        if len(request) > MAX_REQUEST + 1 or b"\x04" in data:
            raise ValueError(f"text of {len(data)} bytes for one request, or with 0x04")
        try:
            fd = self._stdin.fileno()
            flags = fcntl.fcntl(fd, fcntl.F_GETFL)
            fcntl.fcntl(fd, fcntl.F_SETFL, flags | os.O_NONBLOCK)
            try:
                os.write(fd, request)
            finally:
                fcntl.fcntl(fd, fcntl.F_SETFL, flags)
        except BlockingIOError:
            return False
        except (BrokenPipeError, ValueError):
            self._wait(lambda: False, 0, "the agent no longer takes requests")
        return True

    def upload(self, path: str, protocol: str = "Y", first: Optional[str | bytes] = None) -> Result:
        """Sends the file `path` (relative to the agent's working directory) with protocol X,
        1 or Y. It completes once the receiver has acknowledged the file's end; a YMODEM upload
        then sends the end of the batch, and a receiver that does not take it leaves a
        `warning` on the Result. A file that the agent could not read fails at once, with why
        in `reason`, and nothing (`first` neither) is sent.

        The agent takes a path of at most 79 bytes (wire.MAX_NAME): a longer one is a
        RequestError before anything is sent; give the Agent a `cwd` nearer the file, or link
        the file under a shorter name.

        `first` is text sent on the port just before, in the same write as the upload request,
        so that the upload is already waiting when a receiver started by that text answers at
        once (a boot loader's "loady\\r", whose first C would otherwise be missed)."""
        protocol = protocol_of(protocol, upload=True).letter
        if not path:
            # The agent would take "UY" alone for the end of a batch and end the receiver's.
            raise RequestError("an upload needs a file name")
        check_name(path)
        text = _first(first)
        with self._call("upload"):
            return self._upload(path, protocol, text)

    def _upload(self, path: str, protocol: str, text: Optional[bytes]) -> Result:
        progress = Progress(upload=True)
        try:
            progress.total_bytes = readable_size(os.path.join(self.cwd, path))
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
        on the port in the same write as the first download request, as with `upload`. An
        XMODEM name is held to the same 79 bytes as an upload's path."""
        protocol = protocol_of(protocol, upload=False).letter
        text = _first(first)
        if protocol == "X":
            if not name:
                raise RequestError("an XMODEM download needs a name")
            check_name(name)
        elif name is not None:
            raise RequestError("a YMODEM download takes the sender's names")
        with self._call("download"):
            return self._download(protocol, name, on_file, text)

    def _download(self, protocol: str, name: Optional[str],
                  on_file: Optional[Callable[[str], None]], text: Optional[bytes]) -> Result:
        if name is not None:
            path = os.path.join(self.cwd, name)
            lines = self._run(f"D{protocol} {name}", _DOWNLOAD_FIRST, Progress(
                upload=False, directory=self.cwd, file=path, agent_block=self._last_block), text)
            if "XY receive: Transfer complete" in lines:
                if on_file:
                    on_file(path)
                return _result(lines, [path], True, "download", name)
            # The file is created once the sender has answered, before the first block.
            partial = path if "XY receive: Packet 1" in lines else None
            return _result(lines, [], False, "download", name, partial)
        files: list[str] = []
        every: list[str] = []
        while True:
            lines = self._run(f"D{protocol}", _DOWNLOAD_FIRST, Progress(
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

    # -- the echo ------------------------------------------------------------------------

    def _take_echo(self) -> None:
        with self._cond:
            data = bytes(self._out)
            self._out.clear()
        self._emit("echo", data)

    def read_echo(self, timeout: float = 0.0) -> bytes:
        """The port's echo not yet taken (by this or by `expect`), waiting up to `timeout`
        seconds for some. An `on_event` callback sees the same echo as well."""
        seconds = _seconds("timeout", timeout)
        with self._call("read_echo"):
            self._wait(lambda: bool(self._out) or bool(self._echo), seconds, "")
            self._take_echo()
            data = bytes(self._echo)
            self._echo.clear()
            return data

    def expect(self, pattern: Union[Pattern, Sequence[Pattern]],
               timeout: Optional[float] = 30.0) -> int:
        """Waits up to `timeout` seconds (None: without a limit) for `pattern` in the port's
        echo not yet taken, as pexpect does: a pattern or a list of them, each a regular
        expression (bytes, str as UTF-8, or compiled), or EOF (the echo ended: the agent ended
        or the port went away) or TIMEOUT (the time ran out). It returns the index of the
        pattern that matched first in the echo (the earliest in the list where two match at the
        same place); `before` is the echo up to the match, `after` what matched (EOF or
        TIMEOUT for those), `match` the re.Match (EOF or TIMEOUT). The echo after a match stays
        for the next `expect` or `read_echo`; TIMEOUT leaves all of it, EOF takes all of it.

        Without TIMEOUT in the list, running out of time raises ExpectTimeout, naming the
        pattern and showing the last echo; without EOF, an ended echo raises AgentError
        (PortGone for a port that went away). An `on_event` callback sees the echo as well."""
        return self._expect("expect", pattern, timeout, exact=False)

    def expect_exact(self, pattern: Union[Pattern, Sequence[Pattern]],
                     timeout: Optional[float] = 30.0) -> int:
        """`expect` with literal patterns (bytes, or str as UTF-8), EOF and TIMEOUT."""
        return self._expect("expect_exact", pattern, timeout, exact=True)

    def _expect(self, call: str, pattern: Union[Pattern, Sequence[Pattern]],
                timeout: Optional[float], exact: bool) -> int:
        patterns = list(pattern) if isinstance(pattern, (list, tuple)) else [pattern]
        regexes = [(i, _regex(p, exact)) for i, p in enumerate(patterns)
                   if p is not EOF and p is not TIMEOUT]
        seconds = _seconds("timeout", timeout)
        with self._call(call):
            end = math.inf if seconds is None else time.monotonic() + seconds
            while True:
                self._take_echo()
                seen = bytes(self._echo)
                found = [(m.start(), i, m) for i, r in regexes if (m := r.search(seen))]
                if found:
                    _, i, m = min(found, key=lambda f: (f[0], f[1]))
                    del self._echo[:m.end()]
                    self.before, self.after, self.match = seen[:m.start()], m.group(0), m
                    return i
                try:
                    left = end - time.monotonic()
                    if left > 0 and self._wait(lambda: bool(self._out), left, ""):
                        continue
                    timed_out = ExpectTimeout(self.port, pattern, seconds or 0.0, seen,
                                              self._shared_note())
                except Timeout:  # the deadline
                    timed_out = ExpectTimeout(
                        self.port, pattern, self._deadline[1], seen,
                        f" (the deadline of {self._deadline[1]:g} s)")
                except AgentError:
                    if EOF not in patterns:
                        raise
                    self._take_echo()
                    self.before, self.after, self.match = bytes(self._echo), EOF, EOF
                    self._echo.clear()
                    return patterns.index(EOF)
                if TIMEOUT not in patterns:
                    raise timed_out
                self.before, self.after, self.match = seen, TIMEOUT, TIMEOUT
                return patterns.index(TIMEOUT)

    # -- the end -------------------------------------------------------------------------

    def close(self) -> None:
        """Ends the agent (it has no exit of its own): SIGTERM, then SIGKILL after 5 s."""
        proc = self._proc if hasattr(self, "_proc") else None
        if proc is None:
            return
        try:
            self._stdin.close()
        except OSError:
            pass
        if proc.poll() is None:
            self._closed = True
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
        self._stdout.close()
        self._stderr.close()

    def __enter__(self) -> "Agent":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


class _PortWatch:
    """Whether the agent's port went away: its device node removed or replaced, or the agent's
    descriptors of it closed (it lets go of a device that hung up for good)."""

    def __init__(self, path: str):
        self.path = path
        self.device_stat: Optional[os.stat_result] = None
        self._held: dict[str, str] = {}  # the agent's /proc fd links to the port, and their targets
        if is_network(path):
            return
        try:
            st = os.stat(path)
        except OSError:
            return
        if stat.S_ISCHR(st.st_mode):
            self.device_stat = st

    def hold(self, pid: int) -> None:
        """The agent `pid`'s descriptors of the port, once it has opened it."""
        folder = f"/proc/{pid}/fd"
        for fd in _listdir(folder):
            link = f"{folder}/{fd}"
            target = _readlink(link)
            if int(fd) <= 2 or target is None:
                continue
            if self.device_stat is not None:
                try:
                    held = os.stat(link)
                except OSError:
                    continue
                if stat.S_ISCHR(held.st_mode) and held.st_rdev == self.device_stat.st_rdev:
                    self._held[link] = target
            elif is_network(self.path) and target.startswith("socket:"):
                self._held[link] = target

    def gone(self) -> Optional[str]:
        """Why the port is gone, naming it; None while it is there."""
        st = self.device_stat
        if st is not None:
            try:
                now = os.stat(self.path)
            except FileNotFoundError:
                return f"{self.path} was removed"
            except OSError:
                now = st
            if now.st_rdev != st.st_rdev:
                return f"{self.path} is another device now"
        if self._held and all(_readlink(link) != target for link, target in self._held.items()):
            what = self.path if st is not None else f"its connection to {self.path}"
            return f"the agent let go of {what}: it hung up"
        return None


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


def _read(stream: IO[bytes]) -> bytes:
    """The next bytes of one of the agent's streams; none once it has ended, or once close()
    has closed it under its reader (from that reader's own on_output cue)."""
    try:
        return os.read(stream.fileno(), 65536)
    except (OSError, ValueError):
        return b""


def _text_bytes(text: str | bytes) -> bytes:
    data = text.encode() if isinstance(text, str) else bytes(text)
    if b"\0" in data:
        raise RequestError("the agent sends text only up to its first NUL")
    return data


def _text_request(data: bytes) -> bytes:
    return b"T " + data


def _first(text: Optional[str | bytes]) -> Optional[bytes]:
    """The text to send before a transfer request, checked before anything is sent."""
    if text is None:
        return None
    data = _text_bytes(text)
    if not data:
        raise RequestError("first: no text to send")
    return data


def readable_size(path: str) -> int:
    """The size of the file that an upload would send; OSError if the agent could not read it
    (it sends regular files only, which have a size to announce)."""
    st = os.stat(path)
    if stat.S_ISDIR(st.st_mode):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    if not stat.S_ISREG(st.st_mode):
        raise OSError(errno.EINVAL, "not a regular file", path)
    os.close(os.open(path, os.O_RDONLY))
    return st.st_size


def _seconds(name: str, value: Optional[float]) -> Optional[float]:
    """A timeout as the waits take it: None for none; a number of seconds from 0 up, math.inf
    and the huge ones meaning no limit (the waits go in slices, so none is too large)."""
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise RequestError(f"{name} {value!r}: give a number of seconds")
    if math.isnan(value) or value < 0:
        raise RequestError(f"{name} {value!r}: give a number of seconds, 0 or more")
    return float(value)


def _regex(pattern: Pattern, exact: bool) -> re.Pattern[bytes]:
    """A pattern of expect's as a bytes regular expression: a str is taken as UTF-8."""
    if isinstance(pattern, re.Pattern):
        if exact:
            raise RequestError("expect_exact takes literal bytes or str, not a compiled pattern")
        if isinstance(pattern.pattern, bytes):
            return pattern
        return re.compile(pattern.pattern.encode(), pattern.flags & ~re.UNICODE)
    if isinstance(pattern, str):
        pattern = pattern.encode()
    if not isinstance(pattern, (bytes, bytearray)):
        raise RequestError(f"pattern {pattern!r}: bytes, str, a compiled pattern, EOF or TIMEOUT")
    return re.compile(re.escape(bytes(pattern)) if exact else bytes(pattern))


def _listdir(path: str) -> list[str]:
    try:
        return os.listdir(path)
    except OSError:
        return []


def _readlink(path: str) -> Optional[str]:
    try:
        return os.readlink(path)
    except OSError:
        return None


def _reason(lines: list[str]) -> Optional[str]:
    return next((t for t in lines if t.startswith(("XYERROR: ", "ZOVEVERU ERROR: "))
                 or t.endswith("canceled by remote")), None)


def _result(lines: list[str], files: list[str], complete: bool, kind: str,
            name: Optional[str] = None, partial: Optional[str] = None) -> Result:
    reason = _reason(lines)
    if complete and reason is None:
        return Result("complete", files, None, lines, kind, name)
    canceled = reason is not None and reason.endswith("canceled by remote")
    if partial is not None and os.path.exists(partial_name(partial)):
        partial = partial_name(partial)
    if partial is not None and not os.path.exists(partial):
        partial = None
    return Result("canceled" if canceled else "failed", files,
                  reason or (lines[-1] if lines else None), lines, kind, name, partial=partial)
