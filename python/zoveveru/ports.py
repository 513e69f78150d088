"""Which device a port stands for (a COM name, a device path, a network port), whether the agent
will take the settings given, and why a device may not open, found without opening it."""

from __future__ import annotations

import errno
import json
import os
import re
import shlex
import stat
import struct
from dataclasses import dataclass
from typing import Iterable, Iterator, Mapping, Optional

from .errors import RequestError

RATES = (110, 150, 300, 600, 1200, 2400, 4800, 9600, 19200)
RATES_TEXT = ", ".join(map(str, RATES[:-1])) + f" or {RATES[-1]} bit/s"
# The agent's option words, which stand for its own words (any case).
ALIASES = {"STOPBITS2": "stopbits 2", "STOPBITS1": "stopbits 1", "DATABITS7": "databits 7",
           "DATABITS8": "databits 8", "ODDPARITY": "oddpar", "EVENPARITY": "evenpar",
           "NOPARITY": "nopar", **{f"BAUD{r}": str(r) for r in (300, 600, 1200, 2400, 4800, 9600)}}
# What the agent's command line puts before the options: its defaults, which they override.
DEFAULTS = "2400 tandem nopar databits 8 stopbits 1"
DEFAULT_RATE = 2400
# Words that take the next word as their value.
_TAKES_VALUE = ("xonchar", "xoffchar", "databits", "stopbits")
# The parity words, and the letter each has in "8N1".
_PARITIES = {"nopar": "N", "oddpar": "O", "evenpar": "E", "markpar": "M", "spacepar": "S"}
SETTINGS_TEXT = (f"a rate of {RATES_TEXT}; tandem or -tandem; nopar, oddpar, evenpar, markpar or "
                 "spacepar; databits 7|8; stopbits 1|2; xonchar C, xoffchar C")

PTY_MAJORS = range(136, 144)  # Unix 98 pseudo-terminal slaves
TIOCGEXCL = 0x80045440


NETWORK = ("rfc2217://", "tcp://")
PORT_FORMS = ("COM1 to COM8, a device path (/dev/ttyUSB0) or a network port "
              "(rfc2217://HOST:PORT, tcp://HOST:PORT)")
_COM_NAME = re.compile(r"[cC][oO][mM]([1-8]):?")


def is_network(device: str) -> bool:
    return device.lower().startswith(NETWORK)


def agent_port(port: str) -> tuple[str, Optional[str]]:
    """What the agent is given for `port`: the COM name, and the device to put in its
    ZOVEVERU_COMn (None where the port is no device path or network port: the agent judges
    the name, and the environment chooses a COM name's device). A device path or a network
    port becomes COM1 with it; a relative path is relative to our directory."""
    if is_network(port):
        return "COM1", port
    if "/" in port:
        return "COM1", os.path.abspath(port)
    return port, None


def device_of(port: str, env: Optional[Mapping[str, str]] = None) -> tuple[str, bool]:
    """The device a port stands for, and whether it was chosen (by ZOVEVERU_COMn, or given as
    the port itself); ("", False) for no port."""
    if agent_port(port)[1] is not None:
        return port, True
    m = _COM_NAME.fullmatch(port)
    if m is None:
        return "", False
    n = int(m.group(1))
    chosen = (os.environ if env is None else env).get(f"ZOVEVERU_COM{n}", "")
    return (chosen, True) if chosen else (f"/dev/ttyS{n - 1}", False)


def rate_variable(port: str) -> str:
    """The variable that sets the line rate of `port`: ZOVEVERU_COMn_RATE ("" for no COM name)."""
    m = _COM_NAME.fullmatch(port)
    return f"ZOVEVERU_COM{m.group(1)}_RATE" if m else ""


def options_rate(options: Iterable[str]) -> Optional[int]:
    """The bit rate the options ask for, the last one winning; None where they ask for none (the
    agent then runs at its default, 2400)."""
    rates = [int(w) for w, _ in setting_words(options) if w.isdigit() and w.isascii()]
    return rates[-1] if rates else None


def line_rate_of(port: str, options: Iterable[str], env: Optional[Mapping[str, str]] = None
                 ) -> tuple[int, bool]:
    """The rate the line of `port` runs at with `options`, and whether its ZOVEVERU_COMn_RATE
    chose it (over the options' rate, or the default 2400)."""
    chosen = (os.environ if env is None else env).get(rate_variable(port), "")
    if chosen.isdigit() and chosen.isascii():
        return int(chosen), True
    rate = options_rate(options)
    return (DEFAULT_RATE if rate is None else rate), False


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


@dataclass(frozen=True)
class LineSettings:
    """What the line runs with. `flow`: XON/XOFF both ways (tandem); `parity` one of N, O, E, M,
    S; `xon` and `xoff` a character given for them, else None (the device's own)."""

    rate: int
    flow: bool
    parity: str
    data_bits: int
    stop_bits: int
    xon: Optional[str] = None
    xoff: Optional[str] = None

    def __str__(self) -> str:
        return (f"{self.rate} bit/s {self.data_bits}{self.parity}{self.stop_bits}, "
                f"XON/XOFF {'on' if self.flow else 'off'}")


def line_settings(options: Iterable[str]) -> LineSettings:
    """The settings the agent runs the line with for `options`: its defaults, then the options,
    a later word overriding an earlier one. Words the agent would refuse are passed over (it
    then does not start)."""
    rate, flow, parity, data, stop = 0, False, "", 0, 0  # DEFAULTS, the first words, set each
    xon: Optional[str] = None
    xoff: Optional[str] = None
    for word, value in setting_words([DEFAULTS, *options]):
        w = word.lower()
        number = int(value) if value is not None and value.isascii() and value.isdigit() else 0
        if w.isascii() and w.isdigit():
            rate = int(w)
        elif w in ("tandem", "-tandem"):
            flow = w == "tandem"
        elif w in _PARITIES:
            parity = _PARITIES[w]
        elif w == "databits" and number:
            data = number
        elif w == "stopbits" and number:
            stop = number
        elif w == "xonchar" and value:
            xon = value[0]
        elif w == "xoffchar" and value:
            xoff = value[0]
    return LineSettings(rate, flow, parity, data, stop, xon, xoff)


def check_rates(options: Iterable[str], faster: str = "line_rate={}") -> None:
    """Raises RequestError (a ValueError) for a bit rate the agent does not have, naming those it has, as it reads
    the options (setting_words: a value after xonchar, xoffchar, databits and stopbits is no
    rate), and for a faster one the way to run the line at it: `faster` with the rate in it (the
    caller's word for the line rate). Every other fault is left to the agent."""
    for word, _ in setting_words(options):
        if word.isdigit() and word.isascii() and int(word) not in RATES:
            way = (f"; for a line at {int(word)} bit/s give {faster.format(int(word))}"
                   if int(word) > RATES[-1] else "")
            raise RequestError(f"bit rate {word}: the agent has {RATES_TEXT}{way}")
        if re.fullmatch(r"baud\d+", word, re.IGNORECASE):
            raise RequestError(f"{word}: no such option; the rates are BAUD300 to BAUD9600, or "
                             f"given as digits: {RATES_TEXT}")


def diagnose_open(port: str, env: Optional[Mapping[str, str]] = None, cwd: Optional[str] = None,
                  agent_pid: Optional[int] = None) -> str:
    """Why the device of `port` may not open. A relative device path is the agent's: relative to
    `cwd`. `agent_pid` is the agent that failed, which holds nothing. A device is not opened to
    find out (an open may pulse DTR and reset a board), except a pseudo-terminal whose exclusive
    mode is in question."""
    path, chosen = device_of(port, env)
    if not path or is_network(path):
        return ""  # a network port's reason is the agent's own (explain_network)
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
        return (f"{where} is in use by {named(lockers)}, which locked it: end that, or use "
                "another port")
    holders = [p for p in holders_of(st) if p != agent_pid]
    if os.major(st.st_rdev) in PTY_MAJORS and _exclusive_mode(path):
        held = f": {named(holders)}" if holders else ""
        return (f"{where} is locked by no agent, but its exclusive mode is still on, as an agent "
                "ended by SIGKILL leaves it. Restart what holds the pseudo-terminal"
                f"{held}; or clear the mode as root: sudo python3 -c "
                + shlex.quote("import fcntl, os, termios; fcntl.ioctl(os.open("
                              f"{json.dumps(os.path.realpath(path))}, os.O_RDWR | os.O_NOCTTY), "
                              "termios.TIOCNXCL)"))
    if holders:
        return f"{where} may be held by {named(holders)}, which has it open"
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


def holders_of(st: os.stat_result) -> list[int]:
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
        mode: int = struct.unpack("i", fcntl.ioctl(fd, TIOCGEXCL, b"\0" * 4))[0]
        return mode != 0
    except OSError:
        return False
    finally:
        os.close(fd)


def named(pids: Iterable[int]) -> str:
    """The processes by their names: "cat (pid 4242), ..."."""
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
