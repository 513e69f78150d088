"""One transfer's progress, from the agent's status lines alone."""

from __future__ import annotations

import re
import time
from dataclasses import dataclass, field
from typing import Optional

_COUNTS = re.compile(r"XY send: (\d+) 1024 and (\d+) 128 byte packets")
_TOTAL = re.compile(r"XY (?:send|receive): (\d+) total packets")
_PACKET = re.compile(r"XY (?:send|receive): Packet (\d+)")


@dataclass
class Progress:
    """One transfer's progress from its status lines. A `Packet i` line comes before block i,
    so blocks 1 to i-1 are done. An upload's figures are exact: its block counts and its
    file's size give every block's length. A download's status lines give no block's length,
    so its bytes are an estimate: 128 a block with XMODEM; with YMODEM, whose total in blocks
    comes after block 0 (from the size the sender gave, counted as whole KiB in 1024-byte
    blocks and the rest in 128-byte ones), the layout of that count with the most 128-byte
    blocks. A YMODEM download's fraction is one of blocks; an XMODEM download knows no total."""

    started: float = field(default_factory=time.monotonic)
    blocks_done: int = 0
    total_blocks: Optional[int] = None
    bytes_done: int = 0
    total_bytes: Optional[int] = None  # uploads only
    complete: bool = False
    _count1k: int = 0  # blocks 1 to this carry 1024 bytes, later ones 128
    _size: Optional[int] = None  # an upload's file size

    @property
    def fraction(self) -> Optional[float]:
        """How much is done, 0 to 1; None while no total is known."""
        done, total = ((self.bytes_done, self.total_bytes) if self.total_bytes is not None
                       else (self.blocks_done, self.total_blocks))
        if total is None:
            return None
        return 1.0 if total == 0 or self.complete else min(1.0, done / total)

    @property
    def rate(self) -> float:
        """Bytes per second since the transfer started."""
        elapsed = time.monotonic() - self.started
        return self.bytes_done / elapsed if elapsed > 0 else 0.0

    @property
    def seconds_left(self) -> Optional[float]:
        f = self.fraction
        if f is None or f <= 0:
            return None
        return (time.monotonic() - self.started) * (1 - f) / f

    def _bytes_of(self, blocks: int) -> int:
        done = 1024 * min(blocks, self._count1k) + 128 * max(0, blocks - self._count1k)
        return done if self._size is None else min(done, self._size)

    def update(self, text: str) -> bool:
        """Takes one status line; True if the figures changed."""
        if m := _COUNTS.fullmatch(text):
            self._count1k = int(m.group(1))
            return False
        if m := _TOTAL.fullmatch(text):
            self.total_blocks = int(m.group(1))
            if self._size is None:
                # A download's sender gave a size that makes this count: whole KiB in 1024-byte
                # blocks, then up to eight of 128. Taking eight errs low, by 7 KiB at the most.
                self._count1k = max(0, self.total_blocks - 8)
            return True
        if m := _PACKET.fullmatch(text):
            self.blocks_done = max(self.blocks_done, int(m.group(1)) - 1)
        elif text.endswith(": Transfer complete"):
            self.blocks_done = max(self.blocks_done, self.total_blocks or 0)
            self.complete = True
        else:
            return False
        self.bytes_done = self._bytes_of(self.blocks_done)
        return True
