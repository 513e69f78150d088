"""zoveveru-term: an interactive console on a serial port through the zoveveru agent.

    zoveveru-term [--agent PATH] [--dir DIR] PORT [OPTION...]

The terminal goes raw: keys go to the port as they are typed, the port's bytes come to the
screen as they arrive. Ctrl-A is the command key:

    Ctrl-A s  upload: a protocol letter (X, 1, Y) and a path, e.g. "Y build/fw.bin"
    Ctrl-A r  download: "Y" (the sender's whole batch) or "X NAME"
    Ctrl-A x  quit
    Ctrl-A h  help: these keys and the port's settings
    Ctrl-A Ctrl-A sends Ctrl-A itself; each letter also works as its Ctrl form (Ctrl-S, ...)

At the prompt Tab completes a path, Up brings back the last entry, Enter starts, and an empty
line or Ctrl-C cancels. When keys have been typed on the board's command line since its last
Enter, the transfer ends that line first: its CR goes out in the same write as the transfer
request, so a receiver started by that line (`loady`) finds the transfer already waiting.

Downloads land in the current folder, or DIR (the agent runs there); uploads are read from
where the console was started. While a transfer runs, one status line shows its progress; the
agent takes no keys then, and keys typed meanwhile are dropped, since one sent afterwards can
do harm at a boot loader (Enter repeats its last command). Ctrl-C there asks once, and a second
Ctrl-C quits, which ends the agent and the transfer with it. Ctrl-D (0x04) and NUL cannot be
sent through the agent; the console says so.

PORT and the OPTIONs go to zoveveru's command line as they are (e.g. COM1 19200 -tandem). The
exit status is 0 on quit, 1 when the port cannot be opened or the agent fails or ends, 2 when
the agent cannot be found or the command line is wrong.
"""
from __future__ import annotations

import argparse
import contextlib
import os
import queue
import select
import signal
import sys
import termios
import threading
import time
import tty
from typing import Optional

from .agent import MAX_NAME, MAX_REQUEST, PROTOCOLS_DOWN, PROTOCOLS_UP, Agent, AgentError, \
    Result, _readable_size, find_agent
from .figures import figures
from .ports import DEFAULTS, setting_words
from .words import outcome

PROG = "zoveveru-term"

COMMAND_KEY = 0x01  # Ctrl-A
CTRL_C = 0x03
TEXT_CHUNK = MAX_REQUEST - 2  # the bytes of one T request after "T "
REDRAW = 0.1  # seconds between redraws of the status line, at the most
TICK = 0.5  # and at the least during a transfer, for the rate and the time left

_PARITIES = {"nopar": "N", "oddpar": "O", "evenpar": "E", "markpar": "M", "spacepar": "S"}


def line_settings(options: list[str]) -> str:
    """What the line runs with, e.g. "19200 bit/s 8N1, XON/XOFF off", from the options as the
    agent applies them: after its defaults, a later word overriding an earlier one."""
    rate, flow, parity, data, stop = "2400", True, "N", "8", "1"
    for word, value in setting_words([DEFAULTS, *options]):
        w = word.lower()
        if w.isdigit():
            rate = w
        elif w in ("tandem", "-tandem"):
            flow = w == "tandem"
        elif w in _PARITIES:
            parity = _PARITIES[w]
        elif w == "databits" and value is not None:
            data = value
        elif w == "stopbits" and value is not None:
            stop = value
    return f"{rate} bit/s {data}{parity}{stop}, XON/XOFF {'on' if flow else 'off'}"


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
    common = os.path.commonprefix(names)
    done = (folder + b"/" if folder or path.startswith(b"/") else b"") + common
    if len(names) == 1 and os.path.isdir(os.path.join(where, common)):
        done += b"/"
    return head + b" " + done, names if len(names) > 1 else []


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

    def echo(self, data: bytes) -> None:
        if self.status_shown:
            self.write(b"\r\033[K")
            self.status_shown = False
        self.write(data)
        self.at_line_start = data.endswith(b"\n")

    def new_line(self) -> None:
        if not self.at_line_start:
            self.write(b"\r\n")
            self.at_line_start = True

    def say(self, *lines: str) -> None:
        """Lines of the console's own, each on a line of its own."""
        self.new_line()
        self.write(b"".join(b"*** " + os.fsencode(t) + b"\r\n" for t in lines))

    def status(self, text: str) -> None:
        self.new_line()
        self.write(b"\r" + os.fsencode(text)[:self.width() - 1] + b"\033[K")
        self.status_shown = True

    def last_status(self, text: str) -> None:
        self.status(text)
        self.write(b"\r\n")
        self.status_shown = False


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
        note_bytes = os.fsencode(note)[:width // 2]
        shown = os.fsencode(self.text) + self.line
        room = width - len(note_bytes)
        if len(shown) > room:
            shown = b"<" + shown[len(shown) - room + 1:]
        self.screen.write(b"\r" + shown + note_bytes + b"\033[K")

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


class Console:
    """The console's state and its loop: keys to the port, its echo to the screen, prompts,
    and the transfer, which runs in a thread of its own while this loop draws its status line
    and takes the keys. Everything the Agent reports comes through `events`; `wake` (a pipe)
    says that something has come. `lock` is held by whoever works on the state, the screen or
    the Agent: the loop, or the agent's reader thread in `cue`; the transfer's thread uses the
    Agent alone while `transfer` is set, and touches nothing else."""

    def __init__(self, agent: Agent, options: list[str], tty_in: int, tty_out: int,
                 start: str, events: "queue.SimpleQueue", wake: tuple[int, int]):
        self.agent = agent
        self.options = options
        self.tty_in = tty_in
        self.screen = Screen(tty_out)
        self.start = start
        self.events = events
        self.wake_fd, self.wake_fd_w = wake
        self.command = False  # Ctrl-A came: the next key is a command
        self.prompt: Optional[Prompt] = None
        self.recall = {"upload": b"", "download": b""}
        self.transfer: Optional[dict] = None
        self.held: list[bytes] = []  # echo that came while a prompt was open
        self.typed = 0  # keys on the board's line since its last Enter, about
        self.quit = False
        self.lock = threading.RLock()

    # -- the loop --------------------------------------------------------------------------

    def run(self) -> None:
        with self.lock:
            self.screen.say(self.banner())
            self.take_echo()
        while not self.quit:
            timeout = None
            if self.transfer is not None:
                timeout = max(0.0, self.transfer["drawn"] + TICK - time.monotonic())
            ready = select.select([self.tty_in, self.wake_fd], [], [], timeout)[0]
            with self.lock:
                if self.wake_fd in ready:
                    os.read(self.wake_fd, 4096)
                if self.tty_in in ready:
                    keys = os.read(self.tty_in, 4096)
                    if not keys:
                        return  # the terminal is gone
                    self.keys(keys)
                self.pump()
                if self.transfer is not None and not self.quit:
                    self.draw_status(force=not ready)

    def cue(self) -> None:
        """The agent has written: on its reader thread. With the loop idle and neither a
        prompt nor a transfer open, the echo goes to the screen from here, a thread's wake-up
        sooner; the loop is woken either way, and meets anything that went wrong here (an
        ended agent) again."""
        if self.lock.acquire(blocking=False):
            try:
                if self.transfer is None and self.prompt is None and not self.quit:
                    self.pump()
            except Exception:  # noqa: B902 (the loop's to report)
                pass
            finally:
                self.lock.release()
        wake(self.wake_fd_w)

    def leave(self) -> None:
        """The screen's last words on the way out."""
        if self.prompt is not None:
            self.prompt.close(back=False)
        if self.transfer is not None:
            self.screen.last_status(f"{self.transfer['label']}: abandoned: the console quit, "
                                    "and the agent with it")
        self.screen.new_line()

    def banner(self) -> str:
        device = self.agent.device or "?"
        if not self.agent.device_chosen and self.agent.device:
            device += f", ZOVEVERU_COM{self.agent.port[3]} is not set"
        settings = line_settings(self.options)
        if device.startswith("tcp://"):  # raw bytes: the server's line keeps its own settings
            settings = "the line as the server sets it (tcp:// carries no settings)"
        return (f"{PROG}: {self.agent.port} ({device}), {settings}. "
                "Ctrl-A h help, Ctrl-A x quit")

    def pump(self) -> None:
        """Everything that has come, to the screen."""
        if self.transfer is None:
            self.take_echo()
        was = self.transfer
        self.drain()
        if was is not None and self.transfer is None:
            # The transfer has just ended: what the far end said after it may have come
            # already, with its cue taken while the transfer ran.
            self.take_echo()
            self.drain()

    def take_echo(self) -> None:
        """The echo the agent has, through on_event onto the queue. Raises AgentError when the
        agent has failed or ended."""
        self.agent.read_echo()

    def drain(self) -> None:
        while True:
            try:
                kind, item = self.events.get_nowait()
            except queue.Empty:
                return
            if kind == "event":
                if item.kind == "echo":
                    if self.prompt is not None:
                        self.held.append(item.data)
                    else:
                        self.screen.echo(item.data)
                        if self.transfer is not None:
                            self.draw_status(force=True)
                elif self.transfer is not None:
                    self.transfer["progress"] = item.progress
                    if item.text.startswith("XY receive: File "):
                        self.transfer["file"] = item.text[len("XY receive: File "):]
                    self.draw_status()
            elif kind == "done":
                self.finish(item)
            elif kind == "error":
                raise item

    # -- keys ------------------------------------------------------------------------------

    def keys(self, keys: bytes) -> None:
        text = bytearray()
        for b in keys:
            if self.transfer is not None:
                self.key_in_transfer(b)
            elif self.prompt is not None:
                self.prompt_key(b)
            elif self.command:
                self.command = False
                if b == COMMAND_KEY:
                    text.append(b)
                else:
                    self.send(text)
                    self.do_command(b)
            elif b == COMMAND_KEY:
                self.command = True
            elif b in (0x00, 0x04):
                self.send(text)
                self.screen.say("Ctrl-D (0x04) cannot be sent: it ends the agent's requests"
                                if b == 0x04 else "NUL cannot be sent through the agent")
            else:
                text.append(b)
        self.send(text)

    def send(self, text: bytearray) -> None:
        for i in range(0, len(text), TEXT_CHUNK):
            self.agent.send_text(bytes(text[i:i + TEXT_CHUNK]))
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
        if key == "s":
            self.open_prompt("upload", "X|1|Y PATH")
        elif key == "r":
            self.open_prompt("download", "Y, or X NAME")
        elif key == "x":
            self.quit = True
        elif key == "h":
            self.help()
        else:
            self.screen.say(f"Ctrl-A {describe(b)}: no such command (Ctrl-A h: help)")

    def help(self) -> None:
        where = "" if os.path.samefile(self.agent.cwd, self.start) else f" into {self.agent.cwd}"
        self.screen.say(
            self.banner(),
            "Ctrl-A s   upload: a protocol (X, 1 or Y) and a path; Tab completes",
            f"Ctrl-A r   download: Y (the sender's whole batch) or X NAME{where}",
            "Ctrl-A x   quit",
            "Ctrl-A h   this help",
            "Ctrl-A Ctrl-A sends Ctrl-A; each letter also works as its Ctrl form",
            "During a transfer keys are dropped; Ctrl-C twice quits, ending the transfer.")

    # -- prompts ---------------------------------------------------------------------------

    def open_prompt(self, kind: str, what: str) -> None:
        first = "Enter, then " if self.typed else ""
        self.prompt = Prompt(self.screen, kind, f"{first}{kind} {what}: ",
                             self.recall[kind], self.start)

    def prompt_key(self, b: int) -> None:
        prompt = self.prompt
        line = prompt.key(b)
        if line is None:
            return
        if line == b"":
            self.close_prompt(back=True)
            return
        try:
            request = self.request(prompt.kind, line)
        except ValueError as e:
            prompt.refuse(str(e))
            return
        self.recall[prompt.kind] = line
        self.close_prompt(back=False)
        self.start_transfer(prompt.kind, *request)

    def close_prompt(self, back: bool) -> None:
        self.prompt.close(back)
        if not back:
            self.screen.at_line_start = True
        self.prompt = None
        for data in self.held:
            self.screen.echo(data)
        self.held.clear()

    def request(self, kind: str, line: bytes) -> tuple[str, Optional[str]]:
        """The protocol and name of a prompt's line; ValueError says why it cannot start."""
        protocol, _, name = os.fsdecode(line).partition(" ")
        protocol, name = protocol.upper(), name.strip(" ")
        if kind == "upload":
            if protocol not in PROTOCOLS_UP:
                raise ValueError("first a protocol: X, 1 or Y")
            if not name:
                raise ValueError("a path after the protocol")
            try:
                _readable_size(os.path.join(self.start, os.path.expanduser(name)))
            except OSError:
                raise ValueError("no file to read there") from None
            name = agent_path(name, self.start, self.agent.cwd)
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
        first = "\r" if self.typed else None
        self.typed = 0
        label = f"{kind} {protocol}" + (f" {name}" if name else "")
        self.transfer = {"label": label, "progress": None, "file": None, "dropped": 0,
                         "interrupt": False, "started": time.monotonic(), "drawn": 0.0}
        self.draw_status(force=True)

        def work() -> None:
            try:
                if kind == "upload":
                    result = self.agent.upload(name, protocol, first=first)
                else:
                    result = self.agent.download(protocol, name, first=first)
                self.events.put(("done", result))
            except ValueError as e:  # refused by the library before anything was sent
                self.events.put(("done", Result("failed", [], str(e), [], kind, name)))
            except BaseException as e:  # noqa: B902 (handed to the main thread)
                self.events.put(("error", e))
            wake(self.wake_fd_w)

        threading.Thread(target=work, daemon=True, name="transfer").start()

    def key_in_transfer(self, b: int) -> None:
        t = self.transfer
        if self.command:
            self.command = False
            if b in (ord("x"), ord("X"), 0x18):
                self.quit = True
                return
        if b == CTRL_C:
            if t["interrupt"]:
                self.quit = True
                return
            t["interrupt"] = True
        elif b == COMMAND_KEY:
            self.command = True
        else:
            t["dropped"] += 1
        self.draw_status(force=True)

    def status_text(self) -> str:
        t = self.transfer
        word = ""
        if t["interrupt"]:
            word = "[the agent cannot stop a transfer: Ctrl-C again quits and ends it] "
        elif t["dropped"]:
            word = f"[{t['dropped']} typed bytes dropped: no keys during a transfer] "
        label = t["label"] + (f" {t['file']}" if t["file"] else "")
        p = t["progress"]
        return f"{word}{label}: {figures(p) if p is not None else 'starting'}"

    def draw_status(self, force: bool = False) -> None:
        t = self.transfer
        now = time.monotonic()
        if force or now - t["drawn"] >= REDRAW:
            t["drawn"] = now
            self.screen.status(self.status_text())

    def finish(self, result: Result) -> None:
        t = self.transfer
        self.transfer = None
        took = time.monotonic() - t["started"]
        dropped = f" ({t['dropped']} typed bytes were dropped)" if t["dropped"] else ""
        self.screen.last_status(f"{outcome(result)}, {took:.1f} s{dropped}")
        self.command = False


def describe(b: int) -> str:
    if b < 0x20:
        return f"Ctrl-{chr(b | 0x40)}"
    return chr(b) if b < 0x7F else f"0x{b:02X}"


def wake(fd: int) -> None:
    try:
        os.write(fd, b"!")
    except BlockingIOError:
        pass  # a wake-up is already waiting


def _signal_ends(signum, frame) -> None:
    for s in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(s, signal.SIG_IGN)  # one ending at a time
    raise Ended(signum)


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG, description="An interactive console on a serial port through zoveveru. "
        "Ctrl-A is the command key: Ctrl-A s upload, Ctrl-A r download, Ctrl-A x quit, "
        "Ctrl-A h help, Ctrl-A Ctrl-A sends Ctrl-A.",
        epilog="Options of the console come before PORT; PORT and the OPTIONs after it go to "
        "zoveveru as they are. Exit status: 0 on quit, 1 when the port cannot be opened or the "
        "agent fails, 2 when the agent cannot be found or the command line is wrong.")
    parser.add_argument("--agent", help="the zoveveru binary (default: zoveveru on PATH)")
    parser.add_argument("--dir", help="where downloads land (default: the current folder)")
    parser.add_argument("port", metavar="PORT", help="COM1 to COM8 (the device: ZOVEVERU_COMn)")
    parser.add_argument("options", metavar="OPTION", nargs=argparse.REMAINDER,
                        help="zoveveru's options, e.g. 19200 -tandem")
    return parser


def main(argv: Optional[list[str]] = None) -> int:
    """The command: `argv` without the program's name (default: sys.argv[1:]); the exit
    status."""
    args = _parser().parse_args(argv)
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

    events: queue.SimpleQueue = queue.SimpleQueue()
    wake_r, wake_w = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
    for s in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(s, _signal_ends)
    saved, agent, console = None, None, None
    status, message, ended = 0, None, None
    cue = [lambda: wake(wake_w)]  # the console's, once there is one
    try:
        try:
            agent = Agent(args.port, *args.options, agent=binary, cwd=folder,
                          on_event=lambda e: (events.put(("event", e)), wake(wake_w)),
                          on_output=lambda: cue[0]())
        except ValueError as e:
            status, message = 2, str(e)
        else:
            saved = termios.tcgetattr(tty_in)
            tty.setraw(tty_in, termios.TCSADRAIN)
            console = Console(agent, args.options, tty_in, tty_out, start, events,
                              (wake_r, wake_w))
            cue[0] = console.cue
            console.run()
    except Ended as e:
        ended = e
    except AgentError as e:
        status, message = 1, str(e)
    except OSError as e:
        # The terminal has gone (EIO): nothing more to show there.
        status, message = 1, f"the terminal: {e.strerror}"
    finally:
        with console.lock if console is not None else contextlib.nullcontext():
            if console is not None:
                try:
                    console.leave()
                except OSError:
                    pass
            if saved is not None:
                try:
                    termios.tcsetattr(tty_in, termios.TCSADRAIN, saved)
                except termios.error:
                    pass  # a terminal that has gone
            if agent is not None:
                agent.close()
    if message:
        print(f"{PROG}: {message}", file=sys.stderr)
    if ended is not None:
        # Die of the signal, as a shell expects of a program that a signal ended.
        signal.signal(ended.signum, signal.SIG_DFL)
        os.kill(os.getpid(), ended.signum)
    return status


if __name__ == "__main__":
    sys.exit(main())
