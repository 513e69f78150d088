#!/usr/bin/env python3
"""An example host for zoveveru: starts the agent on a serial port, runs file transfers through
it and shows their progress.

    host.py [--agent PATH] [--verbose] [--upload P:FILE]... [--download P[:NAME]]... PORT [OPTION...]

Transfers run in the order given; P is the protocol letter: X (XMODEM), 1 (XMODEM-1K, upload
only) or Y (YMODEM, where a download takes its name from the sender and NAME may be left out).
PORT and the OPTIONs go to zoveveru's command line as they are, e.g. COM1 19200 -tandem.

What the agent writes to its standard output is of two kinds. Status lines end with the three
bytes LF CR NUL; every other byte is the far side talking (the port's echo, which never holds a
NUL) and is passed through to our standard output unchanged. Status lines, the progress bar and
errors go to standard error. The exit code is 0 when every transfer completed.
"""
import argparse
import os
import re
import selectors
import subprocess
import sys

TERMINATOR = b"\n\r\0"
BANNER = b"READY\n\n"
# Where a status line starts, for cutting off echo that came just before it.
STATUS_STARTS = (b"XY send: ", b"XY receive: ", b"XYERROR: ", b"ZOVEVERU ERROR: ")
TOTAL = re.compile(r"XY (?:send|receive): (\d+) total packets")
PACKET = re.compile(r"XY (?:send|receive): Packet (\d+)")
END_LINES = ("XY send: END", "XY receive: END", "XYERROR: Invalid command line",
             "ZOVEVERU ERROR: Invalid command")


class AgentGone(Exception):
    pass


class Agent:
    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, bufsize=0)
        self.selector = selectors.DefaultSelector()
        self.selector.register(self.proc.stdout, selectors.EVENT_READ)
        self.selector.register(self.proc.stderr, selectors.EVENT_READ)
        self.pending = b""

    def _read_more(self):
        # A fatal port error goes to standard error, and the agent then holds without a word
        # more on standard output: waiting for a status line would wait for ever.
        for key, _ in self.selector.select():
            chunk = os.read(key.fd, 4096)
            if key.fileobj is self.proc.stderr:
                raise AgentGone(chunk.decode(errors="replace").strip() or "agent ended")
            if not chunk:
                raise AgentGone("agent ended")
            self.pending += chunk

    def wait_for_banner(self):
        while BANNER not in self.pending:
            self._read_more()
        self.pending = self.pending.split(BANNER, 1)[1]

    def request(self, text):
        self.proc.stdin.write(text.encode() + b"\x04")

    def next_status(self):
        """The next status line's text, passing the echo before it through."""
        while TERMINATOR not in self.pending:
            self._read_more()
        chunk, self.pending = self.pending.split(TERMINATOR, 1)
        starts = [i for i in (chunk.find(s) for s in STATUS_STARTS) if i >= 0]
        start = min(starts, default=0)
        echo(chunk[:start])
        return chunk[start:].decode(errors="replace")

    def stop(self):
        echo(self.pending)
        self.proc.terminate()  # it has no exit of its own
        self.proc.wait()


def echo(data):
    if data:
        sys.stdout.buffer.write(data)
        sys.stdout.buffer.flush()


class Progress:
    """A bar from the Packet lines. An upload announces its total before its first Packet line;
    a YMODEM download after block 0 (the Packet 0 line), counted in 1 KiB blocks, so a sender
    of 128-byte blocks overruns it; an XMODEM download never gives one. A Packet line comes
    before its block, so the blocks done are one fewer."""

    def __init__(self, log_steps):
        self.log_steps = log_steps  # off a terminal, a line per step of the bar
        self.total = None
        self.done = 0
        self.step = None  # of the bar last written to a log
        self.complete = False
        self.on_screen = False

    def update(self, text):
        if m := TOTAL.fullmatch(text):
            self.total = int(m.group(1))  # drawn from the next Packet line on
            return
        if m := PACKET.fullmatch(text):
            self.done = max(self.done, int(m.group(1)) - 1)
        elif text.endswith(": Transfer complete"):
            self.done = max(self.done, self.total or 0)
            self.complete = True
        else:
            return
        self.draw()

    def draw(self):
        if self.total is None:
            bar, step = f"[{self.done} blocks]", None
        else:
            total = max(self.total, self.done)
            step = 30 * self.done // total if total else 30
            bar = f"[{'#' * step}{'.' * (30 - step)}] {self.done}/{total} blocks"
        if sys.stderr.isatty():
            sys.stderr.write("\r" + bar + "\033[K")
            self.on_screen = True
        elif self.log_steps and (step != self.step if step is not None else self.complete):
            sys.stderr.write(bar + "\n")
            self.step = step

    def finish(self):
        if self.on_screen:
            sys.stderr.write("\n")
        self.on_screen = False


def transfer(agent, request, verbose):
    """Runs one request to its last status line; True when it completed."""
    agent.request(request)
    progress = Progress(log_steps=not verbose)  # a verbose log has every line anyway
    counting = True
    completed = failed = False
    while True:
        text = agent.next_status()
        counting = counting and not text.endswith("Empty File")  # a YMODEM batch's end follows
        # A verbose listing keeps the bar below its lines; otherwise a line comes below the bar.
        if counting and not verbose:
            progress.update(text)
        if verbose or not (PACKET.fullmatch(text) or text.startswith("XY send: Attempt")):
            # Verbose: the line as it came, its own line feeds and terminator made visible.
            shown = text.replace("\n", "\\n") + "\\n\\r\\0" if verbose else text
            if progress.on_screen:
                sys.stderr.write("\r\033[K" if verbose else "\n")
            sys.stderr.write("  " + shown + "\n")
            progress.on_screen = False
        if counting and verbose:
            progress.update(text)
        completed |= text.endswith(": Transfer complete")
        failed |= text.startswith(("XYERROR", "ZOVEVERU ERROR")) or text.endswith(
            ("Transfer failed", "canceled by remote"))
        if text in END_LINES:
            progress.finish()
            return completed and not failed


def main():
    parser = argparse.ArgumentParser(description="Transfer files through zoveveru.")
    parser.add_argument("--agent", default="zoveveru", help="the zoveveru binary")
    parser.add_argument("--verbose", action="store_true", help="show every status line as it came")
    parser.add_argument("--upload", dest="transfers", action="append", default=[],
                        type=lambda s: ("U", s), metavar="P:FILE")
    parser.add_argument("--download", dest="transfers", action="append",
                        type=lambda s: ("D", s), metavar="P[:NAME]")
    parser.add_argument("port")
    parser.add_argument("options", nargs=argparse.REMAINDER)
    args = parser.parse_args()

    agent = Agent([args.agent, args.port, *args.options])
    ok = True
    try:
        agent.wait_for_banner()
        for kind, spec in args.transfers:
            protocol, _, name = spec.partition(":")
            request = kind + protocol + (" " + name if name else "")
            sys.stderr.write(f"> {request}\n")
            ok = transfer(agent, request, args.verbose) and ok
    except AgentGone as gone:
        sys.stderr.write(f"host.py: {gone}\n")
        ok = False
    finally:
        agent.stop()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
