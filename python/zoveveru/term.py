"""zoveveru-term: an interactive console on a serial port through the zoveveru agent.

    zoveveru-term [--agent PATH] [--dir DIR] [--log FILE] [--no-reconnect] PORT [OPTION...]

The terminal goes raw: keys go to the port as they are typed, the port's bytes come to the
screen as they arrive. Ctrl-A is the command key, and COMMANDS (at the end of this module) is
the one list of what follows it: the keys, the help (Ctrl-A h) and --help all read it.

At the prompt Tab completes a path, Up brings back the last entry, Enter starts, and an empty
line or Ctrl-C cancels. When keys have been typed on the board's command line since its last
Enter, the transfer ends that line first: its CR goes out in the same write as the transfer
request, so a receiver started by that line (`loady`) finds the transfer already waiting.

Downloads land in the current folder, or DIR (the agent runs there); uploads are read from
where the console was started. While a transfer runs, one status line shows its progress, and
keys typed meanwhile are dropped, since one sent afterwards can do harm at a boot loader (Enter
repeats its last command). Ctrl-C there (or Ctrl-A c) cancels it: the agent has no request that
stops a transfer, so the console ends that agent, starts a fresh one on the port and sends the
far end a run of CANs, which ends a peer's transfer as its own abort would. A failed download
sends the same, so that a sender stops. Ctrl-D (0x04) and NUL cannot be sent through the agent.

A port that goes away (its device node gone, or the agent holding after a failed write) is
said at once; the console waits for it to come back and starts the agent again (--no-reconnect:
exits instead). Nothing the console holds grows without bound: keys waiting for the agent's
pipe, the echo held while a prompt is open; what is dropped is counted and said once.

PORT and the OPTIONs go to zoveveru's command line as they are (e.g. COM1 19200 -tandem). The
exit status is 0 on quit, 1 when the port cannot be opened, goes away with --no-reconnect, or
the agent fails or ends, 2 when the agent cannot be found or the command line is wrong.
"""
from __future__ import annotations

import argparse
import collections
import contextlib
import os
import queue
import select
import signal
import socket
import sys
import termios
import threading
import time
import tty
import urllib.parse
from dataclasses import dataclass, field
from types import FrameType
from typing import BinaryIO, Callable, NoReturn, Optional, Union

from . import ports
from .agent import Agent, Event, Result, find_agent, readable_size
from .errors import AgentError
from .figures import figures
from .ports import check_rates, options_rate, rate_variable
from .progress import Progress
from .wire import FAR_END_CANCEL, MAX_NAME, MAX_REQUEST, PROTOCOLS_DOWN, PROTOCOLS_UP
from .words import outcome

PROG = "zoveveru-term"

COMMAND_KEY = 0x01  # Ctrl-A
CTRL_C = 0x03
TEXT_CHUNK = MAX_REQUEST - 2  # the bytes of one T request after "T "
REDRAW = 0.1  # seconds between redraws of the status line, at the most
TICK = 0.5  # and at the least during a transfer, for the rate and the time left
PORT_CHECK = 0.25  # seconds between looks at the device node
RECHECK = 0.2  # seconds between looks for a port that has gone, while it stays away
# The bounds of what the console holds: keys the agent's pipe has not taken yet (a paste on a
# slow line), and the echo that comes while a prompt is open (its last part is shown after).
OUTBOX_MAX = 1 << 20
HELD_MAX = 64 << 10

# What the transfer thread and the restarter hand the loop: a transfer's Result or a file of
# its batch, a failure, a fresh agent with the words that announce it.
Item = Union[Result, str, BaseException, tuple[Agent, str]]
Events = queue.SimpleQueue[Event]


def line_settings(options: list[str], rate_text: Optional[str] = None) -> str:
    """What the line runs with, e.g. "19200 bit/s 8N1, XON/XOFF off". `rate_text` says the rate
    instead of the options (see line_rate_text)."""
    s = ports.line_settings(options)
    rate_text = rate_text or f"{s.rate} bit/s"
    return f"{rate_text} {s.data_bits}{s.parity}{s.stop_bits}, XON/XOFF {'on' if s.flow else 'off'}"


def line_rate_text(agent: Agent, options: list[str]) -> str:
    """The rate the agent's line runs at, and where a person should look: at the variable that
    chose it, or at the default, which is rarely what a board runs at."""
    if agent.line_rate_chosen:
        return f"{agent.line_rate} bit/s ({agent.com}'s line rate, {rate_variable(agent.com)})"
    if options_rate(options) is None:
        return (f"{agent.line_rate} bit/s (THE DEFAULT; a board at 115200 needs "
                "--line-rate 115200)")
    return f"{agent.line_rate} bit/s"


def agent_path(typed: str, start: str, agent_dir: str) -> str:
    """The path the agent is given for a file typed relative to `start`: relative to the
    agent's folder. An absolute path would go to the receiver in YMODEM's block 0, and a
    receiver that keeps paths would write there; a relative one is also the shorter."""
    typed = os.path.expanduser(typed)
    if os.path.samefile(start, agent_dir) and not os.path.isabs(typed):
        return typed
    full = os.path.join(start, typed)
    # The folder resolved, not the file: a link's own name is the one to send.
    full = os.path.join(os.path.realpath(os.path.dirname(full)), os.path.basename(full))
    return os.path.relpath(full, os.path.realpath(agent_dir))


def complete(line: bytes, start: str) -> tuple[bytes, list[bytes]]:
    """Tab on a prompt line "P PATH": the line with PATH completed as far as it is one
    name, and the names it could go on with when there are several."""
    head, sep, path = line.partition(b" ")
    if not sep:
        return line, []
    path = path.lstrip(b" ")
    folder, _, stem = path.rpartition(b"/")
    where = os.path.join(os.fsencode(start), os.path.expanduser(folder or b"."))
    if folder == b"" and path.startswith(b"/"):
        where = b"/"
    try:
        names = sorted(n for n in os.listdir(where) if n.startswith(stem)
                       and (stem.startswith(b".") or not n.startswith(b".")))
    except OSError:
        return line, []
    if not names:
        return line, []
    common = os.fsencode(os.path.commonprefix(names))
    done = (folder + b"/" if folder or path.startswith(b"/") else b"") + common
    if len(names) == 1 and os.path.isdir(os.path.join(where, common)):
        done += b"/"
    return head + b" " + done, names if len(names) > 1 else []




def shown(text: str) -> str:
    """`text` safe on a terminal: bytes that are no UTF-8 (kept by os.fsdecode as surrogates)
    and C0 and C1 controls as escapes, so that a name from the far end cannot drive it."""
    out = []
    for c in text:
        o = ord(c)
        if 0xDC80 <= o <= 0xDCFF:
            out.append(f"\\x{o - 0xDC00:02x}")
        elif o < 0x20 or 0x7F <= o < 0xA0:
            out.append(f"\\x{o:02x}")
        else:
            out.append(c)
    return "".join(out)


def _screen_bytes(text: str) -> bytes:
    return shown(text).encode()


def device_path(agent: Agent) -> Optional[str]:
    """The device node of the agent's port, or None for a network port."""
    if not agent.device or "://" in agent.device:
        return None
    return os.path.join(agent.cwd, agent.device)


def port_gone(agent: Agent, error: Optional[AgentError]) -> Optional[str]:
    """Plain words for a port that has gone away, else None. The one place that reads the
    signs of it: the device node gone, or the agent holding after a failed write to the port
    (`error`, which the Agent raised)."""
    path = device_path(agent)
    if path is not None and not os.path.exists(path):
        return f"{agent.device} has gone away (unplugged, or the board's power is off)"
    if error is not None and "serial port" in error.reason:
        return f"the port stopped working ({error.reason})"
    return None


def port_present(agent: Agent) -> bool:
    """Whether the port that went away is back: its device node there again, or its server
    taking connections."""
    path = device_path(agent)
    if path is not None:
        return os.path.exists(path)
    url = urllib.parse.urlsplit(agent.device)
    try:
        with socket.create_connection((url.hostname or "", url.port or 0), timeout=1.0):
            return True
    except (OSError, ValueError):
        return False


class Screen:
    """The terminal's output: the port's echo as it is, the console's own lines, and the
    status line redrawn in place."""

    def __init__(self, fd: int):
        self.fd = fd
        self.at_line_start = True
        self.status_shown = False

    def width(self) -> int:
        try:
            return max(20, os.get_terminal_size(self.fd).columns)
        except OSError:
            return 80

    def write(self, data: bytes) -> None:
        while data:
            data = data[os.write(self.fd, data):]

    def clear_status(self) -> None:
        if self.status_shown:
            self.write(b"\r\033[K")
            self.status_shown = False

    def echo(self, data: bytes) -> None:
        self.clear_status()
        self.write(data)
        self.at_line_start = data.endswith(b"\n")

    def new_line(self) -> None:
        self.clear_status()
        if not self.at_line_start:
            self.write(b"\r\n")
            self.at_line_start = True

    def say(self, *lines: str) -> None:
        """Lines of the console's own, each on a line of its own."""
        self.line(*("*** " + t for t in lines))

    def line(self, *lines: str) -> None:
        """Lines in full, however long: the terminal wraps them."""
        self.new_line()
        self.write(b"".join(_screen_bytes(t) + b"\r\n" for t in lines))

    def status(self, text: str) -> None:
        """The one line that is cut to fit, and redrawn in place."""
        self.new_line()
        self.write(b"\r" + _screen_bytes(text[:self.width() - 1]) + b"\033[K")
        self.status_shown = True


class Prompt:
    """A one-line prompt on the line below the board's (or on the board's, when that is
    empty), edited at its end. It never takes more than that line, so the cursor can go back
    to where the board left it."""

    def __init__(self, screen: Screen, kind: str, text: str, recall: bytes, start: str):
        self.screen, self.kind, self.text, self.recall, self.start = \
            screen, kind, text, recall, start
        self.line = b""
        self.escape = 0  # 1 after ESC, 2 inside a control sequence
        if screen.at_line_start:
            screen.write(b"\0337")  # the line is free: the prompt takes it
        else:
            # A line feed keeps the column (the terminal is raw) and scrolls where it must;
            # back up, the cursor is where it was with a free line below, and is saved there.
            screen.write(b"\n\033[A\0337\n")
        self.draw()

    def draw(self, note: str = "") -> None:
        width = self.screen.width() - 1
        note = shown(note)[:width // 2]
        line = self.text + shown(os.fsdecode(self.line))
        room = width - len(note)
        if len(line) > room:
            line = "<" + line[len(line) - room + 1:]
        self.screen.write(b"\r" + (line + note).encode() + b"\033[K")

    def close(self, back: bool) -> None:
        """Clears the prompt's line; `back` puts the cursor where the board left it, else it
        stays at the start of the cleared line."""
        self.screen.write(b"\r\033[K" + (b"\0338" if back else b""))

    def key(self, b: int) -> Optional[bytes]:
        """Takes a key; the line when Enter ends it (b"" when canceled), else None."""
        if self.escape == 1:
            self.escape = 2 if b in b"[O" else 0
            if self.escape == 2:
                return None
        elif self.escape == 2:
            if 0x40 <= b <= 0x7E:
                self.escape = 0
                if b == ord("A") and self.recall:  # Up
                    self.line = self.recall
                    self.draw()
            return None
        note = ""
        if b == 0x1B:
            self.escape = 1
            return None
        if b in (0x0D, 0x0A):
            return self.line.strip(b" ")
        if b == CTRL_C:
            return b""
        if b in (0x08, 0x7F):
            line = self.line[:-1]
            while line and line[-1] & 0xC0 == 0x80:  # the rest of a UTF-8 character
                line = line[:-1]
            self.line = line
        elif b == 0x15:  # Ctrl-U
            self.line = b""
        elif b == 0x17:  # Ctrl-W
            kept = self.line.rstrip(b" ")
            self.line = kept[:kept.rfind(b" ") + 1]
        elif b == 0x09:
            self.line, names = complete(self.line, self.start)
            if names:
                note = "  [" + "  ".join(os.fsdecode(n) for n in names) + "]"
        elif b >= 0x20:
            self.line += bytes([b])
        else:
            return None
        self.draw(note)
        return None

    def refuse(self, why: str) -> None:
        """The entry cannot start: says why and keeps it for correcting."""
        self.draw(f"  ({why})")


class Ended(Exception):
    """A signal ended the console."""

    def __init__(self, signum: int):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


@dataclass
class Transfer:
    """The transfer the console runs: from its prompt's Enter (it starts once the keys typed
    before it have gone to the agent) to its outcome line."""

    kind: str  # "upload" or "download"
    protocol: str
    name: Optional[str]
    first: Optional[str]  # the CR that ends the board's line, in the request's write
    started: float = field(default_factory=time.monotonic)
    running: bool = False  # its thread has the Agent
    progress: Optional[Progress] = None
    file: Optional[str] = None  # the name the YMODEM sender gave, in the agent's folder
    files: list[str] = field(default_factory=list)  # arrived whole, of a batch
    dropped: int = 0  # keys typed meanwhile, not sent
    drawn: float = 0.0
    ending: Optional[str] = None  # why the console ends it: canceled, the port gone

    @property
    def label(self) -> str:
        return f"{self.kind} {self.protocol}" + (f" {self.name}" if self.name else "")

    def partial(self, folder: str) -> Optional[str]:
        """The file that a download ended midway leaves, as far as it came."""
        if self.kind != "download":
            return None
        name = self.file if self.protocol == "Y" else self.name
        return os.path.join(folder, name) if name else None


class Console:
    """The console's state and its loop: keys to the port, its echo to the screen, prompts,
    and the transfer, which runs in a thread of its own while this loop draws its status line
    and takes the keys. The loop never waits on the agent: keys go into `outbox`, whose T
    requests the agent's pipe takes as it has room. Everything the Agent reports comes through
    `events`, what the transfer's thread and the restarter hand over through `notes`; `wake`
    (a pipe) says that something has come. `lock` is held by whoever works on
    the state, the screen or the Agent: the loop, or the agent's reader thread in `cue`; the
    transfer's thread uses the Agent alone while a transfer runs, and touches nothing else, and
    so does the restarter with the agent it makes until it hands it over."""

    def __init__(self, agent: Agent, make_agent: Callable[[], Agent], options: list[str],
                 tty_in: int, tty_out: int, start: str, events: Events, wake: tuple[int, int],
                 reconnect: bool = True, log: Optional[BinaryIO] = None):
        self.make_agent = make_agent  # a fresh agent on the same port, as the first
        self.agent: Optional[Agent] = agent  # None while a fresh one starts
        self.last_agent = self.agent  # for its port's names while a fresh one starts
        self.options = options
        self.tty_in = tty_in
        self.screen = Screen(tty_out)
        self.start = start
        self.events = events  # the Agent's, from on_event
        self.notes: queue.SimpleQueue[tuple[str, Item]] = queue.SimpleQueue()
        self.wake_fd, self.wake_fd_w = wake
        self.reconnect = reconnect
        self.log = log
        self.command = False  # Ctrl-A came: the next key is a command
        self.prompt: Optional[Prompt] = None
        self.recall = {"upload": b"", "download": b""}
        self.transfer: Optional[Transfer] = None
        self.held: collections.deque[bytes] = collections.deque()  # echo while a prompt is open
        self.held_size = 0
        self.held_dropped = 0
        self.outbox: collections.deque[bytearray] = collections.deque()  # T requests' texts
        self.outbox_size = 0
        self.outbox_open = False  # the last text may take more keys
        self.outbox_dropped = 0  # keys beyond the bound, since the outbox was last empty
        self.away_dropped = 0  # keys typed while no agent held the port
        self.typed = 0  # keys on the board's line since its last Enter, about
        self.next_check = 0.0
        self.quit = False
        self.lock = threading.RLock()

    # -- the loop --------------------------------------------------------------------------

    def run(self) -> None:
        with self.lock:
            self.screen.say(self.banner())
            self.step(lambda: None)
        while not self.quit:
            writing = []
            agent = self.agent
            if agent is not None and self.outbox and not self.busy:
                try:
                    writing = [agent.input_fd]
                except ValueError:
                    pass  # closed: the pass meets the agent's end
            ready = select.select([self.tty_in, self.wake_fd], writing, [], self.timeout())[0]
            with self.lock:
                if self.wake_fd in ready:
                    os.read(self.wake_fd, 4096)
                keys = b""
                if self.tty_in in ready:
                    keys = os.read(self.tty_in, 4096)
                    if not keys:
                        return  # the terminal is gone
                self.step(lambda: self.keys(keys))
                if self.transfer is not None and not self.quit:
                    self.draw_status(force=not ready)

    def step(self, work: Callable[[], None]) -> None:
        """One pass: `work`, then everything that has come, the keys waiting for the agent,
        and a look at the port. An agent that fails is met here, whichever did it."""
        try:
            work()
            self.pump()
            self.flush_outbox()
            self.check_port()
        except AgentError as e:
            self.agent_failed(e)

    @property
    def busy(self) -> bool:
        """A transfer's thread has the Agent."""
        return self.transfer is not None and self.transfer.running

    def timeout(self) -> Optional[float]:
        now = time.monotonic()
        waits = []
        if self.transfer is not None:
            waits.append(self.transfer.drawn + TICK - now)
        if self.agent is not None and device_path(self.agent) is not None:
            waits.append(self.next_check - now)
        return max(0.0, min(waits)) if waits else None

    def cue(self) -> None:
        """The agent has written: on its reader thread. With the loop idle and neither a
        prompt nor a transfer open, the echo goes to the screen from here, a thread's wake-up
        sooner; the loop is woken either way, and meets anything that went wrong here (an
        ended agent) again."""
        if self.lock.acquire(blocking=False):
            try:
                if self.transfer is None and self.prompt is None and not self.quit:
                    self.pump(notes=False)
            except Exception:  # noqa: B902 (the loop's to report)
                pass
            finally:
                self.lock.release()
        wake(self.wake_fd_w)

    def redraw(self) -> None:
        """The console's own line again, after the terminal was away (a stop)."""
        with self.lock:
            if self.prompt is not None:
                self.prompt.draw()
            elif self.transfer is not None:
                self.draw_status(force=True)

    def leave(self) -> None:
        """The screen's last words on the way out."""
        self.quit = True
        if self.prompt is not None:
            self.prompt.close(back=False)
            self.screen.at_line_start = True
        if self.transfer is not None:
            self.screen.line(f"{self.transfer.label}: abandoned: the console quit, and the "
                             "agent with it")
        if self.outbox_size:
            self.screen.say(f"{self.outbox_size} typed bytes not sent: the console quit first")
        self.screen.new_line()

    def banner(self) -> str:
        agent = self.agent or self.last_agent
        device = agent.device or "?"
        if not agent.device_chosen and agent.device:
            device += f", ZOVEVERU_COM{agent.port[3]} is not set"
        settings = line_settings(self.options, line_rate_text(agent, self.options))
        if device.startswith("tcp://"):  # raw bytes: the server's line keeps its own settings
            settings = "the line as the server sets it (tcp:// carries no settings)"
        return (f"{PROG}: {agent.port} ({device}), {settings}. "
                "Ctrl-A h help, Ctrl-A x quit")

    def pump(self, notes: bool = True) -> None:
        """Everything that has come, to the screen; with `notes`, what the console's threads
        have handed over too (the loop's alone: what they hand over changes its state)."""
        if self.agent is not None and not self.busy:
            self.agent.read_echo()  # through on_event onto the queue
        was = self.transfer
        self.drain(notes)
        if was is not None and self.transfer is None and self.agent is not None:
            # The transfer has just ended: what the far end said after it may have come
            # already, with its cue taken while the transfer ran.
            self.agent.read_echo()
            self.drain(notes)

    def drain(self, notes: bool) -> None:
        with contextlib.suppress(queue.Empty):
            while True:
                self.event(self.events.get_nowait())
        while notes:
            try:
                kind, item = self.notes.get_nowait()
            except queue.Empty:
                return
            if kind == "done" and isinstance(item, Result):
                self.finish(item)
            elif kind == "file" and isinstance(item, str) and self.transfer is not None:
                self.transfer.files.append(item)
            elif kind == "agent" and isinstance(item, tuple):
                self.agent_back(*item)
            elif isinstance(item, AgentError):
                if kind == "transfer":
                    self.transfer_failed(item)
                else:
                    raise item  # a fresh agent that could not start
            elif isinstance(item, BaseException):
                raise item

    def event(self, e: Event) -> None:
        t = self.transfer
        if e.kind == "echo":
            self.write_log(e.data)
            if self.prompt is not None:
                self.hold(e.data)
            else:
                self.screen.echo(e.data)
                if t is not None:
                    self.draw_status(force=True)
        elif t is not None and t.ending is None:  # not a fresh agent's own lines
            t.progress = e.progress
            if e.text.startswith("XY receive: File "):
                t.file = e.text[len("XY receive: File "):]
            self.draw_status()

    def write_log(self, data: bytes) -> None:
        if self.log is None:
            return
        try:
            self.log.write(data)
        except OSError as err:
            self.log = None
            self.screen.say(f"--log: {err.strerror}; the log stops here")

    def hold(self, data: bytes) -> None:
        self.held.append(data)
        self.held_size += len(data)
        while self.held_size > HELD_MAX:
            over = self.held_size - HELD_MAX
            first = self.held[0]
            if len(first) <= over:
                self.held.popleft()
                cut = len(first)
            else:
                self.held[0] = first[over:]
                cut = over
            self.held_size -= cut
            self.held_dropped += cut

    # -- the agent -------------------------------------------------------------------------

    def flush_outbox(self) -> None:
        """Offers the keys that wait to the agent, as far as its pipe takes them; then starts
        a transfer that waited for them."""
        agent = self.agent
        if agent is None or self.busy:
            return
        while self.outbox:
            if not agent.offer_text(bytes(self.outbox[0])):
                return
            self.outbox_size -= len(self.outbox.popleft())
        self.outbox_open = False
        self.outbox_dropped = 0
        if self.transfer is not None and not self.transfer.running:
            self.run_transfer(agent, self.transfer)

    def queue_text(self, data: bytes, alone: bool = False) -> None:
        """Keys for the port, after those that wait; `alone`, one T request of their own."""
        room = OUTBOX_MAX - self.outbox_size
        if len(data) > room:
            if not self.outbox_dropped:
                self.screen.say(f"typed keys dropped: {OUTBOX_MAX >> 10} KiB of them already "
                                "wait for the port")
            self.outbox_dropped += len(data) - room
            data = data[:room]
        self.outbox_size += len(data)
        if alone:
            self.outbox_open = False
        while data:
            last = self.outbox[-1] if self.outbox and self.outbox_open else None
            if last is not None and len(last) < TEXT_CHUNK:
                n = TEXT_CHUNK - len(last)
                last += data[:n]
                data = data[n:]
            else:
                self.outbox.append(bytearray(data[:TEXT_CHUNK]))
                data = data[TEXT_CHUNK:]
            self.outbox_open = not alone

    def check_port(self) -> None:
        agent = self.agent
        now = time.monotonic()
        if agent is None or now < self.next_check:
            return
        self.next_check = now + PORT_CHECK
        if (why := port_gone(agent, None)) is not None:
            self.lost(why)

    def agent_failed(self, error: AgentError) -> None:
        """The agent has failed or ended, out of a transfer: a port gone is waited for, the
        rest ends the console."""
        if self.quit:
            return
        agent = self.agent or self.last_agent
        why = port_gone(agent, error)
        if why is None:
            raise error
        self.lost(why)

    def lost(self, why: str) -> None:
        """The port has gone away: said, and waited for (the transfer ends with it)."""
        agent = self.agent or self.last_agent
        if not self.reconnect:
            raise AgentError(agent.port, why)
        if self.transfer is not None and self.transfer.ending is None:
            self.transfer.ending = "the port went away"
        if self.agent is None:
            return  # already waited for
        self.screen.say(f"{agent.port}: {why}; waiting for it to come back (Ctrl-A x quits)")
        self.restart(f"{agent.port} ({agent.device}) is back: a fresh agent holds it",
                     wait=True, cancel=False)

    def restart(self, words: str, wait: bool, cancel: bool) -> None:
        """Ends the agent and starts a fresh one on the port, in a thread of its own: once the
        port is there again (`wait`), and then telling the far end to give up its transfer
        (`cancel`). `words` announce it."""
        if self.agent is None:
            return
        old: Agent = self.agent
        self.agent = None
        if self.outbox_size:
            self.screen.say(f"{self.outbox_size} typed bytes dropped, not sent")
            self.outbox.clear()
            self.outbox_size = 0

        def work() -> None:
            old.close()
            while not self.quit:
                if wait and not port_present(old):
                    time.sleep(RECHECK)
                    continue
                try:
                    agent = self.make_agent()
                    if cancel:
                        agent.cancel_far_end()
                except AgentError as e:
                    if wait:  # there, but not yet usable (a node before its permissions)
                        time.sleep(RECHECK)
                        continue
                    self.post("restart", e)
                    return
                with self.lock:
                    # The loop's thread sets quit while this one starts the agent; mypy takes
                    # the while's test as still holding.
                    if self.quit:
                        agent.close()  # type: ignore[unreachable]
                    else:
                        self.post("agent", (agent, words))
                return

        threading.Thread(target=work, daemon=True, name="restart").start()

    def agent_back(self, agent: Agent, words: str) -> None:
        self.agent = self.last_agent = agent
        self.typed = 0
        dropped = f" ({self.away_dropped} typed bytes were dropped meanwhile)" \
            if self.away_dropped else ""
        self.away_dropped = 0
        self.screen.say(words + dropped)
        self.next_check = 0.0

    def post(self, kind: str, item: Item) -> None:
        self.notes.put((kind, item))
        wake(self.wake_fd_w)

    # -- keys ------------------------------------------------------------------------------

    def keys(self, keys: bytes) -> None:
        text = bytearray()
        for b in keys:
            if self.command:
                self.command = False
                if b != COMMAND_KEY or self.prompt is not None or self.transfer is not None:
                    self.send(text)
                    self.do_command(b)
                    continue
            elif b == COMMAND_KEY:
                self.command = True
                continue
            if self.prompt is not None:
                self.prompt_key(b)
            elif self.transfer is not None:
                if b == CTRL_C:
                    self.cancel()
                else:
                    self.transfer.dropped += 1
                    self.draw_status(force=True)
            elif self.agent is None:
                if not self.away_dropped:
                    self.screen.say("no agent holds the port: keys are dropped until it does")
                self.away_dropped += 1
            elif b in (0x00, 0x04):
                self.send(text)
                self.screen.say("Ctrl-D (0x04) cannot be sent: it ends the agent's requests"
                                if b == 0x04 else "NUL cannot be sent through the agent")
            else:
                text.append(b)
        self.send(text)

    def send(self, text: bytearray) -> None:
        if not text:
            return
        self.queue_text(bytes(text))
        for b in text:
            # What the board's line holds, as its line editor would count it.
            if b in (0x0D, 0x0A, CTRL_C, 0x15):
                self.typed = 0
            elif b in (0x08, 0x7F):
                self.typed = max(0, self.typed - 1)
            elif b >= 0x20 or b == 0x1B:
                self.typed += 1
        del text[:]

    def do_command(self, b: int) -> None:
        key = chr(b | 0x60) if 0 < b < 0x20 else chr(b).lower()
        command = next((c for c in COMMANDS if c.key == key), None)
        if command is None:
            self.screen.say(f"Ctrl-A {describe(b)}: no such command (Ctrl-A h: help)")
        elif not command.anytime and (self.prompt or self.transfer or self.agent is None):
            busy = "a transfer runs" if self.transfer else "a prompt is open" if self.prompt \
                else "no agent holds the port"
            self.screen.say(f"Ctrl-A {key} ({command.name}): not now, {busy}")
        else:
            if self.prompt is not None and command.run is not Console.end:
                self.close_prompt(canceled=True)
            command.run(self)
        if self.transfer is not None:
            self.draw_status(force=True)

    def upload(self) -> None:
        self.open_prompt("upload", "X|1|Y PATH")

    def download(self) -> None:
        self.open_prompt("download", "Y, or X NAME")

    def end(self) -> None:
        self.quit = True

    def help(self) -> None:
        agent = self.agent or self.last_agent
        where = "" if os.path.samefile(agent.cwd, self.start) else \
            f" Downloads land in {agent.cwd}."
        self.screen.say(
            self.banner(),
            *(f"Ctrl-A {c.key}   {c.help}" for c in COMMANDS),
            "Ctrl-A Ctrl-A sends Ctrl-A; each letter also works as its Ctrl form.",
            f"During a transfer keys are dropped; Ctrl-C cancels it.{where}")

    def cancel(self) -> None:
        """Cancels the transfer; with none, tells the far end to give up one of its own."""
        t = self.transfer
        if t is not None and t.running:
            if t.ending is None and self.agent is not None:
                t.ending = "canceled at the console"
                self.restart("a fresh agent holds the port; the far end was sent a cancel "
                             "(CANs, then backspaces)", wait=False, cancel=True)
            return
        if t is not None:  # waiting for the keys before it: it never began
            self.transfer = None
            self.screen.clear_status()
            self.screen.say(f"{t.label}: canceled before it began")
        if self.agent is None:
            self.screen.say("no agent holds the port: nothing sent")
            return
        self.queue_text(FAR_END_CANCEL, alone=True)
        self.screen.say("the far end was sent a cancel (CANs, then backspaces)")

    # -- prompts ---------------------------------------------------------------------------

    def open_prompt(self, kind: str, what: str) -> None:
        first = "Enter, then " if self.typed else ""
        self.prompt = Prompt(self.screen, kind, f"{first}{kind} {what}: ",
                             self.recall[kind], self.start)

    def prompt_key(self, b: int) -> None:
        prompt = self.prompt
        assert prompt is not None
        line = prompt.key(b)
        if line is None:
            return
        if line == b"":
            self.close_prompt(canceled=True)
            return
        try:
            protocol, name = self.request(prompt.kind, line)
        except ValueError as e:
            prompt.refuse(str(e))
            return
        self.recall[prompt.kind] = line
        self.close_prompt(canceled=False)
        self.start_transfer(prompt.kind, protocol, name)

    def close_prompt(self, canceled: bool) -> None:
        """Closes the prompt; the echo held meanwhile comes after it. The board's line stays
        as it was typed: only the transfer that starts ends it."""
        prompt = self.prompt
        assert prompt is not None
        prompt.close(back=False)
        self.screen.at_line_start = True
        self.prompt = None
        if canceled:
            self.screen.say(f"{prompt.kind} canceled")
        if self.held_dropped:
            self.screen.say(f"{self.held_dropped} bytes from the port dropped while the prompt "
                            f"was open; its last {HELD_MAX >> 10} KiB follow")
        for data in self.held:
            self.screen.echo(data)
        self.held.clear()
        self.held_size = self.held_dropped = 0

    def request(self, kind: str, line: bytes) -> tuple[str, Optional[str]]:
        """The protocol and name of a prompt's line; ValueError says why it cannot start."""
        protocol, _, name = os.fsdecode(line).partition(" ")
        protocol, name = protocol.upper(), name.strip(" ")
        agent = self.agent or self.last_agent
        if kind == "upload":
            if protocol not in PROTOCOLS_UP:
                raise ValueError("first a protocol: X, 1 or Y")
            if not name:
                raise ValueError("a path after the protocol")
            try:
                readable_size(os.path.join(self.start, os.path.expanduser(name)))
            except OSError:
                raise ValueError("no file to read there") from None
            name = agent_path(name, self.start, agent.cwd)
            if len(os.fsencode(name)) > MAX_NAME:
                raise ValueError(f"the agent takes at most {MAX_NAME} bytes: {name}")
            return protocol, name
        if protocol not in PROTOCOLS_DOWN:
            raise ValueError("first a protocol: X or Y")
        if protocol == "Y" and name:
            raise ValueError("Y takes the sender's names")
        if protocol == "X" and not name:
            raise ValueError("X needs a name")
        if len(os.fsencode(name)) > MAX_NAME:
            raise ValueError(f"the agent takes at most {MAX_NAME} bytes")
        return protocol, name or None

    # -- transfers -------------------------------------------------------------------------

    def start_transfer(self, kind: str, protocol: str, name: Optional[str]) -> None:
        # Keys typed on the board's line and not yet ended: the transfer ends it, in the same
        # write, so that what the line starts finds the transfer waiting.
        self.transfer = Transfer(kind, protocol, name, "\r" if self.typed else None)
        self.typed = 0
        self.draw_status(force=True)

    def run_transfer(self, agent: Agent, t: Transfer) -> None:
        t.running = True

        def work() -> None:
            try:
                if t.kind == "upload":
                    assert t.name is not None
                    result = agent.upload(t.name, t.protocol, first=t.first)
                else:
                    result = agent.download(t.protocol, t.name, first=t.first,
                                            on_file=lambda path: self.post("file", path))
                self.post("done", result)
            except ValueError as e:  # refused by the library before anything was sent
                self.post("done", Result("failed", [], str(e), [], t.kind, t.name))
            except BaseException as e:  # noqa: B902 (handed to the main thread)
                self.post("transfer", e)

        threading.Thread(target=work, daemon=True, name="transfer").start()

    def status_text(self) -> str:
        t = self.transfer
        assert t is not None
        word = ""
        if t.ending is not None:
            word = f"[{t.ending}: ending the agent] "
        elif t.dropped:
            word = f"[{t.dropped} typed bytes dropped: no keys during a transfer] "
        label = t.label + (f" {t.file}" if t.file else "")
        p = t.progress
        how = figures(p) if p is not None else "starting" if t.running else \
            "after the keys typed before it"
        return f"{word}{label}: {how}"

    def draw_status(self, force: bool = False) -> None:
        t = self.transfer
        assert t is not None
        now = time.monotonic()
        if force or now - t.drawn >= REDRAW:
            t.drawn = now
            self.screen.status(self.status_text())

    def finish(self, result: Result) -> None:
        self.outcome(result)
        if result.kind == "download" and result.outcome == "failed":
            # A sender that was refused or lost would go on for a minute, its blocks echoed.
            self.queue_text(FAR_END_CANCEL, alone=True)
            self.screen.say("the far end was sent a cancel (CANs, then backspaces), so that "
                            "a sender there stops")

    def outcome(self, result: Result) -> None:
        t = self.transfer
        assert t is not None
        self.transfer = None
        self.command = False
        took = time.monotonic() - t.started
        dropped = f" ({t.dropped} typed bytes were dropped)" if t.dropped else ""
        self.screen.line(f"{outcome(result)}, {took:.1f} s{dropped}")

    def transfer_failed(self, error: AgentError) -> None:
        """The transfer's agent ended under it: the console ended it (a cancel, the port
        gone), or it failed, or it was ended from outside, which ends the console too."""
        t = self.transfer
        assert t is not None
        agent = self.agent or self.last_agent
        why = None if t.ending is not None or self.quit else port_gone(agent, error)
        if t.ending is None and why is not None and self.reconnect:
            t.ending = "the port went away"
        reason = t.ending or f"abandoned: {error}"
        partial = t.partial(agent.cwd)
        self.outcome(Result("canceled", list(t.files), reason, [], t.kind, t.name,
                            partial=partial if partial and os.path.exists(partial) else None))
        if why is not None:
            self.lost(why)
        elif reason.startswith("abandoned"):
            raise error


@dataclass(frozen=True)
class Command:
    """A key after Ctrl-A (or its Ctrl form): its name, its help line and what it does;
    `anytime` ones also work during a transfer, at a prompt and while no agent holds the
    port."""

    key: str
    name: str
    help: str
    run: Callable[[Console], None]
    anytime: bool = False


COMMANDS = (
    Command("s", "upload", "upload: a protocol (X, 1 or Y) and a path; Tab completes",
            Console.upload),
    Command("r", "download", "download: Y (the sender's whole batch) or X NAME",
            Console.download),
    Command("c", "cancel", "cancel the transfer (Ctrl-C does too); with none, send the far "
            "end a cancel (CANs, then backspaces)", Console.cancel, anytime=True),
    Command("x", "quit", "quit", Console.end, anytime=True),
    Command("h", "help", "this help: every key and the port's settings", Console.help,
            anytime=True),
)


def describe(b: int) -> str:
    if b < 0x20:
        return f"Ctrl-{chr(b | 0x40)}"
    return chr(b) if b < 0x7F else f"0x{b:02X}"


def wake(fd: int) -> None:
    try:
        os.write(fd, b"!")
    except BlockingIOError:
        pass  # a wake-up is already waiting


def _signal_ends(signum: int, frame: Optional[FrameType]) -> NoReturn:
    for s in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(s, signal.SIG_IGN)  # one ending at a time
    raise Ended(signum)


def _bit_rate(text: str) -> int:
    if not (text.isdigit() and text.isascii() and int(text) > 0):
        raise argparse.ArgumentTypeError(f"{text!r}: a whole number of bit/s, such as 115200")
    return int(text)


def _parser() -> argparse.ArgumentParser:
    keys = "\n".join(f"  Ctrl-A {c.key}  {c.help}" for c in COMMANDS)
    parser = argparse.ArgumentParser(
        prog=PROG, formatter_class=argparse.RawDescriptionHelpFormatter,
        usage=f"{PROG} [--agent PATH] [--dir DIR] [--line-rate R] [--log FILE] [--no-reconnect] "
        "PORT [OPTION...]",
        description="An interactive console on a serial port through zoveveru. Ctrl-A is the "
        f"command key:\n{keys}\n  Ctrl-A Ctrl-A  sends Ctrl-A itself\n"
        "Each letter also works as its Ctrl form (Ctrl-S, ...).",
        epilog="Options of the console come before PORT; PORT and the OPTIONs after it go to "
        "zoveveru as they are.\nExit status: 0 on quit, 1 when the port cannot be opened or "
        "goes away with --no-reconnect,\nor the agent fails; 2 when the agent cannot be found "
        "or the command line is wrong.")
    parser.add_argument("--agent", metavar="PATH",
                        help="the zoveveru binary (default: zoveveru on PATH)")
    parser.add_argument("--dir", help="where downloads land (default: the current folder)")
    parser.add_argument("--line-rate", metavar="R", type=_bit_rate,
                        help="run the line at R bit/s, e.g. 115200 (zoveveru's own rates stop "
                        "at 19200): sets ZOVEVERU_COMn_RATE for the agent")
    parser.add_argument("--log", metavar="FILE",
                        help="append what the port brings (not the console's lines) to FILE")
    parser.add_argument("--no-reconnect", action="store_true",
                        help="exit (status 1) when the port goes away, instead of waiting for it")
    parser.add_argument("port", metavar="PORT", nargs="?", help="COM1 to COM8 (the device: "
                        "ZOVEVERU_COMn), a device path (/dev/ttyUSB0) or rfc2217://HOST:PORT, "
                        "tcp://HOST:PORT")
    parser.add_argument("options", metavar="OPTION", nargs=argparse.REMAINDER,
                        help="zoveveru's options, e.g. 19200 -tandem")
    return parser


class Terminal:
    """The terminal taken raw, and given back as it was, with what was typed and not read
    discarded: keys meant for the board must not reach the shell. A stop (SIGTSTP) gives it
    back for the shell, and the console takes it again when it goes on."""

    def __init__(self, fd: int):
        self.fd = fd
        self.saved = termios.tcgetattr(fd)
        self.redraw: Callable[[], None] = lambda: None
        tty.setraw(fd, termios.TCSADRAIN)
        signal.signal(signal.SIGTSTP, self._stop)
        signal.signal(signal.SIGCONT, self._go_on)

    def give_back(self) -> None:
        signal.signal(signal.SIGTSTP, signal.SIG_DFL)
        signal.signal(signal.SIGCONT, signal.SIG_DFL)
        self._restore()

    def _restore(self) -> None:
        try:
            termios.tcsetattr(self.fd, termios.TCSAFLUSH, self.saved)
        except termios.error:
            pass  # a terminal that has gone

    def _stop(self, signum: int, frame: Optional[FrameType]) -> None:
        self._restore()
        signal.signal(signal.SIGTSTP, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGTSTP)  # stops here, until SIGCONT
        signal.signal(signal.SIGTSTP, self._stop)
        # Raw again also where the stop never came: the kernel drops it in a process group
        # that no shell controls.
        self._go_on(signum, frame)

    def _go_on(self, signum: int, frame: Optional[FrameType]) -> None:
        try:
            tty.setraw(self.fd, termios.TCSADRAIN)
        except termios.error:
            return
        self.redraw()


def main(argv: Optional[list[str]] = None) -> int:
    """The command: `argv` without the program's name (default: sys.argv[1:]); the exit
    status."""
    parser = _parser()
    args = parser.parse_args(argv)
    if args.port is None:
        parser.error("PORT is missing: COM1 to COM8, a device path or a network port, e.g. "
                     "zoveveru-term --line-rate 115200 /dev/ttyUSB0")
    if args.agent == "":
        print(f"{PROG}: --agent: an empty path (leave --agent out for zoveveru on PATH)",
              file=sys.stderr)
        return 2
    try:
        check_rates(args.options, faster="--line-rate {}")
    except ValueError as e:
        print(f"{PROG}: {e}", file=sys.stderr)
        return 2
    try:
        binary = find_agent(args.agent)
    except FileNotFoundError as e:
        print(f"{PROG}: {e}", file=sys.stderr)
        return 2
    start = os.getcwd()
    folder = os.path.abspath(args.dir or start)
    if not os.path.isdir(folder):
        print(f"{PROG}: --dir {args.dir}: no such folder", file=sys.stderr)
        return 2
    tty_in, tty_out = sys.stdin.fileno(), sys.stdout.fileno()
    if not (os.isatty(tty_in) and os.isatty(tty_out)):
        print(f"{PROG}: standard input and output must be a terminal (for scripts: the "
              "zoveveru library, or zoveveru-host)", file=sys.stderr)
        return 2
    log: Optional[BinaryIO] = None
    if args.log is not None:
        try:
            log = open(args.log, "ab", buffering=0)
        except OSError as e:
            print(f"{PROG}: --log {args.log}: {e.strerror}", file=sys.stderr)
            return 2

    events: Events = queue.SimpleQueue()
    wake_r, wake_w = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
    for s in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(s, _signal_ends)
    terminal: Optional[Terminal] = None
    console: Optional[Console] = None
    status, message, ended = 0, None, None
    cue: list[Callable[[], None]] = [lambda: wake(wake_w)]  # the console's, once there is one

    def on_event(e: Event) -> None:
        events.put(e)
        wake(wake_w)

    def make_agent() -> Agent:
        return Agent(args.port, *args.options, agent=binary, cwd=folder, line_rate=args.line_rate,
                     on_event=on_event, on_output=lambda: cue[0]())

    try:
        try:
            first = make_agent()
        except ValueError as e:
            status, message = 2, str(e)
        else:
            terminal = Terminal(tty_in)
            console = Console(first, make_agent, args.options, tty_in, tty_out, start, events,
                              (wake_r, wake_w), reconnect=not args.no_reconnect, log=log)
            cue[0] = console.cue
            terminal.redraw = console.redraw
            console.run()
    except Ended as e:
        ended = e
    except AgentError as e:
        status, message = 1, str(e)
    except OSError as e:
        # The terminal has gone (EIO): nothing more to show there.
        status, message = 1, f"the terminal: {e.strerror}"
    finally:
        with console.lock if console is not None else threading.RLock():
            if console is not None:
                try:
                    console.leave()
                except OSError:
                    pass
            if terminal is not None:
                terminal.give_back()
        if console is not None and console.agent is not None:
            console.agent.close()
        if log is not None:
            log.close()
    if message:
        print(f"{PROG}: {shown(message)}", file=sys.stderr)
    if ended is not None:
        # Die of the signal, as a shell expects of a program that a signal ended.
        signal.signal(ended.signum, signal.SIG_DFL)
        os.kill(os.getpid(), ended.signum)
    return status


if __name__ == "__main__":
    sys.exit(main())
