"""The cases of the agent on real serial drivers, and their table (CASES, at the end).

Every case has one shape: `def name(g, line, c)`, where `g` is the booted guest (guest.Guest),
`line` the line it runs on ("uart": the 8250 UART's /dev/ttyS1 as COM2; "usb": the ftdi_sio
adapter's /dev/ttyUSB0 as COM1; None for a case that takes both), and `c` its Check: `c.expect`
records a failure and goes on, `c.require` ends the case. A new case is a function here and a row
of the table; run.py runs them.
"""

import hashlib
import subprocess
import tempfile
import time
from pathlib import Path

from helpers import (DATA, LINES, LONG_WAIT, PACED, SAMPLE, TERMINATOR, Agent, Case, HostAgent,
                     Relay, block_numbers, end, measure, padded, peer, read_for, status)


def banner_text_echo(g, line, c):
    a = Agent(g, f"echo_{line}", line, "19200 -tandem")
    c.require(a.banner_seen(), "no banner")
    banner = a.output()
    c.expect(banner == b"READY\n\n", f"banner bytes {banner!r}")
    far = g.connect(line)
    try:
        a.request("T hello far end")
        got = read_for(far, b"hello far end", 15)
        c.expect(got == b"hello far end", f"far end got {got!r}")
        sent = b"far side: \x01\x7f\xfe\xff ok\r\n"
        mark = len(a.output())
        far.sendall(sent)
        c.expect(a.wait("far side", 15), "the far end's bytes were not echoed")
        time.sleep(0.5)
        echoed = a.output()[mark:]
        c.expect(echoed == sent, f"echo {echoed!r}")
    finally:
        far.close()
        a.stop()


def transfer_kinds():
    # (request, lrzsz program, named by the program, file on the receiving side, expected bytes)
    return [
        ("UX up.bin", ["rx", "-c", "up.bin"], "up.bin", padded(DATA)),
        ("U1 up.bin", ["rx", "-c", "up.bin"], "up.bin", padded(DATA)),
        ("UY up.bin", ["rb"], "up.bin", DATA),
        ("DX dl-x.bin", ["sx", "-k", "dl-x.bin"], "dl-x.bin", padded(DATA)),
        ("DY", ["sb", "-k", "dl-y.bin"], "dl-y.bin", DATA),
    ]


def transfers(g, line, c):
    a = Agent(g, f"xfer_{line}", line, "19200 -tandem")
    c.require(a.banner_seen(), "no banner")
    transfer_each(g, line, c, a, transfer_kinds())


def transfer_each(g, line, c, a, kinds):
    """Each of `kinds` (as transfer_kinds gives them) through the agent `a` against lrzsz, the
    file checked byte for byte; the agent stopped after."""
    try:
        for request, program, name, expected in kinds:
            with tempfile.TemporaryDirectory() as peer_dir:
                t0 = time.monotonic()
                upload = request.startswith("U")
                if upload:
                    a.request(request)
                    c.require(a.wait("XY send: Waiting for remote", 30), f"{request}: no start")
                    p = peer(g, line, program, peer_dir)
                    finished = a.wait("XY send: END", 300)
                else:
                    Path(peer_dir, name).write_bytes(DATA)
                    p = peer(g, line, program, peer_dir)
                    a.request(request)
                    finished = a.wait("XY receive: END", 300)
                rc = end(p, 20 if upload else 5)
                lines = a.since_mark()
                c.expect(finished, f"{request}: no END; {lines[-300:]!r}")
                final = "XY send: END" if upload else "XY receive: END"
                c.expect(lines.endswith(status(final)), f"{request}: last bytes {lines[-40:]!r}")
                for bad in (b"XYERROR", b"Attempt", b"Bad packet"):
                    c.expect(bad not in lines, f"{request}: {bad.decode()} in {lines[-300:]!r}")
                if upload:
                    c.expect(rc == 0, f"{request}: {program[0]} ended {rc}")
                    path = Path(peer_dir, name)
                    got = path.read_bytes() if path.exists() else b""
                    c.expect(got == expected, f"{request}: {len(got)} bytes at the far end, "
                                              f"expected {len(expected)}")
                else:
                    digest = g.ok(f"md5sum /data/{name}; rm -f /data/{name}").split()[0]
                    c.expect(digest == hashlib.md5(expected).hexdigest(),
                             f"{request}: the file in the guest differs")
                c.note(f"{request}: {time.monotonic() - t0:.1f} s")
    finally:
        a.stop()


def exclusive_use(g, line, c):
    dev = "/dev/ttyS1" if line == "uart" else g.ok("usbtty").strip()
    first = Agent(g, f"first_{line}", line, "19200")
    c.require(first.banner_seen(), "no banner")
    second = Agent(g, f"second_{line}", line, "19200", banner_wait=2)
    c.expect(not second.banner_seen(), "a second agent opened the port")
    c.expect(g.sh(f"waiterr second_{line} 'ZOVEVERU ERROR: failed to open serial port' 10")[0]
             == 0, lambda: f"second agent said {second.errors()!r}")
    said = second.errors()
    c.expect(said == b"ZOVEVERU ERROR: failed to open serial port\r\n",
             f"second agent's standard error {said!r}")
    c.expect(second.alive(), "the refused agent did not hold")
    second.stop()
    # An ordinary user who may use the device (as a member of dialout would).
    as_user = f"chmod 666 {dev}; su -s /bin/sh user -c 'timeout 5 sh -c \"exec 3<>{dev}\"'"
    rc, out = g.sh(as_user)
    c.expect(rc != 0, "a non-root open succeeded while the agent held the port")
    c.note(f"non-root open while held: {out.decode(errors='replace').strip()}")
    c.expect(first.stop(), "the first agent did not end")
    rc, out = g.sh(as_user)
    c.expect(rc == 0, f"the port is not free for a user after the agent: {out!r}")
    third = Agent(g, f"third_{line}", line, "19200")
    c.expect(third.banner_seen(), lambda: f"the port is not free for an agent after the "
                                          f"first: {third.errors()!r}")
    third.stop()


UART_BASE = 0x2F8


def uart_registers(g):
    """(line control register, divisor latch) of the guest's second 16550."""
    lcr = UART_BASE + 3
    out = g.ok(f"l=$(inb {lcr}); outb {lcr} $((l | 128)); lo=$(inb {UART_BASE}); "
               f"hi=$(inb {UART_BASE + 1}); outb {lcr} $l; echo $l $lo $hi")
    l, lo, hi = (int(v) for v in out.split())
    return l, lo | hi << 8


def stty_words(g, dev):
    return g.ok(f"stty -a -F {dev}").split()


def line_shows(c, g, line, dev, when, speed, seven_even):
    words = stty_words(g, dev)
    c.expect(f"{speed}" in " ".join(words), f"{when}: stty shows no speed {speed}: {words[:4]}")
    wanted = ["cs7", "parenb", "-parodd"] if seven_even else ["cs8", "-parenb"]
    for w in wanted:
        c.expect(w in words, f"{when}: stty lacks {w}")
    if line == "uart":
        lcr, divisor = uart_registers(g)
        # Word length, stop bits and parity enable; the even-parity select counts only with
        # parity on (the 8250 driver leaves it set on a line without parity).
        shown = lcr & (0x1F if lcr & 0x08 else 0x0F)
        c.expect(shown == (0x1A if seven_even else 0x03), f"{when}: LCR {lcr:#04x}")
        c.expect(divisor == 115200 // speed, f"{when}: divisor {divisor}")


def settings_7e1(g, line, c):
    dev = "/dev/ttyS1" if line == "uart" else g.ok("usbtty").strip()
    a = Agent(g, f"set_{line}", line, "9600 evenpar databits 7")
    c.require(a.banner_seen(), "no banner")
    far = g.connect(line)
    try:
        line_shows(c, g, line, dev, "after start", 9600, True)
        a.request("DX never.bin")
        c.require(a.wait("XY receive: Waiting for remote", 30), "no start of the download")
        line_shows(c, g, line, dev, "during a download", 9600, False)
        far.sendall(b"\x18\x18")
        c.expect(a.wait("XY receive: END", 30), "the canceled download did not end")
        lines = a.since_mark()
        c.expect(status("XY receive: Transfer canceled by remote") in lines, f"lines {lines!r}")
        line_shows(c, g, line, dev, "after the download", 9600, True)
    finally:
        far.close()
        a.stop()


def line_rate_115200(g, line, c):
    # The words ask for 2400; the line runs at the board's 115200 all the same, on the real
    # driver (the 8250's divisor 1 from its 1.8432 MHz clock), through a download and an upload.
    dev = "/dev/ttyS1" if line == "uart" else g.ok("usbtty").strip()
    a = Agent(g, f"rate_{line}", line, "2400 -tandem", rate=115200)
    c.require(a.banner_seen(), lambda: f"no banner: {a.errors()!r}")
    words = stty_words(g, dev)
    c.expect("115200" in words, f"stty shows no 115200: {words[:4]}")
    if line == "uart":
        c.expect(uart_registers(g)[1] == 1, f"divisor {uart_registers(g)[1]}")
    transfer_each(g, line, c, a, [k for k in transfer_kinds() if k[0] in ("UY up.bin", "DY")])


def line_rate_refused(g, line, c):
    # The 16550's clock makes 115200 at most: a faster rate is refused by name, the agent holds,
    # and the line is left at the rate it had.
    before = stty_words(g, "/dev/ttyS1")[:4]
    a = Agent(g, "rate_refused", line, "19200", banner_wait=2, rate=250000)
    try:
        c.expect(not a.banner_seen(), "the agent started at a rate the UART cannot make")
        said = "ZOVEVERU ERROR: ZOVEVERU_COM2_RATE=250000: a rate the device does not take"
        c.expect(g.sh(f"waiterr rate_refused '{said}' 10")[0] == 0,
                 lambda: f"the agent said {a.errors()!r}")
        c.expect(a.errors() == said.encode() + b"\r\n", lambda: f"standard error {a.errors()!r}")
        c.expect(a.alive(), "the refused agent did not hold")
        after = stty_words(g, "/dev/ttyS1")[:4]
        c.expect(after == before, f"the line went from {before} to {after}")
    finally:
        a.stop()


def paced_upload_2400(g, line, c):
    rate = 240  # bytes a second: 2400 bit/s at ten bits a byte
    a = Agent(g, "paced", line, "2400 evenpar databits 7 -tandem")
    c.require(a.banner_seen(), "no banner")
    relay = Relay(g.connect(line), rate=rate)
    relay.start()
    with tempfile.TemporaryDirectory() as peer_dir:
        try:
            a.request("U1 paced.bin")
            c.require(a.wait("XY send: Waiting for remote", 30), "no start")
            t0 = time.monotonic()
            rx = subprocess.Popen(["rx", "-c", "paced.bin"], stdin=relay.program_end,
                                  stdout=relay.program_end, stderr=subprocess.PIPE, cwd=peer_dir)
            c.expect(a.wait("XY send: Packet 2", 60), "no second packet")
            line_shows(c, g, line, "/dev/ttyS1", "during the upload", 2400, False)
            finished = a.wait("XY send: END", 120)
            took = time.monotonic() - t0
            c.expect(finished, lambda: f"no END; {a.since_mark()!r}")
            c.expect(end(rx, 20) == 0, f"rx: {rx.stderr.read()!r}")
            lines = a.since_mark()
            c.expect(b"Attempt" not in lines and b"XYERROR" not in lines, f"lines {lines!r}")
            numbers = block_numbers(bytes(relay.from_line))
            c.expect(numbers == [1, 2, 3], f"blocks on the line {numbers}")
            got = Path(peer_dir, "paced.bin")
            c.expect(got.exists() and got.read_bytes() == PACED, "rx's file differs")
            c.expect(took >= 3 * 1029 / rate * 0.9, f"the line was not paced: {took:.1f} s")
            c.note(f"paced upload: {took:.1f} s, blocks {numbers}")
            line_shows(c, g, line, "/dev/ttyS1", "after the upload", 2400, True)
        finally:
            relay.stop()
            a.stop()


def silent_far_end(g, line, c):
    a = Agent(g, "silent", line, "19200 -tandem")
    c.require(a.banner_seen(), "no banner")
    relay = Relay(g.connect(line), cut=20000)
    relay.start()
    with tempfile.TemporaryDirectory() as peer_dir:
        try:
            Path(peer_dir, "dl-s.bin").write_bytes(DATA)
            sb = subprocess.Popen(["sb", "-k", "dl-s.bin"], stdin=relay.program_end,
                                  stdout=relay.program_end, stderr=subprocess.DEVNULL,
                                  cwd=peer_dir)
            a.request("DY")
            finished = a.wait("XY receive: END", 120)
            seen = time.monotonic()
            sb.kill()
            sb.wait()
            lines = a.since_mark()
            c.expect(finished, f"no END; {lines[-300:]!r}")
            c.require(relay.silent_at is not None, "the far end never went silent")
            waited = seen - relay.silent_at
            c.expect(b"XYERROR: " in lines and b"complete" not in lines, f"lines {lines[-300:]!r}")
            # At least one long wait, and not much more than the two a block can take.
            c.expect(LONG_WAIT * 0.8 <= waited <= 3 * LONG_WAIT + 5, f"END after {waited:.1f} s")
            c.note(f"silent far end: END {waited:.1f} s after the line fell silent; "
                   f"{lines.split(TERMINATOR)[-3].decode(errors='replace')!r}")
        finally:
            relay.stop()
            g.sh("rm -f /data/dl-s.bin")
            a.stop()


def cpu_and_wakeups(g, line, c):
    host = HostAgent(g.agent)
    try:
        host_idle = measure(host.usage, SAMPLE)
        host.p.stdin.write(b"DX never.bin\x04")
        host.p.stdin.flush()
        time.sleep(0.5)
        host_wait = measure(host.usage, SAMPLE)
    finally:
        host.close()
    # How much slower the guest's CPU is than this machine's: the same shell loop in both.
    loop = "i=0; while [ $i -lt 100000 ]; do i=$((i+1)); done"
    t0 = time.monotonic()
    subprocess.run(["busybox", "sh", "-c", loop], check=True)
    host_loop = time.monotonic() - t0
    t0 = time.monotonic()
    g.ok(loop)
    slowdown = max(1.0, (time.monotonic() - t0) / host_loop)
    results = {}
    for line in LINES:
        a = Agent(g, f"idle_{line}", line, "19200 -tandem")
        c.require(a.banner_seen(), "no banner")
        time.sleep(1)
        results[line, "idle"] = LIVE_IDLE[line] = measure(a.usage, SAMPLE)
        if line == "uart":
            a.request("DX never.bin")
            c.require(a.wait("XY receive: Waiting for remote", 30), "no download start")
            results[line, "long wait"] = measure(a.usage, SAMPLE)
        a.stop()
    c.note(f"host pty: idle {host_idle[0]:.3f} CPU, {host_idle[1]:.1f} wake-ups/s; long wait "
           f"{host_wait[0]:.3f} CPU, {host_wait[1]:.1f} wake-ups/s; guest slower x{slowdown:.1f}")
    for (line, state), (cpu, wakes) in results.items():
        ref_cpu, ref_wakes = host_idle if state == "idle" else host_wait
        c.note(f"guest {line} {state}: {cpu:.3f} CPU, {wakes:.1f} wake-ups/s")
        c.expect(wakes <= 2 * ref_wakes + 5,
                 f"{line} {state}: {wakes:.1f} wake-ups/s against {ref_wakes:.1f} on a pty")
        c.expect(cpu <= 3 * slowdown * ref_cpu + 0.02,
                 f"{line} {state}: CPU {cpu:.3f} against {ref_cpu:.4f} on a pty "
                 f"(guest x{slowdown:.1f} slower)")


# CPU share and wake-ups a second of an idle agent on each live line, measured once a run.
LIVE_IDLE = {}


def live_idle(g, line):
    """CPU share and wake-ups a second of an idle agent on a live `line`, measured once."""
    if line not in LIVE_IDLE:
        a = Agent(g, f"idle_{line}", line, "19200 -tandem")
        time.sleep(1)
        LIVE_IDLE[line] = measure(a.usage, SAMPLE)
        a.stop()
    return LIVE_IDLE[line]


def unplug_during(g, c, activity):
    """Unplugs the adapter while the agent is idle, uploading or downloading: failure lines and
    END for a transfer, the agent alive and not spinning afterwards, and the adapter usable again
    once plugged back."""
    name = f"unplug_{activity}"
    live_cpu, live_wakes = live_idle(g, "usb")
    device = g.ok("usbtty").strip()
    a = Agent(g, name, "usb", "19200 -tandem")
    c.require(a.banner_seen(), "no banner")
    # A fifth of the file moved, the far end holds still (see below).
    relay = Relay(g.connect("usb"), hold_after=len(DATA) // 5)
    relay.start()
    peer_dir = tempfile.TemporaryDirectory()
    p = None
    try:
        if activity == "upload":
            a.request("UY up.bin")
            c.require(a.wait("XY send: Waiting for remote", 30), "no start")
            p = subprocess.Popen(["rb"], stdin=relay.program_end, stdout=relay.program_end,
                                 stderr=subprocess.DEVNULL, cwd=peer_dir.name)
            c.require(a.wait("XY send: Packet 10", 120), "no tenth packet")
        elif activity == "download":
            Path(peer_dir.name, "dl-u.bin").write_bytes(DATA)
            p = subprocess.Popen(["sb", "-k", "dl-u.bin"], stdin=relay.program_end,
                                 stdout=relay.program_end, stderr=subprocess.DEVNULL,
                                 cwd=peer_dir.name)
            a.request("DY")
            c.require(a.wait("XY receive: Packet 10", 120), "no tenth packet")
        # qemu 7.2 can crash when its adapter goes while bytes from the far end are on their way
        # in, so the far end holds still for the unplug: the agent is mid-transfer all the same,
        # waiting for the next block or its answer.
        relay.paused = True
        time.sleep(0.5)
        before = a.since_mark()
        c.require(b"END" not in before, f"over before the unplug: {before[-100:]!r}")
        g.unplug_usb()
        try:
            if p is not None:
                final = "XY send: END" if activity == "upload" else "XY receive: END"
                ended = a.wait(final, 60)
                lines = a.since_mark()
                c.expect(ended, lambda: f"no END after the unplug; lines {lines[-200:]!r}, "
                                        f"standard error {a.errors()!r}")
                c.expect(b"XYERROR: " in lines or b"Transfer failed" in lines,
                         f"no failure line: {lines[-200:]!r}")
            c.expect(a.alive(), "the agent did not live on")
            time.sleep(1)
            cpu, wakes = measure(a.usage, SAMPLE)
            c.note(f"after the unplug: {cpu:.3f} CPU, {wakes:.1f} wake-ups/s (live idle "
                   f"{live_cpu:.3f}, {live_wakes:.1f}); standard error {a.errors()!r}")
            c.expect(wakes <= 2 * live_wakes + 5,
                     f"the hung-up agent spins: {wakes:.1f} wake-ups/s against {live_wakes:.1f}")
            c.expect(cpu <= 3 * live_cpu + 0.02,
                     f"the hung-up agent burns CPU: {cpu:.3f} against {live_cpu:.3f}")
        finally:
            g.plug_usb()
            c.expect(g.sh("n=0; while [ -z \"$(usbtty)\" ] && [ $n -lt 300 ]; do "
                          "sleep 0.1; n=$((n+1)); done; usbtty | grep -q .")[0] == 0,
                     "the adapter did not come back")
            # The agent, still alive, has given the dead device back, so the adapter keeps
            # its name and a host set up for it finds it.
            back = g.ok("usbtty").strip()
            c.expect(back == device, f"the adapter came back as {back}, not {device}")
    finally:
        if p is not None:
            p.kill()
            p.wait()
        relay.stop()
        peer_dir.cleanup()
        a.stop()
    again = Agent(g, name + "_again", "usb", "19200 -tandem")
    c.expect(again.banner_seen(), lambda: f"no agent on the re-plugged adapter: {again.errors()!r}")
    far = g.connect("usb")
    try:
        again.request("T back")
        c.expect(read_for(far, b"back", 15) == b"back", "no text through the re-plugged adapter")
    finally:
        far.close()
        again.stop()


def unplug_idle(g, line, c):
    unplug_during(g, c, "idle")


def unplug_mid_upload(g, line, c):
    unplug_during(g, c, "upload")


def unplug_mid_download(g, line, c):
    unplug_during(g, c, "download")


# The table of cases, in the order they run. Each gets the guest, its line and its Check.
CASES = (
    Case(banner_text_echo, LINES),
    Case(transfers, LINES),
    Case(exclusive_use, LINES),
    Case(settings_7e1, LINES),
    Case(line_rate_115200, LINES),
    Case(line_rate_refused, ("uart",)),
    # qemu's UART holds its transmitter back while the far end does not read, and the driver's
    # queue fills as on a real line; its FTDI adapter has no such transmitter, so the paced line
    # is the UART's alone.
    Case(paced_upload_2400, ("uart",)),
    Case(silent_far_end, ("uart",)),
    Case(cpu_and_wakeups),
    Case(unplug_idle, ("usb",)),
    Case(unplug_mid_upload, ("usb",)),
    Case(unplug_mid_download, ("usb",)),
)
