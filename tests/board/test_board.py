"""Uploads into U-Boot's loadx and loady on the qemu board, checked by U-Boot's own crc32.

    ZV_AGENT=build/zoveveru python3 tests/board/test_board.py [-v]

lrzsz's sb straight on the console, as under a terminal program, and the agent on the board's
port driven by raw requests. ZV_BOARD_LOGS names the folder for the board's logs. Exit status
77 when nothing ran because the board cannot run here.
"""
import os
import random
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

import uboot

AGENT = os.environ.get("ZV_AGENT", "")
LOGS = os.environ.get("ZV_BOARD_LOGS") or os.path.join(tempfile.gettempdir(), "zv-board")
PATIENCE = 120  # seconds for one transfer; a few on an idle machine
STATUS_END = b"\n\r\0"

# Random bytes, 40 whole KiB and a rest 2 bytes short of a whole 128-byte block, so that
# YMODEM sends both block sizes and XMODEM pads. U-Boot's loadx takes three or more 0x1A at the
# end of a block for padding and drops them (a file's own too); the two here it keeps, so that
# ${filesize} and the CRC over it show the padding the agent sent.
DATA = random.Random(21).randbytes(40 * 1024 + 1022)
PADDED = DATA + b"\x1a" * (-len(DATA) % 128)


class Agent:
    """The agent on `port`; `send` writes requests, `until` waits for its standard output."""

    def __init__(self, port, cwd):
        env = dict(os.environ, ZOVEVERU_COM1=port)
        env.pop("ZOVEVERU_TIME_SCALE", None)  # U-Boot's waits are real ones
        # U-Boot's console knows no XON/XOFF.
        self.proc = subprocess.Popen([AGENT, "COM1", "19200", "-tandem"], cwd=cwd, env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.out = b""
        self.seen = 0  # `until` looks from here on
        self.until(b"READY\n\n")

    def send(self, *requests):
        self.proc.stdin.write(b"".join(r.encode() + b"\x04" for r in requests))
        self.proc.stdin.flush()

    def until(self, pattern, timeout=PATIENCE):
        regex = pattern if isinstance(pattern, re.Pattern) else re.compile(re.escape(pattern))
        fd = self.proc.stdout.fileno()
        deadline = time.monotonic() + timeout
        while (m := regex.search(self.out, self.seen)) is None:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0] or \
                    not (chunk := os.read(fd, 65536)):
                raise AssertionError(f"no {regex.pattern!r} from the agent in {timeout} s; "
                                     f"it wrote last: {self.out[-400:]!r}")
            self.out += chunk
        self.seen = m.end()
        return m

    def close(self):
        self.proc.terminate()
        _, err = self.proc.communicate(timeout=30)
        return err


@unittest.skipUnless(AGENT, "ZV_AGENT names the agent binary")
class UBootUploads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.board = uboot.Board(LOGS)
        try:
            cls.board.__enter__()
        except uboot.BoardUnavailable as e:
            raise unittest.SkipTest(str(e))

    @classmethod
    def tearDownClass(cls):
        cls.board.__exit__(None, None, None)

    def run(self, result=None):
        # The board's logs are kept for a case that failed.
        failed = len(result.failures) + len(result.errors) if result else 0
        super().run(result)
        if result and len(result.failures) + len(result.errors) > failed:
            self.board.keep_logs()

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        with open(os.path.join(self.dir.name, "fw.bin"), "wb") as f:
            f.write(DATA)
        # At the prompt, with nothing left of an earlier case.
        with self.board.console() as con:
            con.command("")

    def crc32(self, con, length):
        out = con.command(f"crc32 ${{loadaddr}} {length:x}")
        return int(re.search(r"==> ([0-9a-f]{8})", out)[1], 16)

    @unittest.skipUnless(shutil.which("sb"), "lrzsz's sb is not installed")
    def test_lrzsz_sb_into_loady(self):
        with self.board.console() as con:
            con.send("loady\r")
            con.expect(b"## Ready for binary (ymodem) download")
            # sb on the console's own descriptor, as a terminal program runs it.
            sb = subprocess.run(["sb", "fw.bin"], cwd=self.dir.name, stdin=con.fd, stdout=con.fd,
                                stderr=subprocess.PIPE, timeout=PATIENCE)
            self.assertEqual(sb.returncode, 0, sb.stderr[-500:])
            size = con.expect(re.compile(rb"## Total Size += 0x[0-9a-f]+ = (\d+) Bytes"))
            self.assertEqual(int(size[1]), len(DATA))
            con.expect(uboot.PROMPT)
            self.assertEqual(self.crc32(con, len(DATA)), zlib.crc32(DATA))

    def test_agent_uploads(self):
        # (U-Boot's command, the protocol letter, what U-Boot stores)
        cases = [("loady", "Y", DATA), ("loadx", "X", PADDED), ("loadx", "1", PADDED)]
        for command, protocol, stored in cases:
            with self.subTest(f"{command} U{protocol}"):
                agent = Agent(self.board.port, self.dir.name)
                try:
                    self.upload(agent, command, protocol, stored)
                finally:
                    err = agent.close()
                    self.board.note(f"the agent's output, {command} U{protocol}", agent.out)
                self.assertEqual(err, b"")

    def upload(self, agent, command, protocol, stored):
        agent.send(f"T {command}\r")
        name = "ymodem" if command == "loady" else "xmodem"
        agent.until(f"## Ready for binary ({name}) download".encode())
        agent.send(f"U{protocol} fw.bin")
        outcome = agent.until(re.compile(rb"XY send: (.*)\n\r\0XY send: END" + STATUS_END))
        self.assertIn(outcome[1], (b"Transfer complete", b"Batch transfer complete"),
                      agent.out[-400:])
        self.assertNotIn(b"XYERROR", agent.out)
        size = agent.until(re.compile(rb"## Total Size += 0x[0-9a-f]+ = (\d+) Bytes"))
        self.assertEqual(int(size[1]), len(stored))
        agent.until(b"\n" + uboot.PROMPT)
        # What U-Boot stored, and the file's own length of it: the check a person makes.
        for length, data in {len(stored): stored, len(DATA): DATA}.items():
            agent.send(f"T crc32 ${{loadaddr}} {length:x}\r")
            crc = agent.until(re.compile(rb"==> ([0-9a-f]{8})\r\n" + re.escape(uboot.PROMPT)))
            self.assertEqual(int(crc[1], 16), zlib.crc32(data), f"crc32 of {length} bytes")


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    passed = result.testsRun - len(result.skipped)
    if result.wasSuccessful() and passed <= 0:
        sys.exit(77)
    sys.exit(0 if result.wasSuccessful() else 1)
