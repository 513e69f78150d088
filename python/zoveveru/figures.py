"""Progress as a person reads it: sizes, times and the figures of a transfer on one line."""

from __future__ import annotations

from .progress import ABOUT, AT_LEAST, SHORT, Progress

BAR = 24


def size(n: float) -> str:
    for unit in ("B", "KiB", "MiB"):
        if n < 1024 or unit == "MiB":
            return f"{n:.0f} {unit}" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1024
    return ""


def clock(seconds: float) -> str:
    seconds = int(seconds + 0.5)
    return f"{seconds // 3600}:{seconds // 60 % 60:02d}:{seconds % 60:02d}" if seconds >= 3600 \
        else f"{seconds // 60}:{seconds % 60:02d}"


def figures(p: Progress) -> str:
    """The transfer on one line:

        waiting for the receiver to start (0:12)
        42% [##########..............] 43.0 KiB of 102.0 KiB, 1.8 KiB/s, 0:32 left
        42% [##########..............] block 126 of 300, ~126.0 KiB, 1.8 KiB/s, 0:32 left
         5% [#.......................] block 120 of ~2400, ~15.0 KiB, 1.9 KiB/s, 4:10 left
        block 12 of 300 or more, at least 1.5 KiB, 1.8 blocks/s

    The first while it waits for the far side; an upload's figures; a download's, counted in
    1024-byte blocks or (the total then estimated) in 128-byte blocks; a download whose block
    size is not known yet (see Progress), or an XMODEM download, which has no total, shows only
    what is known, its pace in blocks: bytes counted at the least would give a rate far below
    the truth."""
    if p.waiting is not None:
        return f"{p.waiting} ({clock(p.waited)})"
    least = "at least " if p.accuracy == AT_LEAST else ""
    about = "~" if p.accuracy == ABOUT else ""
    rate = f"{p.block_rate:.1f} blocks/s" if least else f"{size(p.rate)}/s"
    f = p.fraction
    if f is None:
        blocks = f"block {p.blocks_done}"
        if p.announced is not None:
            blocks += f" of {p.announced} or more"
        return f"{blocks}, {least}{about}{size(p.bytes_done)}, {rate}"
    filled = int(BAR * f)
    left = p.seconds_left
    when = f", {clock(left)} left" if left is not None else ""
    if p.upload:
        amount = f"{size(p.bytes_done)} of {size(p.total_bytes or 0)}"
    else:
        estimated = "~" if p.block_size == SHORT and not p.complete else ""
        amount = (f"block {p.blocks_done} of {estimated}{p.total_blocks}, "
                  f"{about}{size(p.bytes_done)}")
    return f"{100 * f:3.0f}% [{'#' * filled}{'.' * (BAR - filled)}] {amount}, {rate}{when}"
