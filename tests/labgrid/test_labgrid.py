"""zoveveru.labgrid's ZoveveruDriver in labgrid's local mode (an environment file), against U-Boot
on the qemu board (tests/board/uboot.py), lrzsz on the test kit's null modem, and a port whose
far end never answers.

    PYTHONPATH=python:tests/python:tests/board ZV_AGENT=$PWD/build/zoveveru \\
        ZV_NULLMODEM=$PWD/build/testkit/zv-nullmodem python3 tests/labgrid/test_labgrid.py

Debian's python3-labgrid belongs to the system's interpreter: run by another one that has no
labgrid (a pyenv or a venv), the file runs itself again with /usr/bin/python3 when that one has
it. ZV_BOARD_LOGS names the folder for the board's logs. Exit status 77 when nothing ran: no
labgrid, or no board here.
"""
import os
import subprocess
import sys

SYSTEM_PYTHON = "/usr/bin/python3"


def _labgrid_or_skip():
    try:
        import labgrid  # noqa: F401
        return
    except ImportError:
        pass
    if sys.executable != SYSTEM_PYTHON and os.path.exists(SYSTEM_PYTHON) and subprocess.run(
            [SYSTEM_PYTHON, "-c", "import labgrid"], capture_output=True).returncode == 0:
        os.execv(SYSTEM_PYTHON, [SYSTEM_PYTHON, *sys.argv])
    print("skipped: labgrid is not installed (Debian: python3-labgrid)")
    sys.exit(77)


if __name__ == "__main__":
    _labgrid_or_skip()

import fcntl  # noqa: E402
import random  # noqa: E402
import re  # noqa: E402
import select  # noqa: E402
import shutil  # noqa: E402
import socket  # noqa: E402
import tempfile  # noqa: E402
import termios  # noqa: E402
import time  # noqa: E402
import unittest  # noqa: E402
import zlib  # noqa: E402
from pathlib import Path  # noqa: E402

import attr  # noqa: E402
import pexpect  # noqa: E402
from labgrid import Environment, target_factory  # noqa: E402
from labgrid.driver.common import Driver  # noqa: E402
from labgrid.driver.exception import ExecutionError  # noqa: E402
from labgrid.protocol import PowerProtocol  # noqa: E402

import test_host_library  # noqa: E402
import uboot  # noqa: E402
from test_board import marked_block  # noqa: E402

AGENT = os.environ.get("ZV_AGENT", "")
NULLMODEM = os.environ.get("ZV_NULLMODEM", "")
LOGS = os.environ.get("ZV_BOARD_LOGS") or os.path.join(tempfile.gettempdir(), "zv-labgrid")
TOP = Path(__file__).resolve().parents[2]
FIRMWARE = random.Random(30).randbytes(200 * 1024)
PAGE = "doc/labgrid.md"  # where the farm's environment file and tests are documented
# For loadx: not a whole number of 128-byte blocks, so the agent pads the last one.
SMALL = random.Random(31).randbytes(9 * 1024 + 1000)
# U-Boot's prompt at a line's start: crc32's "==> " holds "=> " too.
PROMPT = "(?m)^=> "


def environment(directory, port, drivers="", resource=None, ours=""):
    """A labgrid Environment from an environment file in `directory`: `resource` (default a
    RawSerialPort on `port` at 115200), our driver with the agent under test and the attributes
    `ours` (YAML), and `drivers` (YAML lines under drivers:)."""
    resource = resource or f'RawSerialPort: {{port: "{port}", speed: 115200}}'
    path = os.path.join(directory, "env.yaml")
    with open(path, "w") as f:
        f.write(f"""imports: [zoveveru.labgrid]
targets:
  main:
    resources:
      {resource}
    drivers:
      ZoveveruDriver: {{agent: "{os.path.abspath(AGENT)}", {ours}}}
{drivers}""")
    return Environment(path)


def holders(path):
    """The processes that have `path` open, but this one."""
    found = []
    for pid in set(filter(str.isdigit, os.listdir("/proc"))) - {str(os.getpid())}:
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
            if any(os.readlink(f"/proc/{pid}/fd/{fd}") == path for fd in fds):
                found.append(int(pid))
        except OSError:
            pass
    return found


def lock_free(path):
    """Whether `path` can be taken as the agent takes it (the lock is free)."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


def crc32_on(uboot_driver, length):
    out, _, status = uboot_driver.run(f"crc32 ${{loadaddr}} {length:x}")
    assert status == 0, out
    return int(re.search(r"==> ([0-9a-f]{8})", "\n".join(out))[1], 16)


def caught_at_first_c(printed):
    """Whether the first loady was answered at its first start request: U-Boot's "## Ready"
    line, then one C and the ACK of block 0 (a C lost would show as a second C first)."""
    return re.search(rb"ymodem\) download to [^\n]*\n(C+)\x06", printed)[1] == b"C"


@unittest.skipUnless(AGENT, "ZV_AGENT names the agent binary")
class Case(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zv-labgrid-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def file(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def target(self, port, drivers="", resource=None, ours=""):
        env = environment(self.dir, port, drivers, resource, ours)
        self.addCleanup(env.cleanup)
        return env.get_target()


class OnTheBoard(Case, uboot.BoardCase):
    """A board for the whole class: at its prompt, or held until the agent holds the port."""
    logs = LOGS


@target_factory.reg_driver
@attr.s(eq=False)
class HeldBoardPower(Driver, PowerProtocol):
    """The power of a board started held: on lets it boot, once; off only before that."""
    bindings: dict = {}
    board = None  # the Board, given by the test

    def on(self):
        if self.board.held:
            self.board.release_when_held()

    def off(self):
        if not self.board.held:
            raise ExecutionError("the qemu board cannot be switched off once it runs")

    def cycle(self):
        self.off()
        self.on()


class UBootStrategyOnABootingBoard(OnTheBoard):
    held = True

    def test_autoboot_stopped_and_files_loaded(self):
        HeldBoardPower.board = self.board
        target = self.target(self.board.port, f"""      HeldBoardPower: {{}}
      UBootDriver: {{prompt: "{PROMPT}"}}
      ShellDriver: {{prompt: "# ", login_prompt: "login: ", username: root}}
      UBootStrategy: {{}}
""")
        # labgrid's own code: the console first (our agent holds the port), then the power, then
        # its UBootDriver meets the countdown through our driver and stops it.
        target.get_driver("UBootStrategy").transition("uboot")
        self.assertRegex(self.board.printed(), rb"Hit any key to stop autoboot:[^\n]*\n=> ")
        ub = target.get_driver("UBootDriver")
        self.assertEqual(ub.run("version")[2], 0)
        loader = target.get_driver("ZoveveruDriver")

        started = time.monotonic()
        result = target.get_driver("BootstrapProtocol").load(self.file("fw.bin", FIRMWARE))
        print(f"\nload() of {len(FIRMWARE)} bytes with loady: "
              f"{time.monotonic() - started:.1f} s", flush=True)
        self.assertTrue(result.ok, result)
        self.assertTrue(caught_at_first_c(self.board.printed()))
        self.assertEqual(crc32_on(ub, len(FIRMWARE)), zlib.crc32(FIRMWARE))

        # loadx where asked; U-Boot keeps the padding, the check is over the file's own length.
        loader.load(self.file("small.bin", SMALL), "X")
        self.assertEqual(crc32_on(ub, len(SMALL)), zlib.crc32(SMALL))


class ConsoleAtThePrompt(OnTheBoard):
    def command(self, console, line, answer):
        console.sendline(line)
        console.expect(re.escape(line) + r"\r\n" + answer)

    def test_bytes_it_cannot_send(self):
        console = self.target(self.board.port).get_driver("ZoveveruDriver")
        cases = [("0x04 in a write", lambda: console.write(b"ab\x04cd"), "0x04"),
                 ("NUL in a write", lambda: console.write(b"ab\0"), "0x00"),
                 ("0x04 in a line", lambda: console.sendline("exit\x04"), "0x04")]
        for case, call, byte in cases:
            with self.subTest(case):
                with self.assertRaisesRegex(ValueError, rf"the byte {byte} .*nothing was sent"):
                    call()
        # Nothing reached the board: the next line runs as typed, not as "abecho".
        self.command(console, "echo clean", r"clean\r\n=> ")

    def test_a_crc32_that_differs_raises(self):
        # loadx drops three 0x1A at a block's end as padding: U-Boot stores this file short.
        data = random.Random(33).randbytes(125) + b"\x1a" * 3 + random.Random(34).randbytes(300)
        console = self.target(self.board.port).get_driver("ZoveveruDriver")
        with self.assertRaisesRegex(ExecutionError, rf"loadx of .*short\.bin: crc32 [0-9a-f]{{8}} "
                                    rf"on the board, {zlib.crc32(data):08x} in the file"):
            console.load(self.file("short.bin", data), "X")
        self.command(console, "echo after", r"after\r\n=> ")  # back at the prompt

    def test_deactivate_and_activate_again(self):
        target = self.target(self.board.port)
        console = target.get_driver("ZoveveruDriver")
        self.command(console, "echo one", r"one\r\n")
        self.assertFalse(lock_free(self.board.port))
        target.deactivate(console)
        self.assertEqual(holders(self.board.port), [])  # the agent ended
        self.assertTrue(lock_free(self.board.port))
        target.activate(console)
        self.command(console, "echo two", r"two\r\n=> ")
        result = console.load(self.file("small.bin", SMALL), "1")
        self.assertTrue(result.ok, result)


class ABoardThatNeverAnswers(Case):
    def test_timeout_then_the_port_is_free(self):
        master, slave = os.openpty()  # nobody on the far end ever writes
        self.addCleanup(os.close, master)
        port = os.ttyname(slave)
        os.close(slave)
        target = self.target(port, f'      UBootDriver: {{prompt: "{PROMPT}", login_timeout: 2}}\n')
        with self.assertRaises(pexpect.TIMEOUT):
            target.get_driver("UBootDriver")
        self.assertNotEqual(holders(port), [])
        target.cleanup()
        self.assertEqual(holders(port), [])
        self.assertTrue(lock_free(port))


def takes_line_rate():
    """Whether the agent under test runs the line at ZOVEVERU_COMn_RATE: it refuses a rate of 0
    at start-up, naming the variable, where one that ignores the variable starts."""
    master, slave = os.openpty()
    try:
        env = dict(os.environ, ZOVEVERU_COM1=os.ttyname(slave), ZOVEVERU_COM1_RATE="0")
        agent = subprocess.Popen([AGENT, "COM1"], env=env, stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            ready = select.select([agent.stdout, agent.stderr], [], [], 30)[0]
            return agent.stderr in ready and \
                b"ZOVEVERU_COM1_RATE" in os.read(agent.stderr.fileno(), 4096)
        finally:
            agent.kill()
            agent.communicate()
    finally:
        os.close(master)
        os.close(slave)


class ThePackage(unittest.TestCase):
    def test_only_its_labgrid_module_imports_labgrid(self):
        others = sorted(p.stem for p in (TOP / "python" / "zoveveru").glob("*.py")
                        if p.stem not in ("__init__", "labgrid"))
        check = (f"import sys, zoveveru; from zoveveru import {', '.join(others)}; "
                 "sys.exit('labgrid' in sys.modules)")
        self.assertEqual(subprocess.run([sys.executable, "-c", check]).returncode, 0, others)


class ThePortAsTheAgentGetsIt(Case):
    def test_device_for_each_resource(self):
        # (resource, what the agent is given as COM1)
        cases = [('RawSerialPort: {port: "/dev/ttyUSB3"}', "/dev/ttyUSB3"),
                 ("NetworkSerialPort: {host: lab1, port: 3001}", "rfc2217://lab1:3001"),
                 ("NetworkSerialPort: {host: lab1, port: 3002, protocol: raw}",
                  "tcp://lab1:3002"),
                 ('NetworkSerialPort: {host: "[::1]", port: 3003}', "rfc2217://[::1]:3003")]
        for resource, device in cases:
            with self.subTest(resource):
                env = environment(self.dir, None, resource=resource)
                driver = env.get_target().get_driver("ZoveveruDriver", activate=False)
                self.assertEqual(driver.device(), device)
        env = environment(self.dir, None, resource="NetworkSerialPort: {host: lab1, port: 1, "
                          "protocol: telnet}")
        driver = env.get_target().get_driver("ZoveveruDriver", activate=False)
        with self.assertRaisesRegex(ExecutionError, "protocol 'telnet'"):
            driver.device()

    def test_the_speed_is_the_line_rate(self):
        rates = takes_line_rate()
        # (the port's speed, whether this agent can run the line at it)
        for speed, runs in [(9600, True), (115200, rates)]:
            with self.subTest(speed=speed):
                if not runs:
                    self.skipTest("this agent does not take ZOVEVERU_COMn_RATE yet")
                master, slave = os.openpty()
                self.addCleanup(os.close, master)
                port = os.ttyname(slave)
                os.close(slave)
                target = self.target(port, resource=f'RawSerialPort: {{port: "{port}", '
                                     f"speed: {speed}}}")
                target.get_driver("ZoveveruDriver")
                attrs = termios.tcgetattr(master)
                self.assertEqual(attrs[4:6], [getattr(termios, f"B{speed}")] * 2)
                target.cleanup()


# A Linux board's console: a shell on a terminal of its own (script's), with lrzsz. It starts once
# a first byte came, so once the agent holds the port: until then the agent's end of the null
# modem echoes, and the shell would read its own prompt back as typed.
SHELL_PROMPT = "lg-shell\\$ "
SHELL = ("dd bs=1 count=1 status=none of=/dev/null && "
         "exec script -qfc \"env PS1='lg-shell$ ' sh -i\" /dev/null")


@unittest.skipUnless(NULLMODEM and shutil.which("sb") and shutil.which("rb") and
                     shutil.which("script"), "ZV_NULLMODEM names the null modem; lrzsz and "
                     "script (util-linux) are installed")
class ShellDriverAndFiles(Case):
    def test_shell_upload_and_download(self):
        far = tempfile.mkdtemp(dir=self.dir)
        line = test_host_library.Line(far, "sh", "-c", SHELL)
        self.addCleanup(line.close)
        # Downloads land in the agent's own folder first: an inbox on another file system, where
        # there is one, has them copied rather than renamed.
        shm = "/dev/shm"
        if os.path.isdir(shm) and os.stat(shm).st_dev != os.stat(tempfile.gettempdir()).st_dev:
            inbox = tempfile.mkdtemp(dir=shm)
            self.addCleanup(shutil.rmtree, inbox, True)
        else:
            inbox = os.path.join(self.dir, "inbox")
        target = self.target(line.port, f"      ShellDriver: {{prompt: '{SHELL_PROMPT}', "
                             "login_prompt: 'login: ', username: root}\n",
                             ours=f'download_dir: "{inbox}"')
        console = target.get_driver("ZoveveruDriver")
        console.write(b"\n")  # the shell starts
        shell = target.get_driver("ShellDriver")
        self.assertEqual(shell.run_check("echo $((6 * 7))"), ["42"])

        data = random.Random(32).randbytes(5000)
        # A path longer than the agent takes as a name: the file's own name goes to rb.
        deep = os.path.join(self.dir, *["folder-of-some-length"] * 5)
        os.makedirs(deep)
        # lrzsz's messages go to its standard error, which is the console too.
        sent = console.upload(self.file(os.path.join(deep, "to-board.bin"), data), "Y",
                              first="rb 2>/dev/null\n")
        self.assertTrue(sent.ok, sent)
        self.assertEqual(Path(far, "to-board.bin").read_bytes(), data)
        console.sendline("stty -echo && echo 'sender''-ready' && sb to-board.bin 2>/dev/null; "
                         "stty echo")
        console.expect("sender-ready")
        got = console.download("Y")
        self.assertTrue(got.ok, got)
        self.assertEqual(got.files, [os.path.join(inbox, "to-board.bin")])
        self.assertEqual(Path(got.files[0]).read_bytes(), data)
        # The shell is the ShellDriver's again.
        self.assertEqual(shell.run_check("cmp to-board.bin to-board.bin && echo same"), ["same"])


class TheFarmPage(OnTheBoard):
    """The farm page's environment file and tests (doc/labgrid.md), as they stand, by labgrid's
    pytest plugin."""
    held = True

    def test_pytest_with_lg_env(self):
        env = marked_block(PAGE, "tests/labgrid/test_labgrid.py (env.yaml)")
        self.assertIn("/dev/ttyUSB0", env)
        with open(os.path.join(self.dir, "env.yaml"), "w") as f:
            f.write(env.replace("/dev/ttyUSB0", self.board.port))
        with open(os.path.join(self.dir, "test_board.py"), "w") as f:
            f.write(marked_block(PAGE, "tests/labgrid/test_labgrid.py (test_board.py)"))
        self.file("fw.bin", FIRMWARE)
        bin_dir = os.path.join(self.dir, "bin")
        os.mkdir(bin_dir)
        os.symlink(os.path.abspath(AGENT), os.path.join(bin_dir, "zoveveru"))
        run = subprocess.Popen(
            [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "--lg-env", "env.yaml",
             "test_board.py"], cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            env=dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""),
                     PYTHONPATH=str(TOP / "python")))
        try:
            self.board.release_when_held(run)
            out = run.communicate(timeout=300)[0].decode(errors="replace")
        finally:
            if run.poll() is None:
                run.kill()
                run.communicate()
        self.assertEqual(run.returncode, 0, out[-3000:])
        self.assertRegex(out, r"\b2 passed\b")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def takes_rfc2217():
    """Whether the agent under test reaches a port as rfc2217://: it connects to a socket of
    ours, or it says why not on standard error first."""
    with socket.socket() as server:
        server.bind(("127.0.0.1", 0))
        server.listen(1)
        env = dict(os.environ,
                   ZOVEVERU_COM1=f"rfc2217://127.0.0.1:{server.getsockname()[1]}")
        agent = subprocess.Popen([AGENT, "COM1"], env=env, stdin=subprocess.PIPE,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            ready = select.select([server, agent.stderr], [], [], 30)[0]
            return server in ready
        finally:
            agent.kill()
            agent.wait()
            agent.stdin.close()
            agent.stderr.close()


@unittest.skipUnless(shutil.which("ser2net"), "ser2net is not installed (Debian: ser2net)")
class NetworkSerialPortThroughSer2net(OnTheBoard):
    @classmethod
    def setUpClass(cls):
        if AGENT and not takes_rfc2217():
            raise unittest.SkipTest("this agent does not take rfc2217:// ports yet")
        super().setUpClass()

    def test_console_and_load(self):
        port = free_port()
        config = self.file("ser2net.yaml", f"""connection: &board
  accepter: telnet(rfc2217),tcp,127.0.0.1,{port}
  connector: serialdev,{self.board.port},115200n81,local
  options:
    kickolduser: false
""".encode())
        ser2net = subprocess.Popen(["ser2net", "-n", "-d", "-c", config],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(ser2net.wait)
        self.addCleanup(ser2net.terminate)
        while True:  # until ser2net listens
            try:
                socket.create_connection(("127.0.0.1", port)).close()
                break
            except ConnectionRefusedError:
                if ser2net.poll() is not None:
                    self.fail(f"ser2net ended: {ser2net.stderr.read().decode()[-500:]}")
                time.sleep(0.05)
        target = self.target(None, resource="NetworkSerialPort: {host: 127.0.0.1, port: "
                             f"{port}, speed: 115200}}")
        console = target.get_driver("ZoveveruDriver")
        console.sendline("echo farm")
        console.expect(r"echo farm\r\nfarm\r\n=> ")
        result = console.load(self.file("fw.bin", FIRMWARE[:20000]))
        self.assertTrue(result.ok, result)


if __name__ == "__main__":
    uboot.run_tests()
