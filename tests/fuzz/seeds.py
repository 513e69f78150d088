#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into tests/fuzz/corpus/<target>/.

Each seed is one well-formed input in the layout its target reads (see the comment at the top of
each target). Files the fuzzers found are kept beside them under names of their own; this script
only ever rewrites the seed-*.bin files.
"""
import pathlib

HERE = pathlib.Path(__file__).resolve().parent


def characteristics():
    # The text ends at its NUL; the byte after it sizes ComOpen's message buffer.
    return [
        b"COM1 9600 evenpar databits 7",
        b"com2: 2400 tandem nopar databits 8 stopbits 1 xonchar Q xoffchar S",
        b"COM3 19200 -tandem tandem",
        b"COM9 9600",
        b"COM6\tmarkpar\r\nstopbits 2",
        b"COM1 databits\x00\x05",
        b"COM4 00000000009600 spacepar oddpar\x00\x50",
    ]


def stdin(data):
    """Records of standard input chunks of at most 128 bytes."""
    out = b""
    while data:
        chunk, data = data[:128], data[128:]
        out += bytes([len(chunk) - 1]) + chunk
    return out


def line(data):
    return bytes([0x80 | (len(data) - 1)]) + data


def host_requests():
    long_request = b"T" + b"x" * 526 + b"\x04"  # 528 bytes: one record of 33 x 16
    return [
        stdin(b"T hello\x04"),
        stdin(b"t\x04T\x04TX\x04THello\x04T ab\x00cd\x04"),
        line(b"echo\x00me") + stdin(b"T ab") + line(b"\x13\x11") + stdin(b"c\x04\x04"),
        stdin(b"DX received.bin\x04"),
        stdin(b"UY f\x04"),
        stdin(b"U1   f\x04ux\x04"),
        stdin(b"Dq name\x04U\x04UY\x04") + stdin(b"DY\x04"),
        bytes([0xC0 | 32]) + long_request[:528] + stdin(b"T ok\x04"),
        stdin(b"DX " + b"n" * 80 + b"\x04UX " + b"n" * 79 + b"\x04"),
    ]


def data_block(payload, long=False, stray=None):
    flags = (1 if long else 0) | (0 if stray is None else 2)
    return bytes([0, len(payload), flags]) + (b"" if stray is None else bytes([stray])) + payload


def block_zero(name, size, long=False):
    return bytes([1, 1 if long else 0, len(name)]) + name + bytes([len(size)]) + size


def raw(data):
    return bytes([2, len(data)]) + data


CAN, SILENCE = bytes([4]), bytes([7])
# The end of a file: EOT, and EOT again when the receiver answers it with NAK.
EOT = bytes([3, 3])


def corrupt(payload, where, change):
    return bytes([5, len(payload), 0]) + payload + bytes([where, change])


def misnumbered(payload, offset):
    return bytes([6, offset, len(payload), 0]) + payload


def receiver():
    X, Y = bytes([0]), bytes([1])
    return [
        X + data_block(b"hello") + data_block(b"world", long=True) + EOT,
        X + SILENCE * 7 + data_block(b"checksum") + EOT,
        X + corrupt(b"bad", 10, 1) + data_block(b"good") + misnumbered(b"ahead", 0) + CAN,
        Y + block_zero(b"a.txt", b"300") + SILENCE + data_block(b"one") + data_block(b"two")
        + data_block(b"three") + EOT,
        Y + block_zero(b"../up/there.bin", b" +1025 13723155 100644") + SILENCE
        + data_block(b"k", long=True) + data_block(b"rest") + EOT,
        Y + block_zero(b"", b""),
        Y + block_zero(b"/tmp/zv-absolute", b"-5") + data_block(b"early") + EOT,
        Y + raw(b"\x01\x00\xffshort") + SILENCE,
        # Past block 255, where the number on the wire wraps.
        X + data_block(b"") * 300 + EOT,
        Y + block_zero(b"big", b"70000", long=True) + SILENCE + data_block(b"", long=True) * 69
        + data_block(b"end") + EOT,
        # Noise where a header is due: a stray 0x04 before a block, a block whose start byte
        # became 0x04, and an EOT that is not sent again.
        X + data_block(b"one") + data_block(b"two", stray=4) + data_block(b"three") + EOT,
        Y + block_zero(b"n.bin", b"384") + SILENCE + data_block(b"a") + corrupt(b"b", 0, 4)
        + data_block(b"b") + EOT,
        X + data_block(b"last") + bytes([3]) + SILENCE,
    ]


def telnet():
    # Piece size and room for data, then what a server sends: ser2net's greeting and answers,
    # data with doubled IAC, an overlong subnegotiation, one cut by a command, one left open.
    iac = b"\xff"
    greeting = (iac + b"\xfb\x03" + iac + b"\xfd\x03" + iac + b"\xfb\x01" + iac + b"\xfe\x01"
                + iac + b"\xfd\x00" + iac + b"\xfb\x00" + iac + b"\xfd\x2c")

    def sb(command, value):
        return iac + b"\xfa\x2c" + bytes([command]) + value + iac + b"\xf0"

    answers = (sb(101, b"\x00\x00\x4b\x00") + sb(102, b"\x08") + sb(103, b"\x01")
               + sb(104, b"\x01") + sb(105, b"\x01") + sb(112, b"\x01") + sb(107, b"\x30"))
    return [
        b"\x00\x3f" + greeting + answers + b"data" + iac + iac + b"\r\x00\n",
        b"\x02\x00" + greeting + sb(101, b"\x00\x01" + iac + iac + b"\x00") + b"x",
        b"\x06\x07" + iac + b"\xfa\x2c\x66" + b"\x07" * 40 + iac + b"\xf0ok",
        b"\x01\x01" + iac + b"\xfa\x2c\x66\x07" + iac + b"\xfb\x18" + iac + b"\xfd\x1f" + b"z",
        b"\x05\x03" + sb(108, b"") + b"held" + sb(109, b"") + iac + b"\xfa\x2c\x65never",
        b"\x3f\x3f" + (iac + b"\xfb\x18") * 1500,
    ]


def main():
    for target, seeds in [("characteristics", characteristics()),
                          ("host_requests", host_requests()),
                          ("receiver", receiver()),
                          ("telnet", telnet())]:
        folder = HERE / "corpus" / target
        folder.mkdir(parents=True, exist_ok=True)
        for old in folder.glob("seed-*.bin"):
            old.unlink()
        for i, seed in enumerate(seeds):
            (folder / f"seed-{i:02d}.bin").write_bytes(seed)


if __name__ == "__main__":
    main()
