"""Progress as a person reads it: sizes, times and the figures of a transfer on one line."""

from __future__ import annotations

from .progress import Progress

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
    """"42% [##########..............] 43.0 KiB of 102.0 KiB, 1.8 KiB/s, 0:32 left", or with
    no total known only the bytes and the rate."""
    rate = f"{size(p.rate)}/s"
    if p.fraction is None:
        return f"{size(p.bytes_done)}, {rate}"
    filled = int(BAR * p.fraction)
    left = p.seconds_left
    when = f", {clock(left)} left" if left is not None and not p.complete else ""
    # A download's bytes are counted in whole blocks of the usual size: about so many.
    amount = (f"{size(p.bytes_done)} of {size(p.total_bytes)}" if p.total_bytes is not None
              else f"block {p.blocks_done} of {p.total_blocks}, ~{size(p.bytes_done)}")
    return f"{100 * p.fraction:3.0f}% [{'#' * filled}{'.' * (BAR - filled)}] {amount}, {rate}{when}"
