"""The Python host library against lrzsz and small scripted peers over the null modem.

    PYTHONPATH=python ZV_AGENT=build/zoveveru ZV_NULLMODEM=build/testkit/zv-nullmodem \
        python3 -m unittest ...

ZV_TEST_HOOKS=1 says the agent scales its waits by ZOVEVERU_TIME_SCALE.
"""
import os
import pty
import re
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import zoveveru as zh
import zoveveru.ports

AGENT = os.environ.get("ZV_AGENT", "")
NULLMODEM = os.environ.get("ZV_NULLMODEM", "")
HOOKS = os.environ.get("ZV_TEST_HOOKS") == "1"
PATIENCE = 60  # seconds; generous for a loaded machine


class Line:
    """zv-nullmodem with `peer` on its far end, run in `far`; `port` is the agent's end."""

    def __init__(self, far, *peer, rate=None):
        paced = [] if rate is None else ["--rate", str(rate)]
        self.proc = subprocess.Popen([NULLMODEM, *paced, "--", *peer], cwd=far,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        first = self.proc.stdout.readline().decode()
        if not first.startswith("A "):
            raise RuntimeError("zv-nullmodem did not start: " + self.proc.stderr.read().decode())
        self.port = first[2:].strip()

    def wait(self, seconds):
        try:
            return self.proc.wait(seconds)
        except subprocess.TimeoutExpired:
            return None

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.communicate()
        self.proc.stdout.close()
        self.proc.stderr.close()


@unittest.skipUnless(AGENT and NULLMODEM, "ZV_AGENT and ZV_NULLMODEM name the binaries")
class HostLibraryTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.host = os.path.join(self.dir.name, "host")
        self.far = os.path.join(self.dir.name, "far")
        os.mkdir(self.host)
        os.mkdir(self.far)
        self.events = []

    def tearDown(self):
        self.dir.cleanup()

    def line(self, *peer, rate=None):
        line = Line(self.far, *peer, rate=rate)
        self.addCleanup(line.close)
        return line

    def receiver_on_cue(self, then):
        """A far end that runs the shell text `then` once the agent waits for its receiver, and
        the on_event that gives it the cue."""
        fifo = os.path.join(self.dir.name, "go")
        os.mkfifo(fifo)
        line = self.line("sh", "-c", f"head -c 1 {fifo} >/dev/null; {then}")

        def go(event):
            if event.kind == "status" and event.text == "XY send: Waiting for remote":
                with open(fifo, "wb") as f:
                    f.write(b"!")

        return line, go

    def agent(self, line, scale=None, **kw):
        env = dict(os.environ, ZOVEVERU_COM1=line.port)
        if scale:
            env["ZOVEVERU_TIME_SCALE"] = scale
        agent = zh.Agent("COM1", "19200", "-tandem", agent=AGENT, cwd=self.host, env=env,
                         timeout=PATIENCE, **kw)
        self.addCleanup(agent.close)
        return agent

    def far_file(self, name, size):
        # The bytes careless links trip over first: NUL, XON, XOFF, CAN, SUB, CR, LF.
        data = (b"\0\x11\x13\x18\x1a\r\n" + os.urandom(size))[:size]
        with open(os.path.join(self.far, name), "wb") as f:
            f.write(data)
        return data

    def test_a_batch_of_three_from_sb(self):
        sent = {"a.bin": self.far_file("a.bin", 5000), "empty": self.far_file("empty", 0),
                "café.txt": self.far_file("café.txt", 1025)}
        line = self.line("sb", "-k", "a.bin", "empty", "café.txt")
        agent = self.agent(line, on_event=self.events.append)
        result = agent.download("Y")
        self.assertEqual(result.outcome, "complete", result.lines)
        self.assertIsNone(result.reason)
        self.assertEqual(result.files, [os.path.join(self.host, n) for n in sent])
        for name, data in sent.items():
            with open(os.path.join(self.host, name), "rb") as f:
                self.assertEqual(f.read(), data, name)
        self.assertEqual(result.lines.count("XY receive: END"), 4)  # one D per file, one more
        self.assertEqual(result.lines[-2:], ["XY receive: Batch transfer complete",
                                             "XY receive: END"])
        # sb was told the batch ended, so it ends at once instead of waiting for a next request.
        self.assertEqual(line.wait(10), 0)
        progress = [e.progress for e in self.events if e.kind == "status"]
        self.assertTrue(all(p is not None for p in progress))

    def test_one_file_from_sb_then_silence(self):
        data = self.far_file("one.bin", 3000)
        line = self.line("sb", "-k", "one.bin")
        agent = self.agent(line)
        result = agent.download("Y")
        self.assertEqual((result.outcome, result.files),
                         ("complete", [os.path.join(self.host, "one.bin")]))
        with open(result.files[0], "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertEqual(line.wait(10), 0)
        # Nothing of sb's comes after: no retries, no "Timeout on pathname" bytes.
        self.assertEqual(agent.read_echo(timeout=2.0), b"")

    def test_upload_to_rb_with_echo_before_and_after(self):
        with open(os.path.join(self.host, "up.bin"), "wb") as f:
            f.write(os.urandom(4000))
        line = self.line("sh", "-c", "read x; printf 'hello\\n'; rb; printf 'bye\\n'")
        agent = self.agent(line, on_event=self.events.append)
        agent.send_text("go\n")
        self.wait_echo(agent, b"hello\n")
        result = agent.upload("up.bin", "Y")
        self.assertEqual((result.outcome, result.files), ("complete", ["up.bin"]))
        self.assertEqual(line.wait(PATIENCE), 0)
        with open(os.path.join(self.host, "up.bin"), "rb") as a, \
                open(os.path.join(self.far, "up.bin"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        self.wait_echo(agent, b"hello\nbye\n")
        last = [e.progress for e in self.events if e.kind == "status"][-1]
        self.assertEqual((last.bytes_done, last.total_bytes, last.fraction), (4000, 4000, 1.0))

    def wait_echo(self, agent, expected):
        deadline = time.monotonic() + PATIENCE
        while len(self.echo()) < len(expected) and time.monotonic() < deadline:
            agent.read_echo(timeout=0.2)
        self.assertEqual(self.echo(), expected)

    def echo(self):
        return b"".join(e.data for e in self.events if e.kind == "echo")

    def test_failed_transfers_say_why(self):
        # A sender that answers the download's C with a byte that starts no block.
        line = self.line("sh", "-c", "head -c 1 >/dev/null; printf Z; exec sleep 60")
        agent = self.agent(line)
        cases = [
            (lambda: agent.upload("missing.bin", "X"), "XYERROR: Unable to open missing.bin"),
            (lambda: agent.download("X", "got.bin"), "XYERROR: Unexpected character"),
        ]
        for run, reason in cases:
            with self.subTest(reason=reason):
                result = run()
                self.assertEqual((result.outcome, result.reason, result.files),
                                 ("failed", reason, []))

    @unittest.skipUnless(HOOKS, "needs ZOVEVERU_TIME_SCALE (a test-hooks build)")
    def test_download_with_nobody_sending_times_out(self):
        line = self.line("sleep", "60")
        agent = self.agent(line, scale="0.05")
        result = agent.download("Y")
        self.assertEqual((result.outcome, result.reason, result.files),
                         ("failed", "XYERROR: Timeout waiting for remote", []))
        self.assertEqual(result.lines[-1], "XY receive: END")

    @unittest.skipUnless(HOOKS, "needs ZOVEVERU_TIME_SCALE (a test-hooks build)")
    def test_a_port_write_that_fails_mid_transfer_raises_and_ends_the_agent(self):
        with open(os.path.join(self.host, "up.bin"), "wb") as f:
            f.write(b"x" * 300)
        # A receiver that holds the line with XOFF and then asks for the data: the block cannot
        # go out, the write gives up (30 s, scaled to 1.5 s) and the agent holds.
        line, go = self.receiver_on_cue("printf '\\023C'; exec sleep 60")
        agent = zh.Agent("COM1", agent=AGENT, cwd=self.host, on_event=go, timeout=PATIENCE,
                         env=dict(os.environ, ZOVEVERU_COM1=line.port, ZOVEVERU_TIME_SCALE="0.05"))
        self.addCleanup(agent.close)
        with self.assertRaises(zh.AgentError) as caught:
            agent.upload("up.bin", "X")
        self.assertEqual(str(caught.exception), "COM1: failed to write characters to serial port")
        self.assertIsNotNone(agent._proc.poll())  # ended, not left holding

    def test_canceled_by_the_receiver(self):
        with open(os.path.join(self.host, "up.bin"), "wb") as f:
            f.write(b"x" * 300)
        # A receiver that asks for the data once the agent waits for it, then cancels.
        line, go = self.receiver_on_cue(
            "printf C; head -c 1 >/dev/null; printf '\\030\\030'; exec sleep 60")
        result = self.agent(line, on_event=go).upload("up.bin", "X")
        self.assertEqual((result.outcome, result.reason),
                         ("canceled", "XY send: Transfer canceled by remote"))


HOST = [sys.executable, "-m", "zoveveru.host"]


@unittest.skipUnless(AGENT and NULLMODEM, "ZV_AGENT and ZV_NULLMODEM name the binaries")
class CommandLineTest(unittest.TestCase):
    """zoveveru-host: its progress display, exit status and one-line failures."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.far = os.path.join(self.dir.name, "far")
        self.host = os.path.join(self.dir.name, "host")
        os.mkdir(self.far)
        os.mkdir(self.host)

    def run_host(self, *args, env=None, stderr=subprocess.PIPE):
        return subprocess.run([*HOST, *args], cwd=self.host, env=env,
                              stdout=subprocess.PIPE, stderr=stderr, timeout=PATIENCE * 2)

    def test_progress_off_a_terminal_and_on_one(self):
        for name, size in (("big.bin", 300_000), ("small.bin", 20_000), ("tty.bin", 50_000)):
            with open(os.path.join(self.far, name), "wb") as f:
                f.write(os.urandom(size))
        line = Line(self.far, "sh", "-c", "sb -k big.bin && exec sx small.bin")
        self.addCleanup(line.close)
        env = dict(os.environ, ZOVEVERU_COM1=line.port)
        started = time.monotonic()
        done = self.run_host("--agent", AGENT, "--download", "Y", "--download", "X:small.bin",
                             "COM1", "19200", env=env)
        took = time.monotonic() - started
        err = done.stderr.decode()
        self.assertEqual(done.returncode, 0, err)
        y, x = err.split("> DX small.bin")
        # YMODEM: a percentage, at most a line a tenth (and one at the end, and one for every 5 s).
        figures = [t for t in y.splitlines() if "% [" in t]
        self.assertTrue(3 <= len(figures) <= 12 + took / 5, y)
        self.assertIn("100% [", figures[-1])
        self.assertIn("big.bin: 300000 bytes", y)
        self.assertNotIn("XY receive: Packet", err)
        # XMODEM knows no total: bytes and rate, no percentage.
        self.assertNotIn("%", x)
        self.assertRegex(x, r"\n  [0-9.]+ KiB, [0-9.]+ [KM]?i?B/s\n")
        self.assertIn("small.bin: 20096 bytes", x)  # padded to a multiple of 128

        line = Line(self.far, "sb", "-k", "tty.bin")
        self.addCleanup(line.close)
        master, slave = pty.openpty()
        with os.fdopen(master, "rb", buffering=0) as m:
            done = self.run_host("--agent", AGENT, "--download", "Y", "COM1", "19200",
                                 env=dict(os.environ, ZOVEVERU_COM1=line.port), stderr=slave)
            os.close(slave)
            shown = b""
            while True:
                try:
                    chunk = m.read(65536)
                except OSError:  # the slave closed
                    break
                if not chunk:
                    break
                shown += chunk
        self.assertEqual(done.returncode, 0, shown)
        # Redrawn in place, with the time left, and the last figures left standing.
        self.assertIn(b"\r  ", shown)
        self.assertRegex(shown, rb"% \[[#.]{24}\] block \d+ of \d+, ~[0-9.]+ KiB, .*, \d+:\d\d left")
        self.assertRegex(shown, rb"100% \[#{24}\][^\r]*\r?\n")

    def test_ctrl_c_is_one_line_and_the_interrupt_s_status(self):
        controller, device = pty.openpty()
        self.addCleanup(os.close, controller)
        self.addCleanup(os.close, device)
        host = subprocess.Popen([*HOST, "--agent", AGENT, "--download", "Y",
                                 "COM1"], cwd=self.host, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, start_new_session=True,
                                env=dict(os.environ, ZOVEVERU_COM1=os.ttyname(device)))
        os.read(controller, 1)  # the agent's first C: the download is under way
        os.killpg(host.pid, signal.SIGINT)  # as a terminal sends it, to the whole group
        err = host.communicate(timeout=PATIENCE)[1].decode()
        self.assertEqual(host.returncode, -signal.SIGINT, err)
        self.assertTrue(err.endswith("\nzoveveru-host: interrupted\n"), err)
        self.assertNotIn("Traceback", err)

    def test_failures_are_one_line(self):
        cases = [
            (["--agent", "/nonexistent/zoveveru", "COM1"], {}, 2,
             "zoveveru-host: /nonexistent/zoveveru is no executable file"),
            (["COM1"], {"PATH": "/nonexistent"}, 2,
             "zoveveru-host: zoveveru is not on PATH (give --agent PATH)"),
            (["--agent", AGENT, "COM1"], {"ZOVEVERU_COM1": "/nonexistent/tty"}, 1,
             "zoveveru-host: COM1: failed to open serial port: /nonexistent/tty does not exist"),
            (["--agent", AGENT, "COM1 19200"], {}, 2,
             "zoveveru-host: port 'COM1 19200': give the name alone and settings as options"),
        ]
        for args, env, status, message in cases:
            with self.subTest(message=message):
                done = self.run_host(*args, env=dict(os.environ, **env))
                self.assertEqual((done.returncode, done.stderr.decode()),
                                 (status, message + "\n"))


# A boot loader's console in miniature: it answers "loady" + CR at once with its ready line and
# one C, then waits as long as the test allows for the first block without asking again. Its
# exit status says what came: 0 a block after that one C (it then cancels), 1 nothing.
LOADY = r"""
import os, sys, select
got = b""
while not got.endswith(b"loady\r"):
    got += os.read(0, 1)
os.write(1, b"loady\r\n## Ready for binary (ymodem) download to 0x40200000 at 19200 bps...\r\nC")
while select.select([0], [], [], 30)[0]:
    if os.read(0, 1) == b"\x01":
        os.write(1, b"\x18\x18")
        sys.exit(0)
sys.exit(1)
"""


@unittest.skipUnless(AGENT and NULLMODEM, "ZV_AGENT and ZV_NULLMODEM name the binaries")
class BoardFlowTest(unittest.TestCase):
    """What a script at a boot loader leans on: expect() over the echo, and first=."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def agent_on_pty(self, **kw):
        controller, device = pty.openpty()
        self.addCleanup(os.close, controller)
        self.addCleanup(os.close, device)
        agent = zh.Agent("COM1", "19200", agent=AGENT, cwd=self.dir.name, timeout=PATIENCE,
                         env=dict(os.environ, ZOVEVERU_COM1=os.ttyname(device)), **kw)
        self.addCleanup(agent.close)
        return agent, controller

    def test_expect_takes_what_it_matched_and_keeps_the_rest(self):
        for with_events in (False, True):
            with self.subTest(on_event=with_events):
                events = []
                agent, far = self.agent_on_pty(on_event=events.append if with_events else None)
                os.write(far, b"U-Boot 2023.01\r\nHit any key to stop autoboot:  3 ")
                match = agent.expect(b"autoboot:", timeout=PATIENCE)
                self.assertEqual(match.group(0), b"autoboot:")
                self.assertEqual(agent.before, b"U-Boot 2023.01\r\nHit any key to stop ")
                match = agent.expect(re.compile(rb"(\d) "), timeout=PATIENCE)
                self.assertEqual(match.group(1), b"3")
                os.write(far, b"\r\n=> ")
                agent.expect(b"=> ", timeout=PATIENCE)
                self.assertEqual(agent.read_echo(), b"")
                if with_events:
                    self.assertEqual(b"".join(e.data for e in events if e.kind == "echo"),
                                     b"U-Boot 2023.01\r\nHit any key to stop autoboot:  3 \r\n=> ")

    def test_expect_that_times_out_names_the_pattern_and_keeps_the_echo(self):
        agent, far = self.agent_on_pty()
        os.write(far, b"Starting kernel ...\r\n")
        agent.expect(b"kernel", timeout=PATIENCE)
        with self.assertRaises(zh.ExpectTimeout) as caught:
            agent.expect(re.compile(rb"=> $"), timeout=0.5)
        self.assertEqual(str(caught.exception),
                         "COM1: no b'=> $' within 0.5 s; the last echo: b' ...\\r\\n'")
        self.assertEqual(agent.read_echo(), b" ...\r\n")
        with self.assertRaises(zh.ExpectTimeout) as caught:
            agent.expect(b"=> ", timeout=0.1)
        self.assertIn("no b'=> ' within 0.1 s; no echo at all", str(caught.exception))

    def test_first_text_and_the_transfer_go_out_together(self):
        # A long name: its request takes long enough that an agent pausing between its bytes
        # would still be taking it when the far end's C came.
        name = "images/" + "board-firmware-" * 4 + "1.bin"
        os.mkdir(os.path.join(self.dir.name, "images"))
        with open(os.path.join(self.dir.name, name), "wb") as f:
            f.write(b"x" * 2000)
        far = os.path.join(self.dir.name, "far")
        os.mkdir(far)
        line = Line(far, sys.executable, "-c", LOADY, rate=19200)
        self.addCleanup(line.close)
        agent = zh.Agent("COM1", "19200", agent=AGENT, cwd=self.dir.name, timeout=PATIENCE,
                         env=dict(os.environ, ZOVEVERU_COM1=line.port))
        self.addCleanup(agent.close)
        result = agent.upload(name, "Y", first="loady\r")
        # Block 0 answered that first C: the far end saw it and canceled.
        self.assertEqual(line.wait(PATIENCE), 0, result.lines)
        self.assertEqual((result.outcome, result.reason),
                         ("canceled", "XY send: Transfer canceled by remote"))
        for bad in ("", "a\0b", "a\x04b"):
            with self.subTest(first=bad), self.assertRaises(ValueError):
                agent.upload(name, "Y", first=bad)


# An agent that replays canned output: what a real line gives only by chance, every time.
FAKE_AGENT = r"""
import os, sys
out = sys.stdout.buffer
out.write(b"READY\n\n"); out.flush()
request = b""
while not request.endswith(b"\x04"):
    request += os.read(0, 1)
out.write(b"noise XY send: Waiting for remote\nXY send: " + b"XY send: Waiting for remote\n\r\0"
          b"XY send: Attempt 2\n\n\r\0XY send: Transfer complete\n\r\0"
          b"XY send: Empty File\n\r\0XY send: Batch transfer complete\n\r\0"
          b"XY send: END\n\r\0after")
out.flush()
os.read(0, 1)
"""


@unittest.skipUnless(AGENT, "ZV_AGENT names the binary")
class StreamTest(unittest.TestCase):
    def test_echo_that_runs_into_the_first_status_line(self):
        with tempfile.TemporaryDirectory() as d:
            fake = os.path.join(d, "fake-agent")
            with open(fake, "w") as f:
                f.write(f"#!{sys.executable}\n{FAKE_AGENT}")
            os.chmod(fake, 0o755)
            with open(os.path.join(d, "f"), "wb") as f:
                f.write(b"x")
            events = []
            with zh.Agent("COM1", agent=fake, cwd=d, on_event=events.append) as agent:
                result = agent.upload("f", "Y")
                agent.read_echo(timeout=PATIENCE)
            self.assertEqual(result.outcome, "complete")
            self.assertEqual([(e.kind, e.data) for e in events], [
                ("echo", b"noise XY send: Waiting for remote\nXY send: "),
                ("status", b"XY send: Waiting for remote"),
                ("status", b"XY send: Attempt 2\n"),
                ("status", b"XY send: Transfer complete"),
                ("status", b"XY send: Empty File"),
                ("status", b"XY send: Batch transfer complete"),
                ("status", b"XY send: END"),
                ("echo", b"after"),
            ])


@unittest.skipUnless(AGENT, "ZV_AGENT names the binary")
class AgentStartTest(unittest.TestCase):
    def test_a_port_that_cannot_be_opened_raises_and_ends_the_agent(self):
        with tempfile.TemporaryDirectory() as d:
            open(os.path.join(d, "plain"), "w").close()
            cases = [
                ("COM9", f"{d}/none", "COM9: illegal serial port name"),
                ("COM1", f"{d}/none",
                 f"COM1: failed to open serial port: {d}/none does not exist"),
                # A relative device is the agent's, in its working directory.
                ("COM1", "plain",
                 "COM1: failed to open serial port: plain is not a terminal device"),
            ]
            for port, device, message in cases:
                with self.subTest(port=port, device=device):
                    env = dict(os.environ, ZOVEVERU_COM1=device)
                    started = time.monotonic()
                    with self.assertRaises(zh.AgentError) as caught:
                        zh.Agent(port, agent=AGENT, env=env, cwd=d)
                    self.assertEqual(str(caught.exception), message)
                    self.assertLess(time.monotonic() - started, PATIENCE)

    def test_an_agent_that_is_not_there(self):
        with self.assertRaises(zh.AgentError) as caught:
            zh.Agent("COM1", agent="/nonexistent/zoveveru")
        self.assertIn("COM1: cannot start /nonexistent/zoveveru", str(caught.exception))
        env_path = os.environ.get("PATH")
        os.environ["PATH"] = "/nonexistent"
        try:
            with self.assertRaises(zh.AgentError) as caught:
                zh.Agent("COM1")
            self.assertIn("zoveveru not found on PATH", str(caught.exception))
        finally:
            os.environ["PATH"] = env_path or ""

    def test_no_permission_names_the_group_to_join_only_where_that_helps(self):
        from unittest import mock
        dialout = 20
        cases = [  # mode, group id, what the reason says
            (0o660, dialout, "it belongs to group "),
            (0o600, dialout, "(mode 0600, group "),
            (0o660, 0, "(mode 0660, group "),
        ]
        for mode, gid, says in cases:
            with self.subTest(mode=oct(mode), gid=gid):
                st = os.stat_result((stat.S_IFCHR | mode, 0, 0, 1, 0, gid, 0, 0, 0, 0))
                env = {"ZOVEVERU_COM1": "/dev/ttyUSB0"}
                with mock.patch.object(zoveveru.ports.os, "stat", return_value=st), \
                        mock.patch.object(zoveveru.ports.os, "access", return_value=False):
                    reason = zh.diagnose_open("COM1", env)
                self.assertIn(says, reason)
                self.assertEqual("usermod" in reason, says == "it belongs to group ")

    def test_an_agent_started_in_a_thread_that_ends_lives_on(self):
        # The kernel ends the agent with the thread that started it, not with the process.
        controller, device = pty.openpty()
        self.addCleanup(os.close, controller)
        self.addCleanup(os.close, device)
        env = dict(os.environ, ZOVEVERU_COM1=os.ttyname(device))
        made = []
        worker = threading.Thread(target=lambda: made.append(zh.Agent("COM1", agent=AGENT,
                                                                      env=env)))
        worker.start()
        worker.join()
        agent = made[0]
        self.addCleanup(agent.close)
        time.sleep(0.5)
        agent.send_text("still here")
        got = b""
        deadline = time.monotonic() + PATIENCE
        while got != b"still here" and time.monotonic() < deadline:
            got += os.read(controller, 64)
        self.assertEqual(got, b"still here")
        agent.close()
        self.assertEqual(agent._proc.returncode, -15)

    def test_an_upload_without_a_name_is_refused_before_the_agent_sees_it(self):
        controller, device = pty.openpty()
        self.addCleanup(os.close, controller)
        self.addCleanup(os.close, device)
        with zh.Agent("COM1", agent=AGENT, env=dict(os.environ, ZOVEVERU_COM1=os.ttyname(device)),
                      timeout=PATIENCE) as agent:
            for protocol in zh.PROTOCOLS_UP:
                with self.subTest(protocol=protocol), self.assertRaises(ValueError):
                    agent.upload("", protocol)
            agent.send_text("next")  # the first bytes on the line: nothing went before
            got = b""
            while len(got) < 4:
                got += os.read(controller, 64)
            self.assertEqual(got, b"next")

    def test_settings_in_the_port_argument_are_refused(self):
        with self.assertRaises(ValueError):
            zh.Agent("COM1 19200", agent=AGENT)


if __name__ == "__main__":
    unittest.main()
