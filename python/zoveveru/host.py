"""zoveveru-host: a command-line host for zoveveru, over the host library: starts the agent on
a serial port, runs file transfers through it and shows their progress.

The port's echo goes to our standard output unchanged; progress, outcomes and errors to standard
error. See USAGE and HELP for the command line.
"""
import os
import signal
import sys
import threading
import time
from dataclasses import dataclass, field
from typing import Optional

from .agent import Agent, Event, find_agent, readable_size
from .errors import AgentError
from .figures import figures
from .ports import PORT_FORMS, check_rates, device_of, rate_variable
from .progress import Progress
from .wire import PROTOCOLS_DOWN, PROTOCOLS_UP, Protocol, check_name, protocol_of
from .words import outcome

PROG = "zoveveru-host"
USAGE = (f"usage: {PROG} [--agent PATH] [--verbose] [--keep-going] [--line-rate R]\n"
         f"{' ' * (len(PROG) + 8)}[--upload P:FILE]... [--download P[:NAME]]... PORT [SETTING...]")
HELP = f"""{USAGE}

Transfers files through zoveveru on a serial port: starts the agent on PORT with the SETTINGs,
runs the transfers in the order given, one after the other, and shows their progress. The
transfers stop at the first that fails, unless --keep-going.

  PORT                 COM1 to COM8, whose device the environment variable ZOVEVERU_COMn
                       names (default /dev/ttySn-1); or the device itself (/dev/ttyUSB0), or a
                       network port (rfc2217://HOST:PORT, tcp://HOST:PORT)
  SETTING              the port's settings, as zoveveru takes them: a bit rate (110, 150, 300,
                       600, 1200, 2400, 4800, 9600 or 19200; 2400 if none), tandem or -tandem
                       (XON/XOFF flow control, on if neither), nopar, oddpar, evenpar, databits
                       7|8, stopbits 1|2, or the words BAUD9600, EVENPARITY, DATABITS7 and the
                       like; see zoveveru(1)
  --upload P:FILE      send FILE with protocol P
  --download P[:NAME]  receive with protocol P: with X into NAME, with Y the sender's whole batch
                       under the sender's names (no NAME)
  --keep-going         go on with the next transfer after one that failed
  --line-rate R        run the line at R bit/s, e.g. 115200 for a board's console, whatever the
                       SETTINGs' rate (which stops at 19200): sets ZOVEVERU_COMn_RATE for the
                       agent, as the environment may too
  --agent PATH         the zoveveru binary (default: zoveveru on PATH)
  --verbose            show every status line as it came, its terminator shown
  -h, --help           show this help and exit

Protocols (P):
  X  XMODEM: 128-byte blocks; an upload arrives padded with 0x1A to a multiple of 128 bytes,
     and a download keeps the sender's padding
  1  XMODEM-1K, upload only: 1024-byte blocks, 128-byte ones for the last KiB; padded as X
  Y  YMODEM: the file's name and size go with it, so nothing is padded. One file per batch:
     each --upload Y: sends its file and then the end of the batch, after which a receiver
     such as rb exits, so start the receiver again for each file.

Options may come anywhere on the line; every other word is the port's, the first one the port
itself (so -tandem is a setting). Everything after -- is the port's too.

Start the agent before the far side sends: it drops whatever arrived before it opened the
port. A receiver (rb, rx) that asks before the agent waits asks again only after its own
timeout (10 s for rx); a sender (sb, sx) waits to be asked, and may start first.

The port's echo goes to standard output, everything else to standard error. Exit status: 0 when
every transfer completed (also one with a warning), 1 when one did not or the agent failed, 2
when the command line is wrong, a file to upload cannot be read or the agent cannot be found.
"""

LOG_EVERY = 5.0  # seconds between progress lines when standard error is no terminal
TICK = 1.0  # seconds between redraws of a line that stands still, on a terminal


class UsageError(Exception):
    pass


@dataclass
class Transfer:
    kind: str  # "upload" or "download"
    protocol: Protocol
    name: str  # "" for a YMODEM download: the sender's names

    def heading(self) -> str:
        what = f"{self.kind} {self.name}" if self.name else self.kind
        return f"> {what} with {self.protocol.name}"


@dataclass
class Arguments:
    port: str = ""
    settings: list[str] = field(default_factory=list)
    transfers: list[Transfer] = field(default_factory=list)
    agent: Optional[str] = None
    line_rate: Optional[int] = None
    verbose: bool = False
    keep_going: bool = False
    help: bool = False


def parse(argv: list[str]) -> Arguments:
    """The command line: options anywhere, every other word the port's. Raises UsageError."""
    args = Arguments()
    words: list[str] = []
    i = 0
    while i < len(argv):
        word = argv[i]
        i += 1
        if word == "--":
            words += argv[i:]
            break
        if word in ("-h", "--help"):
            args.help = True
            continue
        if not word.startswith("--"):
            words.append(word)  # the port's, "-tandem" as well
            continue
        name, given, value = word.partition("=")
        if name in ("--verbose", "--keep-going"):
            if given:
                raise UsageError(f"{name} takes no value")
            setattr(args, name[2:].replace("-", "_"), True)
            continue
        if name not in ("--agent", "--line-rate", "--upload", "--download"):
            raise UsageError(f"no option {name}")
        if not given:
            if i == len(argv):
                raise UsageError(f"{name} needs a value")
            value = argv[i]
            i += 1
        if name == "--agent":
            args.agent = value
        elif name == "--line-rate":
            if not (value.isdigit() and value.isascii() and int(value) > 0):
                raise UsageError(f"--line-rate {value}: a whole number of bit/s, such as 115200")
            args.line_rate = int(value)
        else:
            args.transfers.append(_transfer(name, value))
    if args.help:
        return args
    if not words:
        raise UsageError(f"no port given ({PORT_FORMS})")
    args.port, args.settings = words[0], words[1:]
    if not device_of(args.port)[0]:
        raise UsageError(f"port {args.port!r}: {PORT_FORMS}" + (
            ", with the settings as words of their own" if " " in args.port else ""))
    try:
        check_rates(args.settings, faster="--line-rate {}")
    except ValueError as e:
        raise UsageError(str(e)) from None
    return args


def _transfer(option: str, spec: str) -> Transfer:
    letter, colon, name = spec.partition(":")
    upload = option == "--upload"
    try:
        protocol: Optional[Protocol] = protocol_of(letter, upload)
    except ValueError:
        protocol = None
    if upload:
        if not colon or protocol is None or not name:
            example = f"Y:{spec}" if not colon else "Y:FILE"
            raise UsageError(f"--upload {spec}: give the protocol and the file as P:FILE, P one "
                             f"of {', '.join(PROTOCOLS_UP)} (e.g. {example})")
        transfer = Transfer("upload", protocol, name)
    else:
        if protocol is None:
            raise UsageError(f"--download {spec}: the protocol is {' or '.join(PROTOCOLS_DOWN)} "
                             "(X:NAME, or Y)")
        if not protocol.batch and not name:
            raise UsageError(f"--download {spec}: {protocol.name} needs the name to store the "
                             f"file as ({protocol.letter}:NAME)")
        if protocol.batch and colon:
            raise UsageError(f"--download {spec}: {protocol.name} takes the sender's names (give "
                             f"{protocol.letter} alone)")
        transfer = Transfer("download", protocol, name)
    if transfer.name:
        try:
            check_name(transfer.name)
        except ValueError as e:
            raise UsageError(f"{option} {spec}: {e}") from None
    return transfer


class Display:
    """Progress on standard error: a line redrawn in place on a terminal (and once a second
    while it stands still, so that a wait's clock moves); off a terminal, a line when a wait
    begins and a progress line at most every LOG_EVERY seconds or tenth of the file."""

    def __init__(self, verbose: bool):
        self.verbose = verbose
        self.tty = sys.stderr.isatty()
        self.lock = threading.RLock()
        self.drawn = False  # a progress line stands unfinished on the terminal
        self.progress: Optional[Progress] = None
        self.finished: Optional[Progress] = None
        self.logged_at = 0.0
        self.logged_tenth = -1
        self.logged_wait: Optional[str] = None

    def event(self, e: Event) -> None:
        if e.kind == "echo":
            with self.lock:
                self.clear()
                sys.stdout.buffer.write(e.data)
                sys.stdout.buffer.flush()
            return
        with self.lock:
            if e.progress is not self.progress:  # a new request, or the next file of a batch
                self.progress = e.progress
                self.logged_at, self.logged_tenth, self.logged_wait = time.monotonic(), -1, None
            text = e.text
            if self.verbose:
                self.say("  " + text.replace("\n", "\\n") + "\\n\\r\\0")
            elif text.startswith("XY receive: File "):
                self.say("  " + text[len("XY receive: File "):])
            self.draw(e.progress)

    def say(self, line: str) -> None:
        with self.lock:
            self.clear()
            sys.stderr.write(line + "\n")
            sys.stderr.flush()

    def clear(self) -> None:
        if self.drawn:
            sys.stderr.write("\r\033[K")
            self.drawn = False

    def draw(self, p: Optional[Progress]) -> None:
        if p is None or p is self.finished:
            return
        # Nothing before there is something to show, and nothing of a request without a file
        # (the end of a YMODEM batch).
        if p.waiting is None and not p.complete and p.blocks_done == 0 and not (
                p.upload and p.started is not None):
            self.clear()
            return
        if p.complete:
            self.finished = p  # drawn once more, then left standing
        text = figures(p)
        if self.tty:
            sys.stderr.write("\r  " + text + "\033[K")
            self.drawn = not p.complete
            if p.complete:
                sys.stderr.write("\n")  # the last figures stay
            sys.stderr.flush()
            return
        now = time.monotonic()
        if p.waiting is not None:
            if p.waiting != self.logged_wait:
                self.logged_wait = p.waiting
                sys.stderr.write(f"  {p.waiting}\n")
            return
        tenth = int(10 * p.fraction) if p.fraction is not None else -1
        if p.complete or now - self.logged_at >= LOG_EVERY or tenth > self.logged_tenth:
            self.logged_at, self.logged_tenth = now, tenth
            sys.stderr.write("  " + text + "\n")

    def tick(self) -> None:
        with self.lock:
            if self.tty and self.drawn:
                self.draw(self.progress)

    def done(self) -> None:
        with self.lock:
            if self.drawn:
                sys.stderr.write("\n")
                self.drawn = False


def _main(argv: Optional[list[str]]) -> int:
    try:
        args = parse(sys.argv[1:] if argv is None else argv)
    except UsageError as e:
        print(f"{PROG}: {e} (--help says more)", file=sys.stderr)
        return 2
    if args.help:
        sys.stdout.write(HELP)
        return 0
    try:
        binary = find_agent(args.agent)
    except FileNotFoundError as e:
        print(f"{PROG}: {e}", file=sys.stderr)
        return 2
    for t in args.transfers:
        if t.kind == "upload":
            try:
                readable_size(t.name)
            except OSError as e:
                print(f"{PROG}: cannot read {t.name}: {e.strerror}", file=sys.stderr)
                return 2
    display = Display(args.verbose)
    if sum(t.kind == "upload" and t.protocol.batch for t in args.transfers) > 1:
        display.say(f"{PROG}: each --upload Y: ends its batch; a receiver such as rb exits after "
                    "each file, so it must be started again for the next")
    try:
        agent = Agent(args.port, *args.settings, agent=binary, on_event=display.event,
                      line_rate=args.line_rate)
    except ValueError as e:
        print(f"{PROG}: {e}", file=sys.stderr)
        return 2
    except AgentError as e:
        print(f"{PROG}: {e}", file=sys.stderr)
        return 1
    stop = threading.Event()

    def ticker() -> None:
        while not stop.wait(TICK):
            display.tick()

    if display.tty:
        threading.Thread(target=ticker, daemon=True).start()
    ok = True
    with agent:
        if not agent.device_chosen:
            display.say(f"{PROG}: {args.port} is {agent.device} (ZOVEVERU_COM{args.port[3]} is "
                        "not set)")
        if agent.line_rate_chosen:
            display.say(f"{PROG}: the line runs at {agent.line_rate} bit/s "
                        f"({rate_variable(agent.com)})")
        try:
            for done, t in enumerate(args.transfers):
                if not ok and not args.keep_going:
                    left = len(args.transfers) - done
                    display.say(f"{PROG}: {left} more transfer{'s' * (left > 1)} not run "
                                "(--keep-going runs the rest after a failure)")
                    break
                display.say(t.heading())
                if t.kind == "upload":
                    result = agent.upload(t.name, t.protocol.letter)
                else:
                    result = agent.download(t.protocol.letter, t.name or None)
                    if result.outcome == "failed":
                        # A sender that was refused or lost goes on sending for a minute.
                        agent.cancel_far_end()
                display.done()
                display.say("  " + outcome(result))
                ok = ok and result.ok
        except AgentError as e:
            display.say(f"{PROG}: {e}")
            return 1
        finally:
            stop.set()
    return 0 if ok else 1


def main(argv: Optional[list[str]] = None) -> int:
    """The command: `argv` without the program's name (default: sys.argv[1:]); the exit
    status."""
    try:
        return _main(argv)
    except KeyboardInterrupt:
        # Ctrl-C: one line, not a traceback; the agent, in our process group, had it too and
        # gave the port back. We then die of it, as a shell expects of an interrupted program.
        print(f"\n{PROG}: interrupted", file=sys.stderr)
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGINT)
        return 130  # not reached


if __name__ == "__main__":
    sys.exit(main())
