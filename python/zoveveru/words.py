"""A transfer's outcome in plain words, for the person at the command line or the console."""

from __future__ import annotations

import os
from typing import Optional

from .agent import Result

# What a failure line means for the user, in an upload and in a download.
_MEANINGS = {
    "XYERROR: Unexpected character": (
        "the receiver stopped answering, or answered with a byte that means nothing there",
        "the sender sent something that is no block: it gave up, or speaks another protocol"),
    "XYERROR: Packet timeout": (
        "the receiver refused a block 10 times: the line damages the data (check the rate)",
        "the sender went silent in the middle of a block"),
    "XYERROR: EOT not acknowledged": (
        "the receiver did not confirm the end of the file: it may or may not have it whole",
        None),
    "XYERROR: Error on disk read": ("the file could not be read while it was being sent", None),
    "XYERROR: Error on disk write": (
        None, "the disk took no more of the file (full, or a limit on the file's size)"),
    "XYERROR: Invalid command line": ("the agent does not take that protocol letter",) * 2,
    "ZOVEVERU ERROR: Invalid command": ("the agent refused the request",) * 2,
    "XY send: Transfer canceled by remote": ("the receiver canceled", None),
    "XY receive: Transfer canceled by remote": (None, "the sender canceled"),
}


def outcome(result: Result) -> str:
    """One line that says what became of the transfer `result` and what that means for the user:

    * an upload: "fw.bin sent", or "fw.bin not sent: " and why, in plain words ("the receiver
      stopped answering", "the receiver canceled", "no receiver asked for the file ...") with
      the agent's status line after it in parentheses; an upload that arrived but whose receiver
      did not take the end of the batch (`Result.warning`) is sent, with a warning that the
      receiver may still wait for another file;
    * a download: "received" and each file with its size, or "nothing received: " and why ("the
      sender went silent", "the sender canceled", "no sender started ..."), the files that came
      whole before, and a partial file (`Result.partial`) named with the size it has on disk.

    It reads the sizes of the files on disk when called. The words are for people and may change;
    a program looks at the Result's fields instead."""
    if result.kind == "upload":
        return _upload(result)
    return _download(result)


def _upload(r: Result) -> str:
    name = r.name or "the file"
    if r.ok:
        if r.warning is None:
            return f"{name} sent"
        return (f"{name} sent; but the receiver did not take the end of the batch "
                f"({r.warning}), so it may still wait for another file")
    return f"{name} not sent: {_why(r, upload=True)}"


def _download(r: Result) -> str:
    got = ", ".join(f"{os.path.basename(f)} ({_size(f)})" for f in r.files)
    if r.ok:
        return f"received {got}" if got else "nothing received: the sender's batch was empty"
    before = f"received {got}, then" if got else "nothing received:"
    words = f"{before} {_why(r, upload=False)}"
    if r.partial is not None:
        words += f"; {os.path.basename(r.partial)} stays as far as it came: {_size(r.partial)}"
    return words


def _why(r: Result, upload: bool) -> str:
    reason = r.reason or "the agent gave no reason"
    meaning = _meaning(r, reason, upload)
    return f"{meaning} ({reason})" if meaning else reason


def _meaning(r: Result, reason: str, upload: bool) -> Optional[str]:
    if not r.lines:  # the library's own refusal, which says it all
        return None
    # The lines of the file that failed: a batch's earlier files went well.
    starts = [i for i, t in enumerate(r.lines) if t.endswith(": Waiting for remote")]
    tail = r.lines[starts[-1] if starts else 0:]
    packets = [t for t in tail if t.startswith(("XY send: Packet ", "XY receive: Packet "))]
    if reason == "XYERROR: Startup not acknowledged":
        if "XY send: Packet 0" in packets:
            return ("the receiver took the file's name but did not ask for its data: it refused "
                    "or skipped the file (rb skips one it already has)")
        return ("no receiver asked for the file within about a minute: start the receiver on the "
                "far side once the agent waits for it, and check the line and its rate")
    if reason == "XYERROR: Timeout waiting for remote":
        if not packets:
            return ("no sender started within about a minute: start the sender on the far side, "
                    "and check the line and its rate")
        if packets == ["XY receive: Packet 0"]:
            return "the sender sent the file's name but then no data"
        return "the sender went silent"
    if reason.startswith("XYERROR: Unable to open "):
        name = reason[len("XYERROR: Unable to open "):]
        if upload:
            return f"the agent could not open {name}"
        if r.name is not None:
            return f"{name} cannot be created in the agent's directory"
        return (f"the sender's name {name} was refused (it names no file, holds a control byte "
                "or is too long), or the file cannot be created in the agent's directory")
    if reason == "XYERROR: Packet timeout" and not upload:
        last = max((i for i, t in enumerate(tail) if t.startswith("XY receive: Packet ")),
                   default=0)
        if tail[last:].count("XY receive: Bad packet") >= 10:
            return "a block failed its check 10 times: the line damages the data (check the rate)"
    meanings = _MEANINGS.get(reason)
    return None if meanings is None else meanings[0 if upload else 1]


def _size(path: str) -> str:
    try:
        n = os.path.getsize(path)
    except OSError:
        return "gone"
    return f"{n} byte" if n == 1 else f"{n} bytes"
