"""zoveveru as labgrid's console and boot-loader loader: `ZoveveruDriver`.

Only whoever names this module imports labgrid; the rest of the package never does. In an
environment file:

    imports:
      - zoveveru.labgrid
    targets:
      main:
        resources:
          RawSerialPort:
            port: /dev/ttyUSB0
            speed: 115200
        drivers:
          ZoveveruDriver: {}
          UBootDriver:
            prompt: "(?m)^=> "   # at a line's start: crc32's "==> " holds "=> " too

`ZoveveruDriver` binds a `SerialPort` (`RawSerialPort`, `USBSerialPort`) or a
`NetworkSerialPort`. Activated, it starts one agent for the port as its COM1: the port's path,
or `rfc2217://HOST:PORT` (`tcp://HOST:PORT` for a "raw" one) for a network port, in
`ZOVEVERU_COM1`, and the port's speed as the line's real rate in `ZOVEVERU_COM1_RATE` (also in
the port text where it is one of the agent's rates, 110 to 19200). Deactivated, it ends the agent,
which gives the port back. In between it is:

- labgrid's `ConsoleProtocol` (read, write, and through `ConsoleExpectMixin` expect, sendline,
  settle), so `UBootDriver`, `ShellDriver` and strategies run on it unchanged. The agent carries
  any byte to the board except 0x04 (it ends the agent's requests) and 0x00 (a request's text
  stops there): a write holding one raises ValueError naming it, and sends nothing. So
  `sendcontrol("d")` fails (where labgrid has it: 0.4.1's expect object lacks it), and
  `ShellDriver.put`/`get` (plain XMODEM through the console, whose blocks hold both bytes)
  cannot run on it: `upload` and `download` move files instead.
- labgrid's `BootstrapProtocol`: `load(path)` starts U-Boot's `loady` (or `loadx`) at
  `load_address` in the same write as the upload, so the upload already waits when U-Boot's
  first start request comes, then checks U-Boot's `crc32` of what it stored against the file's.
- `upload(path, protocol)` and `download(protocol, name)`: one transfer with the receiver or
  sender already started on the board, as the library's `Result` (a failed transfer is a Result,
  not an error).

Attributes: `agent` (the agent binary; default zoveveru on PATH), `options` (the agent's option
words; default "-tandem": a boot loader's console knows no XON/XOFF), `load_address` (default
"${loadaddr}", which U-Boot expands), `load_protocol` ("Y" for loady, "X" or "1" for loadx),
`prompt` (U-Boot's prompt, a regex matched at a line's start), `timeout` (seconds for each answer
that `load` waits for from U-Boot; the transfer itself ends by the agent's own waits),
`download_dir` (where downloads land; default the working directory, a relative one taken from
the environment file's folder), `txdelay` (as labgrid's SerialDriver's).

The agent's own failures (it ended, the port failed) raise labgrid's ExecutionError naming the
device; a wait for the board that ends unmatched raises pexpect's TIMEOUT, as on labgrid's
SerialDriver.

Versions: run with Debian's python3-labgrid 0.4.1 (pexpect 4.8, attrs 22.2), and read against
labgrid 25.0's driver API. Where they differ: 25.0's `ConsoleExpectMixin.read` passes `max_size`
to the driver's `_read` (0.4.1 does not); from 24.0 on, `Driver` makes the driver's `logger`
itself (0.4.1 leaves it to the driver); this driver takes both. From 23.0 on, `UBootDriver` also
finds a board already at its prompt, where 0.4.1's waits for U-Boot's banner (a board that
boots, or a strategy that powers it).
"""

from __future__ import annotations

import dataclasses
import errno
import logging
import os
import re
import shutil
import tempfile
import zlib
from typing import Optional, Union

import attr
from pexpect import TIMEOUT

from labgrid.driver.common import Driver
from labgrid.driver.consoleexpectmixin import ConsoleExpectMixin
from labgrid.driver.exception import ExecutionError
from labgrid.factory import target_factory
from labgrid.protocol import BootstrapProtocol, ConsoleProtocol
from labgrid.resource import NetworkSerialPort
from labgrid.step import step
from labgrid.util.proxy import proxymanager

from . import Agent, AgentError, Result
from .wire import MAX_REQUEST
from .ports import RATES, setting_words

# The bytes a T request cannot carry, and why.
UNSENDABLE = {0x04: "it ends the agent's requests", 0x00: "a request's text stops there"}
TEXT_CHUNK = MAX_REQUEST - 2  # after "T "
CRC_LINE = re.compile(rb"==> ([0-9a-f]{8})")
# U-Boot's receiver for each protocol that load() sends with.
LOADER = {"X": "loadx", "1": "loadx", "Y": "loady"}


def _words(value: Union[str, tuple[str, ...], list[str]]) -> tuple[str, ...]:
    return tuple(value.split()) if isinstance(value, str) else tuple(value)


def _upper(value: str) -> str:
    return value.upper()


@target_factory.reg_driver
@attr.s(eq=False)
class ZoveveruDriver(ConsoleExpectMixin, Driver, ConsoleProtocol, BootstrapProtocol):
    """The console and loader of a board through one zoveveru agent (see the module's text)."""

    bindings = {"port": {"SerialPort", "NetworkSerialPort"}}
    agent: str = attr.ib(default="", validator=attr.validators.instance_of(str))
    options: tuple[str, ...] = attr.ib(default=("-tandem",), converter=_words)
    load_address: str = attr.ib(default="${loadaddr}", validator=attr.validators.instance_of(str))
    load_protocol: str = attr.ib(default="Y", converter=_upper,
                            validator=attr.validators.in_(LOADER))
    prompt: str = attr.ib(default="=> ", validator=attr.validators.instance_of(str))
    timeout: float = attr.ib(default=30.0, converter=float)
    download_dir: str = attr.ib(default="", validator=attr.validators.instance_of(str))
    txdelay: float = attr.ib(default=0.0, converter=float)

    def __attrs_post_init__(self) -> None:
        super().__attrs_post_init__()
        if getattr(self, "logger", None) is None:
            self.logger = logging.getLogger(f"{self.__class__.__name__}({self.target.name})")
        self._agent: Optional[Agent] = None
        self._device = ""
        self._dir = ""
        self._pending = bytearray()  # echo taken from the agent, not yet read

    # -- the agent's life ----------------------------------------------------------------

    def device(self) -> str:
        """What the agent is given as COM1 for the bound port."""
        if isinstance(self.port, NetworkSerialPort):
            host, port = proxymanager.get_host_and_port(self.port)
            if ":" in host:
                host = f"[{host}]"
            scheme = {"rfc2217": "rfc2217", "raw": "tcp"}.get(self.port.protocol)
            if scheme is None:
                raise ExecutionError(f"NetworkSerialPort protocol {self.port.protocol!r}: "
                                     "zoveveru speaks rfc2217 and raw")
            return f"{scheme}://{host}:{port}"
        return self.port.port

    def on_activate(self) -> None:
        self._device = device = self.device()
        env = dict(os.environ, ZOVEVERU_COM1=device, ZOVEVERU_COM1_RATE=str(self.port.speed))
        words = list(self.options)
        if self.port.speed in RATES and not any(w.isdigit() for w, _ in setting_words(words)):
            # An agent that takes no line rate of its own then still runs at the port's speed.
            words.insert(0, str(self.port.speed))
        # Uploads go through links in a folder of the agent's own, so that a file's path, however
        # long, becomes a short name (the agent takes 79 bytes) and the file's own name reaches
        # YMODEM's receiver.
        self._dir = tempfile.mkdtemp(prefix="zoveveru-")
        self._pending.clear()
        try:
            self._agent = Agent("COM1", *words, agent=self.agent or None, cwd=self._dir, env=env)
        except AgentError as e:
            shutil.rmtree(self._dir, ignore_errors=True)
            raise self._failed(e) from e
        except BaseException:
            shutil.rmtree(self._dir, ignore_errors=True)
            raise
        self.logger.debug("agent started on %s", device)

    def on_deactivate(self) -> None:
        agent, self._agent = self._agent, None
        try:
            if agent is not None:
                agent.close()
        finally:
            shutil.rmtree(self._dir, ignore_errors=True)
            self._pending.clear()

    @property
    def _live(self) -> Agent:
        # Every caller is behind Driver.check_active, so the agent runs.
        assert self._agent is not None
        return self._agent

    def _failed(self, e: AgentError) -> ExecutionError:
        return ExecutionError(f"zoveveru on {self._device}: {e.reason}")

    # -- ConsoleProtocol -----------------------------------------------------------------

    def _read(self, size: int = 1, timeout: float = 0.0, max_size: Optional[int] = None) -> bytes:
        if not self._pending:
            try:
                self._pending += self._live.read_echo(timeout)
            except AgentError as e:
                raise self._failed(e) from e
        if not self._pending:
            raise TIMEOUT(f"Timeout of {timeout:.2f} seconds exceeded")
        n = min(max_size, len(self._pending)) if max_size else len(self._pending)
        data = bytes(self._pending[:n])
        del self._pending[:n]
        return data

    def _write(self, data: bytes) -> int:
        data = bytes(data)
        for byte, why in UNSENDABLE.items():
            if (at := data.find(byte)) >= 0:
                raise ValueError(f"{self}: the byte 0x{byte:02x} (at {at} of {len(data)}) "
                                 f"cannot go through zoveveru: {why}; nothing was sent")
        try:
            for i in range(0, len(data), TEXT_CHUNK):
                self._live.send_text(data[i:i + TEXT_CHUNK])
        except AgentError as e:
            raise self._failed(e) from e
        return len(data)

    # -- transfers -----------------------------------------------------------------------

    @Driver.check_active
    @step(args=["path", "protocol"], result=True)
    def upload(self, path: str, protocol: str = "Y", first: Optional[str] = None) -> Result:
        """Sends the file `path` with protocol X, 1 or Y to a receiver on the board (started
        before, or by the text `first`, sent in the same write). The Result names `path`."""
        source = os.path.abspath(path)
        name = os.path.basename(source)
        link = os.path.join(self._dir, name)
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(source, link)
        try:
            result = self._live.upload(name, protocol, first=first)
        except AgentError as e:
            raise self._failed(e) from e
        finally:
            os.unlink(link)
        return dataclasses.replace(result, name=path, files=[path] if result.files else [])

    @Driver.check_active
    @step(args=["protocol", "name"], result=True)
    def download(self, protocol: str = "Y", name: Optional[str] = None) -> Result:
        """Receives from a sender already started on the board: with XMODEM into the file
        `name`, with YMODEM a whole batch under the sender's names, in `download_dir` (files of
        the same name are replaced). The Result's `files` and `partial` are paths there.

        Start the sender where its terminal no longer echoes (`stty -echo`, then a line of
        its own to wait for, then `sb`): the first start request goes out at once, and a
        terminal that still echoes sends it back, to be taken for the sender's first byte."""
        if name is not None and os.path.basename(name) != name:
            raise ValueError(f"name {name!r}: a file name; downloads land in download_dir")
        try:
            result = self._live.download(protocol, name)
        except AgentError as e:
            raise self._failed(e) from e
        into = self._download_dir()
        os.makedirs(into, exist_ok=True)
        moved = [_move(p, into) for p in result.files]
        return dataclasses.replace(result, files=moved,
                                   partial=result.partial and _move(result.partial, into))

    def _download_dir(self) -> str:
        path = self.download_dir or os.getcwd()
        if not os.path.isabs(path) and self.target.env is not None:
            return self.target.env.config.resolve_path(path)
        return os.path.abspath(path)

    # -- BootstrapProtocol ---------------------------------------------------------------

    @Driver.check_active
    @step(args=["filename", "protocol"])
    def load(self, filename: str, protocol: Optional[str] = None) -> Result:
        """Loads the file into U-Boot's memory at `load_address`: `loady` (protocol Y, the
        default `load_protocol`) or `loadx` (X or 1), typed at the prompt in the same write as
        the upload, then U-Boot's `crc32` over the file's length compared with the file's own.
        ExecutionError when the upload fails or the CRCs differ (loadx drops three or more
        0x1A at a block's end: a file that ends a block so is stored short; use Y)."""
        protocol = (protocol or self.load_protocol).upper()
        if protocol not in LOADER:
            raise ValueError(f"protocol {protocol!r}: U-Boot loads X and 1 (loadx) or Y (loady)")
        command = LOADER[protocol]
        size, crc = _size_and_crc(filename)  # of the file as it is now: what the board must hold
        result = self.upload(filename, protocol, first=f"{command} {self.load_address}\r")
        if not result.ok:
            raise ExecutionError(f"{command} of {filename}: {result.reason}")
        prompt = re.compile(rb"(?m)^(?:" + self.prompt.encode() + rb")")
        self.expect(re.compile(rb"## Total Size"), timeout=self.timeout)
        self.expect(prompt, timeout=self.timeout)
        self.write(f"crc32 {self.load_address} {size:x}\r".encode())
        board = int(self.expect(CRC_LINE, timeout=self.timeout)[2].group(1), 16)
        self.expect(prompt, timeout=self.timeout)
        if board != crc:
            raise ExecutionError(f"{command} of {filename}: crc32 {board:08x} on the board, "
                                 f"{crc:08x} in the file")
        self.logger.info("%s: %d bytes loaded, crc32 %08x", filename, size, crc)
        return result


def _move(path: str, into: str) -> str:
    """Puts the downloaded file `path` into the folder `into` under its name, in place of a
    file of that name there (never into a folder of that name, nor through a link)."""
    target = os.path.join(into, os.path.basename(path))
    try:
        os.replace(path, target)
    except OSError as e:
        if e.errno != errno.EXDEV:
            raise
        # Another file system: a copy beside the target first, so that the target is replaced
        # whole or not at all.
        fd, copy = tempfile.mkstemp(dir=into, prefix=".zoveveru-")
        try:
            with open(path, "rb") as src, os.fdopen(fd, "wb") as dst:
                shutil.copyfileobj(src, dst)
            os.replace(copy, target)
        except BaseException:
            os.unlink(copy)
            raise
        os.unlink(path)
    return target


def _size_and_crc(path: str) -> tuple[int, int]:
    size = crc = 0
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            size += len(chunk)
            crc = zlib.crc32(chunk, crc)
    return size, crc
