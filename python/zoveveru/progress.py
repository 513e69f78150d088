"""One transfer's progress, from the agent's status lines and, for a download, the size its file
has reached on disk."""

from __future__ import annotations

import os
import re
import time
from dataclasses import dataclass, field
from typing import Callable, Optional


def partial_name(path: str) -> str:
    """Where the agent writes a download that replaces the file at `path` until it is whole:
    ".NAME.zv-part" beside it."""
    return os.path.join(os.path.dirname(path), f".{os.path.basename(path)}.zv-part")


_COUNTS = re.compile(r"XY send: (\d+) 1024 and (\d+) 128 byte packets")
_TOTAL = re.compile(r"XY (?:send|receive): (\d+) total packets")
_PACKET = re.compile(r"XY (?:send|receive): Packet (\d+)")
_FILE = "XY receive: File "
_ENDED = ("XYERROR: ", "ZOVEVERU ERROR: ")

SHORT = 128
LONG = 1024
# While a download's block size is not known, its file is looked at on disk at most this often
# (seconds). The size there is what has arrived at the least, so a file much larger than short
# blocks would have made tells long ones. "Much": twice as large and one of the agent's 32 KiB
# steps more, for the blocks the agent may have taken since its last line that we have.
LOOK_EVERY = 0.25
LONG_EVIDENCE = 2 * SHORT
LONG_EVIDENCE_MORE = 32768

WAITING_FOR_DATA = "the receiver has the file's name; waiting for it to ask for the data"

EXACT = "exact"
ABOUT = "about"
AT_LEAST = "at least"


@dataclass
class Progress:
    """One transfer's progress from its status lines. A `Packet i` line comes before block i, so
    blocks 1 to i-1 are done.

    An upload's figures are exact: its block counts and its file's size give every block's
    length. A download's status lines give no block's length, and senders differ: some send
    1024-byte blocks (the last KiB in 128-byte ones or in one more 1024-byte block: the agent,
    lrzsz's `sb -k` and `sx -k`), some only 128-byte blocks (`sb` and `sx` by default), eight
    times as many.
    A YMODEM download's `announced` count (the agent's "total packets", from the size in block 0)
    is what 1024-byte blocks make. So a download's `block_size` is None until something tells:

    * more blocks than announced: 128 (and the total is at most 8 times the announced count);
    * the file on disk (in `directory`) larger by 32 KiB than twice what 128-byte blocks would
      have made by the last block the agent has reported (`agent_block`, from the Agent): 1024
      (the agent writes in steps of 32 KiB, so this tells after the first 64 KiB);
    * the end: the file's size and the blocks it took.

    While it is None, the figures are only what is known: `bytes_done` counts 128 bytes a block
    (up to the smallest size that makes the announced count) or what the file on disk holds,
    whichever is more, `accuracy` is "at least", and `fraction` is None. Once it is known,
    `bytes_done` is right to a block ("about"), but for the last announced eight blocks of a
    1024-byte sender, which may carry 1024 or 128 bytes each and are counted as 128 (at most
    7 KiB low). Once complete, a download's figures are the file's own ("exact").
    `total_blocks` is never less than `blocks_done`, and `fraction` never above 1.

    `waiting` says what the transfer waits for before its data moves ("waiting for the receiver
    to start", and for a YMODEM upload after block 0, "the receiver has the file's name; waiting
    for it to ask for the data"), None from the first data block on; `rate` counts from that block."""

    upload: Optional[bool] = None  # None before the first status line says which
    directory: Optional[str] = None  # where a download's file is created
    file: Optional[str] = None  # a download's file, once its name is known
    waiting: Optional[str] = None
    waiting_since: Optional[float] = None
    started: Optional[float] = None  # the first data block
    ended: Optional[float] = None  # the last status line of the transfer
    blocks_done: int = 0
    total_blocks: Optional[int] = None
    announced: Optional[int] = None  # a YMODEM download's count from its size
    bytes_done: int = 0
    total_bytes: Optional[int] = None  # an upload's size; a download's once complete
    block_size: Optional[int] = None  # a download's, once known
    accuracy: str = AT_LEAST
    complete: bool = False
    # The number of the last "Packet" line the agent has written, read or not: how far it has
    # come at the least, however far behind our reading of its lines is.
    agent_block: Optional[Callable[[], int]] = field(default=None, repr=False, compare=False)
    _count1k: int = 0
    _on_disk: int = 0
    _looked: float = 0.0

    @property
    def fraction(self) -> Optional[float]:
        """How much is done, 0 to 1; None while no total is known."""
        if self.complete:
            return 1.0
        if self.upload and self.total_bytes is not None:
            return self.bytes_done / self.total_bytes if self.total_bytes else 0.0
        if self.total_blocks is None or self.block_size is None:
            return None
        return min(1.0, self.blocks_done / self.total_blocks) if self.total_blocks else 0.0

    @property
    def rate(self) -> float:
        """Bytes per second since the first data block (up to the end, once it has ended)."""
        elapsed = self._elapsed()
        return self.bytes_done / elapsed if elapsed else 0.0

    @property
    def block_rate(self) -> float:
        """Blocks per second since the first data block: what a download's pace is known as
        while its block size is not."""
        elapsed = self._elapsed()
        return self.blocks_done / elapsed if elapsed else 0.0

    @property
    def seconds_left(self) -> Optional[float]:
        f = self.fraction
        elapsed = self._elapsed()
        if f is None or f <= 0 or self.complete or not elapsed:
            return None
        return elapsed * (1 - f) / f

    @property
    def waited(self) -> float:
        """Seconds spent in the present wait."""
        return 0.0 if self.waiting_since is None else time.monotonic() - self.waiting_since

    def _elapsed(self) -> float:
        if self.started is None:
            return 0.0
        return max(0.0, (self.ended if self.ended is not None else time.monotonic()) - self.started)

    def update(self, text: str) -> bool:
        """Takes one status line; True if the figures changed."""
        now = time.monotonic()
        if self.upload is None and text.startswith(("XY send: ", "XY receive: ")):
            self.upload = text.startswith("XY send: ")
        if text.endswith(": Waiting for remote"):
            if self.started is None and not self.complete:
                self.waiting = ("waiting for the receiver to start" if self.upload
                                else "waiting for the sender to start")
                self.waiting_since = now
            return True
        if m := _COUNTS.fullmatch(text):
            self._count1k = int(m.group(1))
            return False
        if m := _TOTAL.fullmatch(text):
            n = int(m.group(1))
            if self.upload:
                self.total_blocks = n
            elif n > 0:  # 0: no size, or an empty file; either way no measure
                self.announced = n
            self._count(now)
            return True
        if text.startswith(_FILE):
            if self.directory is not None:
                self.file = os.path.join(self.directory, text[len(_FILE):])
            return False
        if m := _PACKET.fullmatch(text):
            block = int(m.group(1))
            if block >= 1 and self.started is None:
                self.started, self.waiting, self.waiting_since = now, None, None
            elif block == 0 and self.upload and self.started is None:
                # Block 0 goes at once; a boot loader may then take seconds to ask for the data.
                self.waiting, self.waiting_since = WAITING_FOR_DATA, now
            self.blocks_done = max(self.blocks_done, block - 1)
        elif text.endswith(": Transfer complete"):
            self.complete = True
            self._end(now)
        elif (text.startswith(_ENDED) or text.endswith(("canceled by remote", "Transfer failed",
                                                         "Batch transfer complete"))):
            self._end(now)
            return True
        else:
            return False
        self._count(now)
        return True

    def _end(self, now: float) -> None:
        self.waiting = self.waiting_since = None
        if self.ended is None:
            self.ended = now

    def _count(self, now: float) -> None:
        b = self.blocks_done
        if self.upload:
            if self.complete and self.total_blocks is not None:
                b = self.blocks_done = self.total_blocks
            done = LONG * min(b, self._count1k) + SHORT * max(0, b - self._count1k)
            self.bytes_done = done if self.total_bytes is None else min(done, self.total_bytes)
            self.accuracy = EXACT
            return
        a = self.announced
        if self.complete:
            self._end_of_download(b, a)
            return
        if a is not None and b > a:
            self.block_size = SHORT
        elif self.block_size is None and self.file is not None and now - self._looked >= LOOK_EVERY:
            self._looked = now
            # A file that is being replaced stays as it was; the new one grows beside it.
            for path in (partial_name(self.file), self.file):
                try:
                    self._on_disk = os.path.getsize(path)
                    break
                except OSError:
                    pass
            ahead = max(b, self.agent_block() - 1) if self.agent_block is not None else b
            if self._on_disk > LONG_EVIDENCE * ahead + LONG_EVIDENCE_MORE:
                self.block_size = LONG
        if self.block_size == SHORT:
            self.total_blocks = None if a is None else 8 * a
            done = SHORT * b
        elif self.block_size == LONG:
            self.total_blocks = a
            whole = b if a is None else min(b, max(0, a - 8))
            done = LONG * whole + SHORT * (b - whole)
        else:
            self.total_blocks = None
            # The last block may be short: never more than the smallest size so announced.
            least = SHORT * b if a is None else min(SHORT * b, _least_size(a))
            done = max(least, self._on_disk)
        if self.total_blocks is not None and b > self.total_blocks:
            self.total_blocks = None
        self.bytes_done = done if a is None else min(done, LONG * a)
        self.accuracy = AT_LEAST if self.block_size is None else ABOUT

    def _end_of_download(self, b: int, a: Optional[int]) -> None:
        self.total_blocks = b
        if b > 0:
            self.block_size = SHORT if a is not None and b > a else self.block_size or LONG
        try:
            size = os.path.getsize(self.file) if self.file is not None else None
        except OSError:
            size = None
        if size is None:
            self.accuracy = ABOUT
        else:
            self.bytes_done = self.total_bytes = size
            self.accuracy = EXACT


def _least_size(announced: int) -> int:
    """The smallest file that makes `announced` blocks as the agent counts them: whole KiB in
    1024-byte blocks and the rest in 128-byte ones, up to eight."""
    if announced < 8:
        return SHORT * (announced - 1) + 1
    return LONG * (announced - 8) + 7 * SHORT + 1
