"""The package's errors, all under one base, so that a host can catch every one of them at once
(`except ZoveveruError`) or each by its kind. Each names the port as the caller gave it."""

from __future__ import annotations

from typing import Optional


class ZoveveruError(Exception):
    """Any error of the package. `port` is the port as the caller gave it, where one is
    concerned, and leads the message."""

    def __init__(self, port: Optional[str], reason: str):
        super().__init__(f"{port}: {reason}" if port else reason)
        self.port = port
        self.reason = reason


class RequestError(ZoveveruError, ValueError):
    """A call refused before anything was sent or started: a name the agent would not take, a
    protocol it has not, a bad timeout, a rate it does not have. A ValueError as well."""

    def __init__(self, reason: str, port: Optional[str] = None):
        super().__init__(port, reason)


class AgentError(ZoveveruError):
    """The agent cannot serve: not found, port not opened, a port write failed, or it ended.
    The Agent has ended it."""


class PortGone(AgentError):
    """The port went away while the library waited on it (the device node removed or replaced,
    or the agent let go of a device that hung up). `device` is the device or network port, and
    `why` says what was seen, naming it."""

    def __init__(self, port: str, device: str, why: str):
        super().__init__(port, f"the port went away: {why}")
        self.device = device


class Timeout(ZoveveruError, TimeoutError):
    """A wait ended by its time: an `Agent.deadline` that passed (the request under way, if any,
    is seen to its end by the next call), or `expect`'s timeout."""


class Busy(ZoveveruError, RuntimeError):
    """A call made while another call on the same Agent runs (another thread's, or one from
    within an on_event callback): an Agent serves one caller at a time."""
