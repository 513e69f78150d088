"""Which device a COM name stands for, and why it may not open, found without opening it."""

from __future__ import annotations

import os
import re
import stat
from typing import Optional


def device_of(port: str, env: Optional[dict] = None) -> tuple[str, bool]:
    """The device a port name stands for, and whether ZOVEVERU_COMn chose it."""
    env = os.environ if env is None else env
    m = re.fullmatch(r"[cC][oO][mM]([1-8]):?", port)
    if m is None:
        return "", False
    n = int(m.group(1))
    chosen = env.get(f"ZOVEVERU_COM{n}", "")
    return (chosen, True) if chosen else (f"/dev/ttyS{n - 1}", False)


def diagnose_open(port: str, env: Optional[dict] = None, cwd: Optional[str] = None) -> str:
    """Why the device of `port` may not open, found without opening it (an open may pulse
    DTR and reset a board). A relative device path is the agent's: relative to `cwd`."""
    path, chosen = device_of(port, env)
    if not path:
        return ""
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
    return f"{where} may be held by another program, or it is no terminal"
