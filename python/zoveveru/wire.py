"""What the agent takes on its standard input and gives on its standard output: the requests and
their limits, the status lines' frame, and its transfer protocols. The library, zoveveru-host
and the console all read these; tests/python/test_agent_tables.py holds them to the agent's own
by running it."""

from __future__ import annotations

import os
from dataclasses import dataclass

from .errors import RequestError

TERMINATOR = b"\n\r\0"  # ends every status line
BANNER = b"READY\n\n"
# The last status line of a request: the transfer's END, or the refusal of the request.
END_LINES = ("XY send: END", "XY receive: END", "XYERROR: Invalid command line",
             "ZOVEVERU ERROR: Invalid command")
MAX_REQUEST = 511  # bytes before the 0x04
MAX_NAME = 79  # bytes of a file name in a request, and of one a YMODEM sender may give
# What a sender or receiver that aborts sends its peer: CANs enough that a peer which wants two
# in a row sees them through a damaged byte or two, then as many backspaces, which take them
# back off a command line that was no transfer after all.
FAR_END_CANCEL = b"\x18" * 10 + b"\x08" * 10


@dataclass(frozen=True)
class Protocol:
    """A protocol as the agent knows it: its request letter, its name, the size of its data
    blocks (1024: the file's whole KiB in 1024-byte blocks, the rest in 128-byte ones), whether
    names and sizes travel with the files (a batch), and the ways it goes."""

    letter: str
    name: str
    block: int
    batch: bool
    upload: bool
    download: bool


PROTOCOLS = (
    Protocol("X", "XMODEM", 128, batch=False, upload=True, download=True),
    # The agent receives XMODEM-1K as X (a receiver takes either block size), so no D1.
    Protocol("1", "XMODEM-1K", 1024, batch=False, upload=True, download=False),
    Protocol("Y", "YMODEM", 1024, batch=True, upload=True, download=True),
)
PROTOCOLS_UP = tuple(p.letter for p in PROTOCOLS if p.upload)
PROTOCOLS_DOWN = tuple(p.letter for p in PROTOCOLS if p.download)


def protocol_of(letter: str, upload: bool) -> Protocol:
    """The protocol of `letter` (either case) for an upload or a download; RequestError (a
    ValueError) naming the letters there are when the agent has no such protocol that way."""
    for p in PROTOCOLS:
        if p.letter == letter.upper() and (p.upload if upload else p.download):
            return p
    there = PROTOCOLS_UP if upload else PROTOCOLS_DOWN
    way = "an upload" if upload else "a download"
    raise RequestError(f"protocol {letter!r}: {way} takes one of {', '.join(there)}")


def check_name(name: str) -> None:
    """RequestError (a ValueError) unless the agent would take `name` as given: at most MAX_NAME
    bytes (as the file system encodes it), no leading space (the agent drops it), no NUL or 0x04
    (they end the name or the request). The way round the length is a shorter path: run the agent (its `cwd`)
    in the file's folder, or link the file under a short name."""
    size = len(os.fsencode(name))
    if size > MAX_NAME:
        raise RequestError(f"name {name!r} is {size} bytes; the agent takes at most "
                           f"{MAX_NAME}: give a shorter path (the agent's folder nearer the "
                           "file, or a short link to it)")
    if name != name.lstrip(" ") or any(c in name for c in "\0\x04"):
        raise RequestError(f"name {name!r}: the agent would not see it as given (a leading "
                           "space, NUL or 0x04)")
