"""A small Linux guest under qemu with real serial drivers, for running the agent on them.

The guest has the kernel's 8250 driver on its 16550 UARTs (ttyS0 is the control console, ttyS1
the line under test) and the ftdi_sio and usbserial drivers behind qemu's emulated FTDI adapter
on an xhci controller (/dev/ttyUSB0). Each line's far end is a unix socket on this side, served
by qemu, that a test or an lrzsz program talks to. The kernel and its modules come from Debian's
kernel package, fetched once into a cache outside the tree; the userland is busybox-static; the
agent and the shared libraries it needs are copied in from this machine.

Control is a line protocol on the console: this side sends a shell script as one line of
base64, the guest runs it and answers with its output, again in base64, and its exit status.
"""

import base64
import json
import os
import re
import shutil
import socket
import stat
import subprocess
import time
from pathlib import Path

CACHE = Path(os.environ.get("XDG_CACHE_HOME", Path.home() / ".cache")) / "zoveveru" / "guest"
MODULES = ["xhci_pci", "ftdi_sio"]  # with what they depend on; 8250 is built in
USB_ID = "usbser"  # qemu's id of the adapter, for unplugging it

INIT = r"""#!/bin/busybox sh
/bin/busybox mkdir -p /proc /sys /dev /tmp /usr/bin /usr/sbin /sbin
/bin/busybox --install -s
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /dev/pts && mount -t devpts devpts /dev/pts
mount -t tmpfs tmp /tmp
for m in $(cat /mods/order); do insmod /mods/$m.ko || echo "insmod $m failed"; done
i=0
while [ ! -e /dev/ttyUSB0 ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done
echo 1000 > /proc/sys/kernel/printk_ratelimit_burst
stty -F /dev/ttyS0 raw -echo
exec sh /ctl.sh </dev/ttyS0 >/dev/ttyS0 2>&1
"""

# One script per line, after its number; every answer starts on a line of its own and carries
# the number back, so that a late answer is never taken for the next one's.
CONTROL = r"""printf '\n@@READY\n'
while IFS=' ' read -r seq line; do
  printf '%s' "$line" | base64 -d > /tmp/c.sh
  ( cd /tmp && . /zv.sh && . /tmp/c.sh ) > /tmp/c.out 2>&1 </dev/null
  rc=$?
  printf '\n@@OUT %s\n' "$seq"
  base64 /tmp/c.out
  printf '@@RC %s %d\n' "$seq" "$rc"
done
"""

# Helpers for the scripts this side sends.
HELPERS = r"""
# start NAME COMMAND...: runs an agent with its input on a fifo and its outputs in files.
# The agent ends with its parent, so its parent is a shell that waits for it, not this script.
start() {
  n=$1; shift
  rm -f /tmp/$n.in /tmp/$n.pid; mkfifo /tmp/$n.in; : > /tmp/$n.out; : > /tmp/$n.err
  sh -c 'n=$1; shift; "$@" 0<>/tmp/$n.in >/tmp/$n.out 2>/tmp/$n.err & echo $! > /tmp/$n.pid; wait' \
    start "$n" "$@" </dev/null >/dev/null 2>&1 &
  while [ ! -s /tmp/$n.pid ]; do sleep 0.05; done
}
pid() { cat /tmp/$1.pid; }
# waitfor NAME TEXT SECONDS: until the agent's output holds TEXT (NULs aside).
waitfor() {
  n=0
  while ! tr -d '\000' < /tmp/$1.out | grep -qF -- "$2"; do
    n=$((n+1)); [ $n -gt $(($3*10)) ] && return 1; sleep 0.1
  done
}
# waiterr NAME TEXT SECONDS: the same for its standard error.
waiterr() {
  n=0
  while ! grep -qF -- "$2" /tmp/$1.err; do
    n=$((n+1)); [ $n -gt $(($3*10)) ] && return 1; sleep 0.1
  done
}
# alive PID: running, not merely a zombie waiting for its parent.
alive() { [ -e /proc/$1/stat ] && ! grep -q '^[0-9]* ([^)]*) Z' /proc/$1/stat; }
# stop NAME: ends the agent and waits until it is gone.
stop() {
  p=$(pid $1); kill $p 2>/dev/null
  n=0; while alive $p && [ $n -lt 100 ]; do sleep 0.1; n=$((n+1)); done
  ! alive $p
}
# usage PID: CPU ticks and context switches (voluntary and not) so far.
usage() {
  t=$(awk '{print $14 + $15}' /proc/$1/stat)
  c=$(awk '/ctxt_switches/ {s += $2} END {print s}' /proc/$1/status)
  echo "$t $c"
}
# inb PORT: one byte of the I/O space, in decimal.
inb() { dd if=/dev/port bs=1 skip=$1 count=1 2>/dev/null | od -An -tu1 | tr -d ' '; }
outb() {
  printf "\\$(printf %o $2)" | dd of=/dev/port bs=1 seek=$1 count=1 conv=notrunc 2>/dev/null
}
usbtty() { ls /dev/ttyUSB* 2>/dev/null | head -n 1; }
"""


class GuestError(Exception):
    pass


class GuestStalled(GuestError):
    """qemu runs, but the guest's shell gave no answer in time."""


def qemu_binary():
    return shutil.which("qemu-system-x86_64")


def _kernel_package():
    out = subprocess.run(["apt-cache", "depends", "linux-image-amd64"], check=True,
                         capture_output=True, text=True).stdout
    m = re.search(r"Depends: (linux-image-[0-9][^\s]*)", out)
    if not m:
        raise GuestError("cannot tell which kernel package linux-image-amd64 stands for")
    return m.group(1)


def fetch_kernel(log):
    """The unpacked kernel package: (vmlinuz path, modules directory). Cached by version."""
    package = _kernel_package()
    root = CACHE / package
    version = package[len("linux-image-"):]
    modules = root / "lib" / "modules" / version
    vmlinuz = root / "boot" / f"vmlinuz-{version}"
    if not (modules / "modules.dep").exists() or not vmlinuz.exists():
        download = CACHE / "download"
        shutil.rmtree(download, ignore_errors=True)
        download.mkdir(parents=True)
        log(f"fetching {package} into {CACHE}")
        fetch = ["apt-get", "download", "-q", package]
        if subprocess.run(fetch, cwd=download, stdout=subprocess.DEVNULL).returncode != 0:
            # Package lists older than the archive name a version it no longer has.
            subprocess.run(["apt-get", "update", "-q"], check=True, stdout=subprocess.DEVNULL)
            subprocess.run(fetch, cwd=download, check=True, stdout=subprocess.DEVNULL)
        debs = list(download.glob("*.deb"))
        shutil.rmtree(root, ignore_errors=True)
        subprocess.run(["dpkg-deb", "-x", str(debs[0]), str(root)], check=True)
        subprocess.run(["depmod", "-b", str(root), version], check=True)
        shutil.rmtree(download, ignore_errors=True)
    return vmlinuz, modules


def module_order(modules_dir, wanted):
    """The module files to load, each after the ones it needs."""
    deps = {}
    for line in (modules_dir / "modules.dep").read_text().splitlines():
        target, _, needs = line.partition(":")
        deps[target] = needs.split()
    by_name = {Path(t).name.split(".")[0].replace("-", "_"): t for t in deps}
    order = []

    def visit(path):
        if path in order:
            return
        # modules.dep lists a module's needs so that the last is loaded first.
        for need in reversed(deps[path]):
            visit(need)
        order.append(path)

    for name in wanted:
        if name not in by_name:
            raise GuestError(f"module {name} is not in the kernel package")
        visit(by_name[name])
    return order


class Cpio:
    """A newc archive, as the kernel unpacks for its initramfs."""

    def __init__(self):
        self.data = bytearray()
        self.ino = 1
        self.dirs = set()

    def _entry(self, name, mode, body=b""):
        fields = [self.ino, mode, 0, 0, 1, 0, len(body), 0, 0, 0, 0, len(name) + 1, 0]
        self.ino += 1
        self.data += b"070701" + b"".join(b"%08X" % f for f in fields)
        self.data += name.encode() + b"\0"
        self.data += b"\0" * (-len(self.data) % 4)
        self.data += body
        self.data += b"\0" * (-len(self.data) % 4)

    def dir(self, path):
        path = path.strip("/")
        if not path or path in self.dirs:
            return
        self.dir(os.path.dirname(path))
        self.dirs.add(path)
        self._entry(path, stat.S_IFDIR | 0o755)

    def file(self, path, body, mode=0o644):
        path = path.strip("/")
        self.dir(os.path.dirname(path))
        self._entry(path, stat.S_IFREG | mode, body)

    def finish(self):
        self._entry("TRAILER!!!", 0)
        return bytes(self.data)


def shared_libraries(binary):
    """The absolute paths of the libraries `binary` loads, the loader included."""
    out = subprocess.run(["ldd", binary], check=True, capture_output=True, text=True).stdout
    return re.findall(r"(/\S+) \(0x", out)


def build_initramfs(path, agent, modules_dir, files):
    """`files`: guest path -> bytes, put in beside the agent (test data)."""
    archive = Cpio()
    archive.file("init", INIT.encode(), 0o755)
    archive.file("ctl.sh", CONTROL.encode())
    archive.file("zv.sh", HELPERS.encode())
    # An ordinary user, for opens that must not get root's exemptions.
    archive.file("etc/passwd", b"root:x:0:0:root:/:/bin/sh\nuser:x:1000:1000:user:/tmp:/bin/sh\n")
    archive.file("etc/group", b"root:x:0:\nuser:x:1000:\n")
    archive.file("bin/busybox", Path("/bin/busybox").read_bytes(), 0o755)
    order = module_order(modules_dir, MODULES)
    names = []
    for rel in order:
        name = Path(rel).name.split(".")[0]
        names.append(name)
        archive.file(f"mods/{name}.ko", (modules_dir / rel).read_bytes())
    archive.file("mods/order", ("\n".join(names) + "\n").encode())
    archive.file("bin/zoveveru", Path(agent).read_bytes(), 0o755)
    for lib in shared_libraries(agent):
        real = Path(lib).resolve()
        archive.file(lib, real.read_bytes(), 0o755)
    for guest_path, body in files.items():
        archive.file(guest_path, body)
    Path(path).write_bytes(archive.finish())


def kvm_usable():
    try:
        fd = os.open("/dev/kvm", os.O_RDWR)
    except OSError:
        return False
    os.close(fd)
    return True


class Guest:
    """One guest. As a context manager it is booted on entry and its qemu always ends on exit;
    `sh` runs a script in it, `connect` gives a line's far end."""

    def __init__(self, agent, workdir, files, log):
        self.workdir = Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.log = log
        self.agent = agent
        self.files = files
        self.proc = None
        self.console = None
        self.buffer = b""
        self.transcript = open(self.workdir / "console.log", "wb")
        self.qmp_sock = None
        self.qmp_buffer = b""
        self.accel = None
        self.seq = 0
        self.stalled = None  # what got no answer, while the guest gives none
        self.agents = []  # names of the agents started in the guest and not yet stopped

    def __enter__(self):
        try:
            self.boot()
        except BaseException:
            self.shutdown()
            raise
        return self

    def __exit__(self, *exc):
        self.shutdown()
        return False

    def sock(self, name):
        return str(self.workdir / f"{name}.sock")

    def boot(self):
        vmlinuz, modules = fetch_kernel(self.log)
        initrd = self.workdir / "initramfs.cpio"
        build_initramfs(initrd, self.agent, modules, self.files)
        tries = []
        forced = os.environ.get("ZV_GUEST_ACCEL")
        if forced:
            tries = [forced]
        elif kvm_usable():
            tries = ["kvm", "tcg"]
        else:
            tries = ["tcg"]
        for accel in tries:
            # A KVM that cannot boot a stock kernel shows at once; software emulation takes
            # its time on a loaded 2-core machine.
            if self._start(vmlinuz, initrd, accel, 12 if accel == "kvm" else 240):
                self.accel = accel
                return
            self.log(f"the guest did not come up with {accel}")
            self.shutdown()
        raise GuestError(f"the guest did not boot; see {self.workdir / 'console.log'}")

    def _start(self, vmlinuz, initrd, accel, patience):
        for name in ("console", "uart", "usb", "qmp"):
            try:
                os.unlink(self.sock(name))
            except FileNotFoundError:
                pass
        chardev = "socket,server=on,wait=off,id={0},path={1}"
        args = [
            qemu_binary(), "-nodefaults", "-no-user-config", "-nographic", "-display", "none",
            "-accel", accel, "-m", "256", "-smp", "1",
            "-kernel", str(vmlinuz), "-initrd", str(initrd),
            "-append", "console=ttyS0,115200 loglevel=1 panic=-1 8250.nr_uarts=2",
            "-no-reboot",
            "-chardev", "socket,server=on,wait=on,id=con,path=" + self.sock("console"),
            "-serial", "chardev:con",
            "-chardev", chardev.format("uart", self.sock("uart")),
            "-serial", "chardev:uart",
            "-chardev", chardev.format("usb", self.sock("usb")),
            "-device", "qemu-xhci,id=xhci",
            "-device", f"usb-serial,id={USB_ID},chardev=usb,always-plugged=on",
            "-qmp", f"unix:{self.sock('qmp')},server=on,wait=off",
        ]
        self.log(f"starting qemu ({accel})")
        self.qemu_log = open(self.workdir / "qemu.log", "ab")
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self.qemu_log,
                                     stderr=subprocess.STDOUT)
        self.console = self._connect_when_there(self.sock("console"), 20)
        if self.console is None:
            return False
        started = time.monotonic()
        try:
            self._read_until(b"\n@@READY\n", started + patience)
        except GuestError:
            return False
        self.log(f"the guest is up after {time.monotonic() - started:.1f} s")
        self.qmp_sock = self._connect_when_there(self.sock("qmp"), 10)
        self._qmp_read()  # the greeting
        self.qmp("qmp_capabilities")
        return True

    def _connect_when_there(self, path, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return None
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(path)
                return s
            except OSError:
                s.close()
                time.sleep(0.05)
        return None

    def _read_until(self, marker, deadline):
        while marker not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or self.proc.poll() is not None:
                raise GuestError(f"no answer from the guest; see {self.workdir / 'console.log'}")
            self.console.settimeout(min(left, 1.0))
            try:
                chunk = self.console.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                raise GuestError("the guest's console closed")
            self.transcript.write(chunk)
            self.transcript.flush()
            self.buffer += chunk
        before, _, self.buffer = self.buffer.partition(marker)
        return before

    def sh(self, script, timeout=120):
        """Runs `script` in the guest. Returns (exit status, output as bytes)."""
        if self.stalled:  # a stalled guest is not waited for again until `answers` says so
            raise GuestStalled(self.stalled)
        self.seq += 1
        seq = self.seq
        line = b"%d " % seq + base64.b64encode(script.encode()) + b"\n"
        self.transcript.write(b"\n>>> [%d] " % seq + script.encode() + b"\n")
        self.console.sendall(line)
        started = time.monotonic()
        deadline = started + timeout
        try:
            self._read_until(b"\n@@OUT %d\n" % seq, deadline)
            body = self._read_until(b"@@RC %d " % seq, deadline)
            rc = self._read_until(b"\n", deadline)
        except GuestError as e:
            if self.proc is None or self.proc.poll() is not None:
                raise
            self.stalled = (f"no answer from the guest in {time.monotonic() - started:.0f} s "
                            f"to {script[:60]!r}; {self.state()}; "
                            f"see {self.workdir / 'console.log'}")
            raise GuestStalled(self.stalled) from e
        out = base64.b64decode(b"".join(body.split()))
        return int(rc), out

    def state(self):
        """What qemu says of the guest, and what the console brought that is not yet read."""
        self.qmp_sock.settimeout(5)
        try:
            status = self.qmp("query-status").get("status")
        except (GuestError, OSError, ValueError) as e:
            status = f"no status ({type(e).__name__}: {e})"
        finally:
            self.qmp_sock.settimeout(None)
        return f"qemu: {status}, console bytes unread: {self.buffer[-120:]!r}"

    def answers(self, seconds):
        """Whether the guest's shell answers within `seconds`."""
        self.stalled = None
        try:
            return self.sh("true", seconds)[0] == 0
        except (GuestError, OSError):
            return False

    def stop_agents(self):
        """Ends every agent a case left running."""
        if self.agents:
            self.sh(" ".join(f"stop {n};" for n in self.agents) + " true", 60)
        self.agents.clear()

    def ok(self, script, timeout=120):
        """Runs `script`, which must succeed; returns its output as text."""
        rc, out = self.sh(script, timeout)
        if rc != 0:
            raise GuestError(f"guest script failed ({rc}): {script!r}: {out!r}")
        return out.decode(errors="replace")

    def _qmp_read(self):
        while b"\n" not in self.qmp_buffer:
            chunk = self.qmp_sock.recv(65536)
            if not chunk:
                raise GuestError(f"qemu's monitor closed (qemu: {self.proc.poll()}); "
                                 f"see {self.workdir / 'qemu.log'}")
            self.qmp_buffer += chunk
        line, _, self.qmp_buffer = self.qmp_buffer.partition(b"\n")
        return json.loads(line)

    def qmp(self, command, **arguments):
        self.seq += 1
        tag = self.seq  # a late reply to a command that timed out is not this one's
        self.qmp_sock.sendall(json.dumps({"execute": command, "arguments": arguments,
                                          "id": tag}).encode())
        while True:
            reply = self._qmp_read()
            if reply.get("id") != tag:
                continue
            if "return" in reply:
                return reply["return"]
            if "error" in reply:
                raise GuestError(f"qmp {command}: {reply['error']}")

    def qmp_event(self, name, seconds):
        """Waits for the monitor's event `name`."""
        deadline = time.monotonic() + seconds
        self.qmp_sock.settimeout(seconds)
        try:
            while time.monotonic() < deadline:
                if self._qmp_read().get("event") == name:
                    return True
        except socket.timeout:
            pass
        finally:
            self.qmp_sock.settimeout(None)
        return False

    def unplug_usb(self):
        self.qmp("device_del", id=USB_ID)
        if not self.qmp_event("DEVICE_DELETED", 20):
            raise GuestError("qemu did not report the adapter unplugged")

    def plug_usb(self):
        self.qmp("device_add", driver="usb-serial", id=USB_ID, chardev="usb",
                 **{"always-plugged": True})

    def connect(self, line):
        """The far end of `line` ("uart" or "usb"): a connected socket."""
        s = self._connect_when_there(self.sock(line), 10)
        if s is None:
            raise GuestError(f"cannot reach the far end of {line}")
        return s

    def shutdown(self):
        for s in (self.console, self.qmp_sock):
            if s is not None:
                s.close()
        self.console = self.qmp_sock = None
        self.buffer = b""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc = None
