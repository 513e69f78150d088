#!/usr/bin/env python3
"""The console's latency: a keystroke to the far end and the far end's byte to the screen,
through zoveveru-term and through the agent alone, in one run, rounds of the two interleaved.

    bench/console.py --agent build/bench/zoveveru [--rounds N] [--out FILE]

Standard library only. The far end is a pseudo-terminal whose controller this program holds;
the console's terminal is another, and the agent alone is driven through its pipes as a host
would. Prints (or appends to FILE) a Markdown section; progress goes to standard error.
scripts/bench.sh runs it after zv-bench (on a whole run and on --quick, with --rounds 50) and
appends its section to the results file.
"""
import argparse
import os
import pty
import random
import select
import subprocess
import sys
import time
import tty

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TARGET_MS = 1.0  # what the console may add to the agent alone, each way
PAUSE = (0.02, 0.04)  # seconds between rounds, at random: each round meets an idle loop, asleep
PATIENCE = 30.0


def wait_for(fd, wanted, deadline=PATIENCE):
    """Reads `fd` until `wanted` has come; the time it came (time.perf_counter)."""
    got = b""
    end = time.monotonic() + deadline
    while wanted not in got:
        left = end - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise RuntimeError(f"no {wanted!r} within {deadline} s (got {got[-200:]!r})")
        got += os.read(fd, 65536)
    return time.perf_counter()


def far_end():
    controller, device = pty.openpty()
    return controller, device, os.ttyname(device)


class Through:
    """One way to the far end: `keyboard` takes a keystroke as `keystroke`, `screen` shows
    what the far end sends."""

    keystroke = b"k"

    def __init__(self):
        self.far, self._device, self.device = far_end()

    def key(self):
        start = time.perf_counter()
        os.write(self.keyboard, self.keystroke)
        return wait_for(self.far, b"k") - start

    def echo(self):
        start = time.perf_counter()
        os.write(self.far, b"e")
        return wait_for(self.screen, b"e") - start

    def close(self):
        os.close(self.far)
        os.close(self._device)


class AgentAlone(Through):
    """zoveveru on its own, its requests written and its output read as a host does."""

    keystroke = b"T k\x04"

    def __init__(self, agent):
        super().__init__()
        self.proc = subprocess.Popen([agent, "COM1", "19200", "-tandem"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, bufsize=0,
                                     env=dict(os.environ, ZOVEVERU_COM1=self.device))
        self.keyboard, self.screen = self.proc.stdin.fileno(), self.proc.stdout.fileno()
        wait_for(self.screen, b"READY\n\n")

    def close(self):
        self.proc.terminate()
        self.proc.wait()
        super().close()


class Console(Through):
    """zoveveru-term on a terminal of its own: keys in at the terminal, the screen read back."""

    def __init__(self, agent):
        super().__init__()
        self.screen, terminal = pty.openpty()
        self.keyboard = self.screen
        env = dict(os.environ, ZOVEVERU_COM1=self.device,
                   PYTHONPATH=os.pathsep.join(filter(None, [os.path.join(ROOT, "python"),
                                                            os.environ.get("PYTHONPATH")])))
        self.proc = subprocess.Popen([sys.executable, "-m", "zoveveru.term", "--agent", agent,
                                      "COM1", "19200", "-tandem"], stdin=terminal,
                                     stdout=terminal, stderr=terminal, env=env,
                                     start_new_session=True)
        os.close(terminal)
        wait_for(self.screen, b"Ctrl-A x quit\r\n")  # the terminal is raw from here

    def close(self):
        os.write(self.keyboard, b"\x01x")
        self.proc.wait(PATIENCE)
        os.close(self.screen)
        super().close()


class PtyAlone(Through):
    """A pseudo-terminal and nothing else, raw: the hop the console's terminal adds each way, for
    reading the figures (a person's terminal is one too)."""

    def __init__(self):
        super().__init__()
        tty.setraw(self._device)
        self.keyboard = self.screen = self.far
        self.far, self._device = self._device, self.far


def quantile(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, int(q * len(v)))]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--agent", required=True)
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--out", help="append the section to this file")
    args = parser.parse_args()
    agent = os.path.abspath(args.agent)

    print(f"console latency: {args.rounds} rounds each way, the console and the agent alone",
          file=sys.stderr)
    alone, console, bare = AgentAlone(agent), Console(agent), PtyAlone()
    times = {(way, who): [] for way in ("key", "echo") for who in ("alone", "console", "pty")}
    try:
        for _ in range(args.rounds):
            # Interleaved, so that all meet the same machine.
            for who, target in (("alone", alone), ("console", console), ("pty", bare)):
                for way in ("key", "echo"):
                    time.sleep(random.uniform(*PAUSE))
                    times[way, who].append(getattr(target, way)())
    finally:
        alone.close()
        console.close()
        bare.close()

    ms = {k: (1e3 * quantile(v, 0.5), 1e3 * quantile(v, 0.95)) for k, v in times.items()}
    rows = []
    for way, what in (("key", "a keystroke to the far end"), ("echo", "the far end to the screen")):
        a, c = ms[way, "alone"], ms[way, "console"]
        added = (c[0] - a[0], c[1] - a[1])
        ok = max(added) <= TARGET_MS
        rows.append(f"| {what} | {a[0]:.2f} | {a[1]:.2f} | {c[0]:.2f} | {c[1]:.2f} | "
                    f"{added[0]:.2f} / {added[1]:.2f} | ≤ {TARGET_MS:.2f} | "
                    f"{'pass' if ok else 'FAIL'} |")
        print(f"  {what}: alone {a[0]:.2f}/{a[1]:.2f} ms, console {c[0]:.2f}/{c[1]:.2f} ms",
              file=sys.stderr)
    section = "\n".join([
        f"## The console: a keystroke to the far end and the far end to the screen, "
        f"{args.rounds} rounds each",
        "",
        "| way | agent alone ms (median) | p95 | through zoveveru-term ms (median) | p95 | "
        "the console adds ms (median / p95) | target | verdict |",
        "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |",
        *rows,
        "",
        "The far end is a pseudo-terminal that this benchmark holds (no line rate: what is "
        "measured is the programs, not the line). *A keystroke*: from a byte written to the "
        "console's terminal to its arrival at the far end; for the agent alone, from `T k` + 0x04 "
        "written to its standard input. *The far end to the screen*: from a byte written at the "
        "far end to its arrival on the console's terminal, or on the agent's standard output. "
        "The two run in the same run, their rounds interleaved, each round after a pause of "
        f"{PAUSE[0] * 1e3:.0f} to {PAUSE[1] * 1e3:.0f} ms. Target: the console adds at most "
        f"{TARGET_MS:.0f} ms each way, at the median and at the 95th percentile.",
        "",
        "Of what the console adds, its terminal's own hop: a raw pseudo-terminal alone, in the "
        f"same rounds, takes {ms['key', 'pty'][0]:.2f} / {ms['key', 'pty'][1]:.2f} ms (median / "
        f"p95) from its controller to its device and {ms['echo', 'pty'][0]:.2f} / "
        f"{ms['echo', 'pty'][1]:.2f} ms back.",
        "",
    ]) + "\n"
    if args.out:
        with open(args.out, "a") as f:
            f.write(section)
    else:
        sys.stdout.write(section)
    return 0


if __name__ == "__main__":
    sys.exit(main())
