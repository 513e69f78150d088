#!/usr/bin/env python3
"""The agent on real serial drivers: the 8250 UART (/dev/ttyS1) and the ftdi_sio USB adapter
(/dev/ttyUSB0) in a qemu guest, against lrzsz and far ends driven from this side.

One guest is booted for the whole run; the cases (cases.py) take turns on its two lines. Exit
status 0 when every case passed, 1 when one failed, 2 for a name --only does not know, 77 when
qemu cannot run here at all.

    python3 tests/guest/run.py --agent build/test/zoveveru [--work DIR] [--only NAME...]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import traceback
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import guest  # noqa: E402
from cases import CASES  # noqa: E402
from helpers import GUEST_FILES, Check, Failed  # noqa: E402


def run_case(g, case, label, line):
    """Runs one case, then ends whatever agent it left behind, so that a failure stays its own
    and does not hold a line the next cases need. A guest that stopped answering its console
    (seen once under software emulation on a loaded two-core machine) is waited for, and the
    case runs once more; a case whose own checks failed never does."""
    for attempt in (1, 2):
        c = Check(label)
        t0 = time.monotonic()
        stall = None
        try:
            case.run(g, line, c)
        except Failed as e:
            c.failures.append(str(e))
        except guest.GuestStalled as e:
            stall = e
            c.failures.append(f"{type(e).__name__}: {e}\n{traceback.format_exc()}")
        except (guest.GuestError, OSError, ValueError) as e:
            c.failures.append(f"{type(e).__name__}: {e}\n{traceback.format_exc()}")
        if stall is not None:
            t1 = time.monotonic()
            back = g.answers(240)
            print(f"     {label}: {stall}; the guest "
                  + (f"answered again {time.monotonic() - t1:.0f} s later" if back
                     else "did not answer again"), flush=True)
            if not back:
                return c
        try:
            g.stop_agents()
        except guest.GuestError as e:
            c.failures.append(f"the case's agents did not end: {e}")
        if stall is None or attempt == 2:
            return c
        print(f"     {label}: run again after {time.monotonic() - t0:.0f} s", flush=True)
    return c


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--agent", required=True)
    parser.add_argument("--work", default=None, help="where the guest's files and logs go")
    parser.add_argument("--only", nargs="*", default=None, help="names of cases to run")
    args = parser.parse_args()
    args.agent = os.path.abspath(args.agent)
    unknown = set(args.only or ()) - {case.name for case in CASES}
    if unknown:
        parser.error(f"no such case: {' '.join(sorted(unknown))}")

    if guest.qemu_binary() is None or subprocess.run(
            [guest.qemu_binary(), "-version"], capture_output=True).returncode != 0:
        print("SKIP: qemu-system-x86_64 cannot run here; the real-driver suite needs it")
        return 77
    work = Path(args.work or tempfile.mkdtemp(prefix="zv-guest-"))
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)

    def log(text):
        print(f"[guest] {text}", flush=True)

    failed = []
    t_start = time.monotonic()
    try:
        with guest.Guest(args.agent, work, GUEST_FILES, log) as g:
            log(f"accelerator: {g.accel}")
            for case in CASES:
                if args.only is not None and case.name not in args.only:
                    continue
                for label, line in case.labels():
                    t0 = time.monotonic()
                    c = run_case(g, case, label, line)
                    verdict = "FAIL" if c.failures else "ok"
                    print(f"{verdict:4} {label} ({time.monotonic() - t0:.1f} s)", flush=True)
                    for n in c.notes:
                        print(f"       {n}")
                    for f in c.failures:
                        print(f"       FAILED: {f}")
                    if c.failures:
                        failed.append(label)
            if failed:
                rc, dmesg = g.sh("dmesg")
                (work / "dmesg.txt").write_bytes(dmesg)
                # CI keeps only what is printed.
                print("the guest's last kernel messages:")
                for text in dmesg.decode(errors="replace").splitlines()[-25:]:
                    print(f"  {text}")
    except guest.GuestError as e:
        print(f"FAIL the guest: {e}")
        failed.append("guest")
    print(f"{len(failed)} failed; {time.monotonic() - t_start:.0f} s in all")
    if failed:
        print(f"failed: {' '.join(failed)}; the guest's logs are kept in {work} "
              "(console.log, qemu.log, dmesg.txt)")
        return 1
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
