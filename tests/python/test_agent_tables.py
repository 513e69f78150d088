"""The Python side's copies of the agent's tables, held to the agent itself by running it: every
option word, default and bit rate the library knows starts the agent with the line the library
says (read back from the pseudo-terminal, as far as one keeps it), every rate it refuses the agent refuses too, and each
protocol letter goes the ways the library's table says, and no other.

    PYTHONPATH=python ZV_AGENT=build/zoveveru python3 -m unittest test_agent_tables
"""
import os
import pty
import select
import subprocess
import termios
import time
import unittest

import zoveveru as zh
from zoveveru import ports, wire

AGENT = os.environ.get("ZV_AGENT", "")
PATIENCE = 60  # seconds; generous for a loaded machine
CMSPAR = getattr(termios, "CMSPAR", 0o10000000000)  # Linux's; not every Python names it
# What a pseudo-terminal keeps of the parity: Linux clears PARENB (and sets CS8) on every change,
# so even parity reads back as none, and the data bits not at all.
KEPT_PARITY = {"N": 0, "E": 0, "O": termios.PARODD, "M": termios.PARODD | CMSPAR, "S": CMSPAR}


def kept(settings):
    """The part of `settings` that a pseudo-terminal keeps, as `tcgetattr` reads it back."""
    return (settings.rate, settings.flow, KEPT_PARITY[settings.parity], settings.stop_bits,
            settings.xon, settings.xoff)

class Raw:
    """The agent run as it is, on `device`, without the library's checks in front of it."""

    def __init__(self, device, *options):
        self.proc = subprocess.Popen([AGENT, "COM1", *options], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=dict(os.environ, ZOVEVERU_COM1=device))
        self.out = b""

    def started(self):
        """b"" once READY came, else the fatal line on standard error."""
        fds = [self.proc.stdout.fileno(), self.proc.stderr.fileno()]
        deadline = time.monotonic() + PATIENCE
        err = b""
        while time.monotonic() < deadline:
            for fd in select.select(fds, [], [], 1)[0]:
                chunk = os.read(fd, 4096)
                if fd == fds[1]:
                    err += chunk
                    if b"\n" in err:
                        return err.split(b"\r\n")[0]
                else:
                    self.out += chunk
                    if wire.BANNER in self.out:
                        self.out = self.out.split(wire.BANNER, 1)[1]
                        return b""
        raise AssertionError("neither READY nor a fatal line from the agent")

    def first_line(self, request, whole=True):
        """The first status line of `request`, once all of its lines came (`whole`)."""
        self.proc.stdin.write(request + b"\x04")
        self.proc.stdin.flush()
        lines = [self.line()]
        while whole and lines[-1] not in wire.END_LINES:
            lines.append(self.line())
        return lines[0]

    def line(self):
        fd = self.proc.stdout.fileno()
        deadline = time.monotonic() + PATIENCE
        while wire.TERMINATOR not in self.out and time.monotonic() < deadline:
            if select.select([fd], [], [], 1)[0]:
                self.out += os.read(fd, 4096)
        line, _, self.out = self.out.partition(wire.TERMINATOR)
        return line.decode()

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.communicate()


@unittest.skipUnless(AGENT, "ZV_AGENT names the binary")
class AgentTablesTest(unittest.TestCase):
    def setUp(self):
        controller, device = pty.openpty()
        self.addCleanup(os.close, controller)
        self.addCleanup(os.close, device)
        self.device = device
        self.env = dict(os.environ, ZOVEVERU_COM1=os.ttyname(device))

    def raw(self, *options):
        agent = Raw(os.ttyname(self.device), *options)
        self.addCleanup(agent.close)
        return agent

    def test_every_setting_the_library_knows_runs_the_line_as_it_says(self):
        cases = [[], *([alias] for alias in ports.ALIASES), ["baud9600", "evenparity"],
                 *([str(rate)] for rate in ports.RATES), ["markpar", "-tandem"], ["spacepar"],
                 ["xonchar", "a", "xoffchar", "b"], [ports.DEFAULTS]]
        for options in cases:
            with self.subTest(options=options):
                said = ports.line_settings(options)
                with zh.Agent("COM1", *options, agent=AGENT, env=self.env, timeout=PATIENCE):
                    iflag, _, cflag, _, _, speed, cc = termios.tcgetattr(self.device)
                run = (next(r for r in ports.RATES if getattr(termios, f"B{r}") == speed),
                       bool(iflag & termios.IXON) and bool(iflag & termios.IXOFF),
                       cflag & (termios.PARODD | CMSPAR), 2 if cflag & termios.CSTOPB else 1,
                       said.xon and chr(cc[termios.VSTART][0]),
                       said.xoff and chr(cc[termios.VSTOP][0]))
                self.assertEqual(run, kept(said))
                # No option at all is the defaults, as the library knows them.
                if not options:
                    self.assertEqual(said, ports.line_settings([ports.DEFAULTS]))

    def test_rates_the_library_refuses_the_agent_refuses(self):
        for word in ("0", "75", "134", "38400", "57600", "115200", "65536", "BAUD19200",
                     "baud110", "BAUD115200"):
            with self.subTest(word=word):
                with self.assertRaises(ValueError):
                    ports.check_rates([word])
                self.assertEqual(self.raw(word).started(), b"ZOVEVERU ERROR: illegal syntax in "
                                 b"port characteristics")

    def test_each_protocol_goes_the_ways_the_table_says(self):
        letters = [p.letter for p in wire.PROTOCOLS] + ["Z", "2", "G", "\0"]
        letters += [c.lower() for c in letters if c.isalpha()]

        def taken(line):
            return line != "XYERROR: Invalid command line"

        # An upload of a file that is not there ends at once, whether the letter was taken or not.
        uploads = self.raw()
        self.assertEqual(uploads.started(), b"")
        for letter in letters:
            with self.subTest(upload=letter):
                line = uploads.first_line(f"U{letter} missing.bin".encode())
                self.assertEqual(taken(line), _has(letter, upload=True), line)
        uploads.close()
        # A download that is taken waits for a sender: one agent for each, the refused ones
        # in the first, before the one it then waits in.
        downloads = [c for c in letters if _has(c, upload=False)]
        refused = [c for c in letters if not _has(c, upload=False)]
        for i, letter in enumerate(downloads):
            agent = self.raw()
            self.assertEqual(agent.started(), b"")
            for other in refused if i == 0 else ():
                with self.subTest(download=other):
                    self.assertEqual(agent.first_line(f"D{other} n".encode()),
                                     "XYERROR: Invalid command line")
            with self.subTest(download=letter):
                self.assertEqual(agent.first_line(f"D{letter} n".encode(), whole=False),
                                 "XY receive: Waiting for remote")
            agent.close()


def _has(letter, upload):
    try:
        wire.protocol_of(letter, upload)
    except ValueError:
        return False
    return True


if __name__ == "__main__":
    unittest.main()
