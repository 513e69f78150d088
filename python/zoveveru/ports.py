"""Which device a COM name stands for, whether the agent will take the settings given, and why a
device may not open, found without opening it."""

from __future__ import annotations

import errno
import json
import os
import re
import shlex
import stat
import struct
from typing import Iterable, Iterator, Optional

RATES = (110, 150, 300, 600, 1200, 2400, 4800, 9600, 19200)
RATES_TEXT = ", ".join(map(str, RATES[:-1])) + f" or {RATES[-1]} bit/s"
# The agent's option words, which stand for its own words (any case).
ALIASES = {"STOPBITS2": "stopbits 2", "STOPBITS1": "stopbits 1", "DATABITS7": "databits 7",
           "DATABITS8": "databits 8", "ODDPARITY": "oddpar", "EVENPARITY": "evenpar",
           "NOPARITY": "nopar", **{f"BAUD{r}": str(r) for r in (300, 600, 1200, 2400, 4800, 9600)}}
# What the agent's command line puts before the options: its defaults, which they override.
DEFAULTS = "2400 tandem nopar databits 8 stopbits 1"
# Words that take the next word as their value.
_TAKES_VALUE = ("xonchar", "xoffchar", "databits", "stopbits")
SETTINGS_TEXT = (f"a rate of {RATES_TEXT}; tandem or -tandem; nopar, oddpar, evenpar, markpar or "
                 "spacepar; databits 7|8; stopbits 1|2; xonchar C, xoffchar C")

PTY_MAJORS = range(136, 144)  # Unix 98 pseudo-terminal slaves
TIOCGEXCL = 0x80045440


def device_of(port: str, env: Optional[dict] = None) -> tuple[str, bool]:
    """The device a port name stands for, and whether ZOVEVERU_COMn chose it."""
    env = os.environ if env is None else env
    m = re.fullmatch(r"[cC][oO][mM]([1-8]):?", port)
    if m is None:
        return "", False
    n = int(m.group(1))
    chosen = env.get(f"ZOVEVERU_COM{n}", "")
    return (chosen, True) if chosen else (f"/dev/ttyS{n - 1}", False)


NETWORK_SCHEMES = ("rfc2217://", "tcp://")


def is_network(device: str) -> bool:
    """Whether `device` (ZOVEVERU_COMn's value) is a port on another machine, reached through a
    server: rfc2217://HOST:PORT or tcp://HOST:PORT."""
    return device.startswith(NETWORK_SCHEMES)


def explain_network(device: str, agent_reason: str) -> str:
    """Why the agent could not open the network port `device`, in plain words, from the reason it
    gave on standard error after its fatal line ("" if it gave none)."""
    reason = agent_reason.split("): ", 1)[1] if "): " in agent_reason else agent_reason
    found = re.search(r"\(([^()]*) port (\d+)\)$", reason)
    where = f"{found.group(1)} port {found.group(2)}" if found else device
    said = re.search(r'it said "(.*)"', reason)
    low = reason.lower()
    if "connection refused" in low:
        port = f"port {found.group(2)}" if found else "that port"
        return (f"the server refused the connection: nothing listens at {where}. Is ser2net (or "
                f"the device server) running there, with {port} in its configuration?")
    if "no connection within" in low:
        return (f"no answer from {where} within 5 s: the machine is down or unreachable, a "
                "firewall drops the connection, or the address is wrong")
    if "cannot find host" in low:
        return f"{device}: no such host ({reason.split(': ', 1)[-1]})"
    if "telnet negotiation" in low:
        return (f"{device} took the connection but never spoke RFC 2217; if it is a raw TCP port "
                "(ser2net's plain tcp accepter), use tcp:// instead")
    if "closed the connection" in low:
        return (f"{device} closed the connection at once" +
                (f", saying \"{said.group(1)}\"" if said else "") +
                "; ser2net does so while another client has the port: one at a time")
    return f"{device}: {reason}" if reason else f"{device}: the server could not be reached"


def setting_words(options: Iterable[str]) -> Iterator[tuple[str, Optional[str]]]:
    """The words of `options` as the agent reads them, each option one of its option words or
    words of its own: each word with its value, the next word, where it takes one (xonchar,
    xoffchar, databits, stopbits; None when nothing follows), else with None."""
    words = (w for option in options for w in ALIASES.get(option.upper(), option).split())
    for word in words:
        yield word, next(words, None) if word.lower() in _TAKES_VALUE else None


def check_rates(options: Iterable[str]) -> None:
    """Raises ValueError for a bit rate the agent does not have, naming those it has, as it reads
    the options (setting_words: a value after xonchar, xoffchar, databits and stopbits is no
    rate). Every other fault is left to the agent."""
    for word, _ in setting_words(options):
        if word.isdigit() and word.isascii() and int(word) not in RATES:
            raise ValueError(f"bit rate {word}: the agent has {RATES_TEXT}")
        if re.fullmatch(r"baud\d+", word, re.IGNORECASE):
            raise ValueError(f"{word}: no such option; the rates are BAUD300 to BAUD9600, or "
                             f"given as digits: {RATES_TEXT}")


def diagnose_open(port: str, env: Optional[dict] = None, cwd: Optional[str] = None,
                  agent_pid: Optional[int] = None) -> str:
    """Why the device of `port` may not open. A relative device path is the agent's: relative to
    `cwd`. `agent_pid` is the agent that failed, which holds nothing. A device is not opened to
    find out (an open may pulse DTR and reset a board), except a pseudo-terminal whose exclusive
    mode is in question."""
    path, chosen = device_of(port, env)
    if not path:
        return ""
    if is_network(path):
        return explain_network(path, "")
    where = path if chosen else f"{path} (ZOVEVERU_COM{port[3]} is not set)"
    path = os.path.join(cwd or "", path)
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return f"{where} does not exist"
    except OSError as e:
        return f"{where}: {e.strerror}"
    if not stat.S_ISCHR(st.st_mode):
        return f"{where} is not a terminal device"
    if not os.access(path, os.R_OK | os.W_OK):
        try:
            import grp
            group = grp.getgrgid(st.st_gid).gr_name
        except (KeyError, ImportError):
            group = str(st.st_gid)
        mode = stat.S_IMODE(st.st_mode)
        # Joining the group helps only where the group may read and write, and never root's.
        if st.st_gid != 0 and mode & (stat.S_IRGRP | stat.S_IWGRP) == stat.S_IRGRP | stat.S_IWGRP:
            return (f"no permission to read and write {where}; it belongs to group {group}: "
                    f"sudo usermod -aG {group} $USER, then log in again")
        return (f"no permission to read and write {where} (mode {mode:04o}, group {group}): "
                "another user's device")
    lockers = [p for p in _lockers(st) if p != agent_pid]
    if lockers:
        return (f"{where} is in use by {_named(lockers)}, which locked it: end that, or use "
                "another port")
    holders = [p for p in _holders(st) if p != agent_pid]
    if os.major(st.st_rdev) in PTY_MAJORS and _exclusive_mode(path):
        held = f": {_named(holders)}" if holders else ""
        return (f"{where} is locked by no agent, but its exclusive mode is still on, as an agent "
                "ended by SIGKILL leaves it. Restart what holds the pseudo-terminal"
                f"{held}; or clear the mode as root: sudo python3 -c "
                + shlex.quote("import fcntl, os, termios; fcntl.ioctl(os.open("
                              f"{json.dumps(os.path.realpath(path))}, os.O_RDWR | os.O_NOCTTY), "
                              "termios.TIOCNXCL)"))
    if holders:
        return f"{where} may be held by {_named(holders)}, which has it open"
    return (f"{where} may be held by another program (fuser -v {path} names it), or it is no "
            "terminal")


def _lockers(st: os.stat_result) -> list[int]:
    """The processes with a lock on the file (/proc/locks: "1: FLOCK ADVISORY WRITE pid
    maj:min:inode ...", the numbers of the file system's device in hexadecimal)."""
    key = f"{os.major(st.st_dev):02x}:{os.minor(st.st_dev):02x}:{st.st_ino}"
    try:
        with open("/proc/locks") as f:
            rows = [line.split() for line in f]
    except OSError:
        return []
    return sorted({int(r[4]) for r in rows if len(r) > 5 and r[5] == key and r[4].isdigit()})


def _holders(st: os.stat_result) -> list[int]:
    """The processes we may look at that have the device open."""
    found = set()
    for pid in filter(str.isdigit, _listdir("/proc")):
        for fd in _listdir(f"/proc/{pid}/fd"):
            try:
                held = os.stat(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if stat.S_ISCHR(held.st_mode) and held.st_rdev == st.st_rdev:
                found.add(int(pid))
                break
    return sorted(found)


def _exclusive_mode(path: str) -> bool:
    """Whether the pseudo-terminal's exclusive mode is on: an ordinary user's open is refused
    with EBUSY; root's is let through, and then asked."""
    import fcntl
    try:
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    except OSError as e:
        return e.errno == errno.EBUSY
    try:
        return struct.unpack("i", fcntl.ioctl(fd, TIOCGEXCL, b"\0" * 4))[0] != 0
    except OSError:
        return False
    finally:
        os.close(fd)


def _named(pids: list[int]) -> str:
    names = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/comm") as f:
                names.append(f"{f.read().strip()} (pid {pid})")
        except OSError:
            names.append(f"pid {pid}")
    return ", ".join(names)


def _listdir(path: str) -> list[str]:
    try:
        return os.listdir(path)
    except OSError:
        return []
