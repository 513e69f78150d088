#!/usr/bin/env python3
"""The host library's own cost: a 16 MiB YMODEM download from sb -k over the unthrottled null
modem, taken through zoveveru.Agent and through a raw reader of the agent's output, in turns.

    PYTHONPATH=python bench/library.py --agent build/bench/zoveveru \
        --nullmodem build/bench/testkit/zv-nullmodem [--size BYTES] [--runs N]

Prints a Markdown section: throughput of each way (payload from the request written to the
agent's END line), the CPU of this process per MiB for each (user + system, every thread), and
the agent's own per MiB (wait4 once it is ended). Targets: the library's throughput within 2 %
of the raw reader's; its CPU per MiB no more than the agent's own. Standard library only.
"""

import argparse
import os
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import zoveveru

MiB = 1 << 20
END = b"XY receive: END\n\r\0"


def cpu() -> float:
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


class Far:
    """zv-nullmodem with sb -k offering `name`: the agent's end is `port`."""

    def __init__(self, nullmodem: str, far: str, name: str):
        self.proc = subprocess.Popen([nullmodem, "--", "sb", "-k", "-q", name], cwd=far,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        first = self.proc.stdout.readline().decode()
        if not first.startswith("A "):
            raise RuntimeError("zv-nullmodem did not start")
        self.port = first[2:].strip()

    def close(self) -> None:
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait()
        self.proc.stdout.close()


def ended_agent_cpu(pid: int) -> float:
    """Ends the agent and returns its CPU time from wait4."""
    os.kill(pid, signal.SIGTERM)
    _, _, usage = os.wait4(pid, 0)
    return usage.ru_utime + usage.ru_stime


def through_library(agent: str, port: str, cwd: str) -> tuple[float, float, float]:
    env = dict(os.environ, ZOVEVERU_COM1=port)
    with zoveveru.Agent("COM1", "19200", "-tandem", agent=agent, cwd=cwd, env=env) as a:
        c0, t0 = cpu(), time.monotonic()
        result = a.download("Y")
        wall, used = time.monotonic() - t0, cpu() - c0
        if not result.ok:
            raise RuntimeError(f"library: {result.outcome} {result.reason}")
        # Ended here, not by close(), to read its CPU (and before close's own wait).
        a._proc.stdin.close()
        agent_cpu = ended_agent_cpu(a._proc.pid)
        a._proc.returncode = -signal.SIGTERM
        a._released.set()
    return wall, used, agent_cpu


def through_raw_reader(agent: str, port: str, cwd: str) -> tuple[float, float, float]:
    """The least a host can do: one request, and reads of the output until END."""
    env = dict(os.environ, ZOVEVERU_COM1=port)
    proc = subprocess.Popen([agent, "COM1", "19200", "-tandem"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=cwd, env=env,
                            bufsize=0)
    out = proc.stdout.fileno()
    seen = b""
    while b"READY\n\n" not in seen:
        seen += os.read(out, 65536)
    c0, t0 = cpu(), time.monotonic()
    proc.stdin.write(b"DY\x04")
    tail = b""
    while True:
        chunk = os.read(out, 65536)
        if not chunk:
            raise RuntimeError("raw reader: the agent ended")
        tail = (tail + chunk)[-len(END):]
        if tail == END:
            break
    wall, used = time.monotonic() - t0, cpu() - c0
    proc.stdin.close()
    agent_cpu = ended_agent_cpu(proc.pid)
    proc.returncode = -signal.SIGTERM
    proc.stdout.close()
    return wall, used, agent_cpu


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--agent", required=True)
    parser.add_argument("--nullmodem", required=True)
    parser.add_argument("--size", type=int, default=16 * MiB)
    # The unthrottled line's pace swings by a third from run to run here: enough runs, in
    # turns, that the medians compare.
    parser.add_argument("--runs", type=int, default=9)
    args = parser.parse_args()
    if shutil.which("sb") is None:
        print("library.py: lrzsz's sb is not installed", file=sys.stderr)
        return 2
    agent = os.path.abspath(args.agent)
    nullmodem = os.path.abspath(args.nullmodem)
    figures: dict[str, list[tuple[float, float, float]]] = {"library": [], "raw": []}
    with tempfile.TemporaryDirectory(prefix="zv-library-bench-") as work:
        far, host = os.path.join(work, "far"), os.path.join(work, "host")
        os.mkdir(far)
        os.mkdir(host)
        with open(os.path.join(far, "big.bin"), "wb") as f:
            f.write(os.urandom(args.size))
        for run in range(args.runs):
            for way, take in (("raw", through_raw_reader), ("library", through_library)):
                line = Far(nullmodem, far, "big.bin")
                try:
                    figures[way].append(take(agent, line.port, host))
                finally:
                    line.close()
                os.remove(os.path.join(host, "big.bin"))
                w, c, a = figures[way][-1]
                print(f"library.py: run {run + 1} {way}: {w:.2f} s, our CPU {c:.3f} s, "
                      f"agent CPU {a:.3f} s", file=sys.stderr)

    mib = args.size / MiB

    def med(way: str, i: int) -> float:
        return statistics.median(f[i] for f in figures[way])

    rate = {way: mib / med(way, 0) for way in figures}
    ours = {way: 1000 * med(way, 1) / mib for way in figures}
    agents = {way: 1000 * med(way, 2) / mib for way in figures}
    of_raw = rate["library"] / rate["raw"]
    print(f"## The host library: a {mib:g} MiB YMODEM download from sb -k, unthrottled, "
          f"median of {args.runs}\n")
    print("| host | MiB/s | slowest and fastest run | host CPU ms per MiB | agent CPU ms per MiB |")
    print("| --- | ---: | ---: | ---: | ---: |")
    for way, label in (("raw", "a raw reader of the agent's output"),
                       ("library", "zoveveru.Agent.download")):
        walls = [f[0] for f in figures[way]]
        spread = f"{mib / max(walls):.2f} to {mib / min(walls):.2f}"
        print(f"| {label} | {rate[way]:.2f} | {spread} | {ours[way]:.2f} | {agents[way]:.2f} |")
    print()
    fast = "pass" if of_raw >= 0.98 else "FAIL"
    cheap = "pass" if ours["library"] <= agents["library"] else "FAIL"
    print(f"Throughput through the library: {100 * of_raw:.1f} % of the raw reader's "
          f"(target: at least 98 %): {fast}. The library's CPU per MiB: "
          f"{ours['library']:.2f} ms against the agent's own {agents['library']:.2f} ms "
          f"(target: no more): {cheap}. Throughput runs from the request written to the END "
          "line; CPU is user + system of every thread of this process, and the agent's from "
          "wait4 over its whole life.\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
