"""zoveveru-host: a command-line host for zoveveru, over the host library: starts the agent on
a serial port, runs file transfers through it and shows their progress.

    zoveveru-host [--agent PATH] [--verbose] [--upload P:FILE]... [--download P[:NAME]]... PORT [OPTION...]

Transfers run in the order given; P is the protocol letter: X (XMODEM), 1 (XMODEM-1K, upload
only) or Y (YMODEM; a download receives the sender's whole batch under the sender's names, and
takes no NAME). PORT and the OPTIONs go to zoveveru's command line as they are, e.g.
COM1 19200 -tandem.

The port's echo goes to our standard output unchanged; status lines, progress and errors to
standard error. The exit status is 0 when every transfer completed, 1 when one did not or the
agent failed (the port could not be opened, for one), 2 when the agent cannot be found or the
command line is wrong.
"""
import argparse
import os
import shutil
import signal
import sys
import time
from typing import Optional

from .agent import Agent, AgentError, Event
from .figures import figures
from .progress import Progress

PROG = "zoveveru-host"

LOG_EVERY = 5.0  # seconds between progress lines when standard error is no terminal


class Display:
    """Status lines and progress on standard error: a line redrawn in place on a terminal; off
    a terminal, a progress line at most every LOG_EVERY seconds or tenth of the file."""

    def __init__(self, verbose: bool):
        self.verbose = verbose
        self.tty = sys.stderr.isatty()
        self.drawn = False  # a progress line stands unfinished on the terminal
        self.progress = None
        self.finished = None
        self.logged_at = 0.0
        self.logged_tenth = -1

    def event(self, e: Event) -> None:
        if e.kind == "echo":
            sys.stdout.buffer.write(e.data)
            sys.stdout.buffer.flush()
            return
        if e.progress is not self.progress:  # a new request, or the next file of a batch
            self.progress = e.progress
            self.logged_at, self.logged_tenth = time.monotonic(), -1
        text = e.text
        figures_line = text.startswith(("XY send: Packet", "XY receive: Packet",
                                        "XY send: Attempt"))
        if self.verbose or not figures_line:
            shown = text.replace("\n", "\\n") + "\\n\\r\\0" if self.verbose else text
            self.say("  " + shown)
        self.draw(e.progress)

    def say(self, line: str) -> None:
        if self.drawn:
            sys.stderr.write("\r\033[K")
            self.drawn = False
        sys.stderr.write(line + "\n")

    def draw(self, p: Progress) -> None:
        # Nothing before there is something to show: a YMODEM download's total comes with its
        # block 0, and a bar before it would show a wrong one.
        if p is None or p is self.finished or (p.total_blocks is None and p.blocks_done == 0
                                                and not p.complete):
            return
        if p.complete:
            self.finished = p  # drawn once more, then left standing
        text = figures(p)
        if self.tty:
            sys.stderr.write("\r  " + text + "\033[K")
            self.drawn = not p.complete
            if p.complete:
                sys.stderr.write("\n")  # the last figures stay
            return
        now = time.monotonic()
        tenth = int(10 * p.fraction) if p.fraction is not None else -1
        if p.complete or now - self.logged_at >= LOG_EVERY or tenth > self.logged_tenth:
            self.logged_at, self.logged_tenth = now, tenth
            sys.stderr.write("  " + text + "\n")

    def done(self) -> None:
        if self.drawn:
            sys.stderr.write("\n")
            self.drawn = False


def _main(argv: Optional[list[str]]) -> int:
    parser = argparse.ArgumentParser(prog=PROG, description="Transfer files through zoveveru.")
    parser.add_argument("--agent", help="the zoveveru binary (default: zoveveru on PATH)")
    parser.add_argument("--verbose", action="store_true", help="show every status line as it came")
    parser.add_argument("--upload", dest="transfers", action="append", default=[],
                        type=lambda s: ("U", s), metavar="P:FILE")
    parser.add_argument("--download", dest="transfers", action="append",
                        type=lambda s: ("D", s), metavar="P[:NAME]")
    parser.add_argument("port")
    parser.add_argument("options", nargs=argparse.REMAINDER)
    args = parser.parse_args(argv)

    binary = shutil.which(args.agent or "zoveveru")
    if binary is None:
        where = f"{args.agent} is no executable file" if args.agent else \
            "zoveveru is not on PATH (give --agent PATH)"
        print(f"{PROG}: {where}", file=sys.stderr)
        return 2
    display = Display(args.verbose)
    try:
        agent = Agent(args.port, *args.options, agent=binary, on_event=display.event)
    except ValueError as e:
        print(f"{PROG}: {e}", file=sys.stderr)
        return 2
    except AgentError as e:
        print(f"{PROG}: {e}", file=sys.stderr)
        return 1
    ok = True
    with agent:
        if not agent.device_chosen:
            print(f"{PROG}: {args.port} is {agent.device} (ZOVEVERU_COM{args.port[3]} is not "
                  "set)", file=sys.stderr)
        try:
            for kind, spec in args.transfers:
                protocol, _, name = spec.partition(":")
                display.say(f"> {kind}{protocol} {name}".rstrip())
                if kind == "U":
                    result = agent.upload(name, protocol)
                else:
                    result = agent.download(protocol, name or None)
                display.done()
                for path in result.files:
                    display.say(f"  {os.path.basename(path)}: {os.path.getsize(path)} bytes"
                                if kind == "D" else f"  {path} sent")
                if not result.ok:
                    display.say(f"  {result.outcome}: {result.reason}")
                ok = ok and result.ok
        except (ValueError, OSError) as e:
            display.say(f"{PROG}: {e}")
            return 2
        except AgentError as e:
            display.say(f"{PROG}: {e}")
            return 1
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
