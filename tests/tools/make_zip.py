#!/usr/bin/env python3
"""Writes a ZIP archive exactly as described, for tests of the agent's ZIP reader.

Usage: make_zip.py SPEC.json OUT.zip

SPEC is {"entries": [...]} where each entry has:
  name_hex   the stored name, as hex bytes (so names may hold backslashes, NULs or any bytes)
  utf8       set the UTF-8 name flag (default: true when the name is valid UTF-8 and not ASCII)
  unicode_path_hex  a UTF-8 name for Info-ZIP's Unicode Path extra field (0x7075), as hex bytes
  kind       "file" (default), "dir" or "link"
  data_hex   the content (a file's bytes, a link's target), as hex bytes
  repeat     the content is repeated this many times (default 1)
  size       the uncompressed size written in the headers (default: the true one)
  method     0 stored, 8 deflate, 9 Deflate64, 12 bzip2, 14 LZMA, 93 Zstandard, 95 XZ
             (default 8)

Unlike Python's zipfile module it keeps any name and writes every method the agent reads. A large
`repeat` of stored, deflated or Deflate64 content is written without holding it whole, so a
small archive can expand to gigabytes.
"""

import json
import lzma
import bz2
import struct
import subprocess
import sys
import zlib


class Deflate64Writer:
    """A Deflate64 stream in one block of the fixed codes: literals, and each run of one byte as
    that byte followed by copies at distance 1 of up to 65538 bytes (length code 285 with its 16
    extra bits, which only Deflate64 has)."""

    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.nbits = 0
        self.run_byte = None
        self.run = 0
        self.bits(1, 1)  # the final block
        self.bits(1, 2)  # of the fixed codes

    def bits(self, value, n):
        self.acc |= value << self.nbits
        self.nbits += n
        while self.nbits >= 8:
            self.out.append(self.acc & 0xFF)
            self.acc >>= 8
            self.nbits -= 8

    def code(self, code, n):  # Huffman codes go most significant bit first
        self.bits(int(format(code, "0%db" % n)[::-1], 2), n)

    def symbol(self, sym):
        if sym < 144:
            self.code(0x30 + sym, 8)
        elif sym < 256:
            self.code(0x190 + sym - 144, 9)
        elif sym < 280:
            self.code(sym - 256, 7)
        else:
            self.code(0xC0 + sym - 280, 8)

    def flush_run(self):
        if self.run_byte is None:
            return
        self.symbol(self.run_byte)
        left = self.run - 1
        while left >= 3:
            n = min(left, 65538)
            self.symbol(285)
            self.bits(n - 3, 16)
            self.code(0, 5)  # distance code 0: distance 1
            left -= n
        for _ in range(left):
            self.symbol(self.run_byte)
        self.run_byte = None
        self.run = 0

    def feed(self, data):
        if data and data.count(data[0]) == len(data) and data[0] == self.run_byte:
            self.run += len(data)
            return
        for b in data:
            if b == self.run_byte:
                self.run += 1
            else:
                self.flush_run()
                self.run_byte = b
                self.run = 1

    def finish(self):
        self.flush_run()
        self.symbol(256)
        if self.nbits:
            self.bits(0, 8 - self.nbits)
        return bytes(self.out)


def encode(method, chunk, repeat):
    """The compressed bytes, the CRC-32 and the size of `chunk` repeated `repeat` times."""
    crc = 0
    for _ in range(repeat):
        crc = zlib.crc32(chunk, crc)
    size = len(chunk) * repeat
    if method == 0:
        return chunk * repeat, crc, size
    if method == 8:
        # Blocks that end in a full flush depend on nothing before them: those of a megabyte of
        # the content are compressed once and repeated, then an empty final block ends the stream.
        def blocks(data):
            c = zlib.compressobj(6, zlib.DEFLATED, -15)
            return c.compress(data) + c.flush(zlib.Z_FULL_FLUSH)
        group = max(1, min(repeat, (1 << 20) // max(1, len(chunk))))
        whole, rest = divmod(repeat, group)
        stream = blocks(chunk * group) * whole + (blocks(chunk * rest) if rest else b"")
        return stream + b"\x03\x00", crc, size
    if method == 9:
        w = Deflate64Writer()
        for _ in range(repeat):
            w.feed(chunk)
        return w.finish(), crc, size
    return compress(method, chunk * repeat), crc, size


def compress(method, data):
    if method == 0:
        return data
    if method == 8:
        c = zlib.compressobj(6, zlib.DEFLATED, -15)
        return c.compress(data) + c.flush()
    if method == 12:
        return bz2.compress(data)
    if method == 14:
        # ZIP's LZMA: version 9.20, the properties' size, the properties, then raw LZMA1 data.
        filt = {"id": lzma.FILTER_LZMA1, "dict_size": 1 << 20}
        props = lzma._encode_filter_properties(filt)
        raw = lzma.compress(data, format=lzma.FORMAT_RAW, filters=[filt])
        return struct.pack("<BBH", 9, 20, len(props)) + props + raw
    if method == 93:
        return subprocess.run(["zstd", "-q", "-c"], input=data, check=True,
                              stdout=subprocess.PIPE).stdout
    if method == 95:
        return lzma.compress(data, format=lzma.FORMAT_XZ)
    raise SystemExit(f"unknown method {method}")


def main():
    spec = json.load(open(sys.argv[1]))
    out = bytearray()
    central = bytearray()
    for e in spec["entries"]:
        name = bytes.fromhex(e["name_hex"])
        kind = e.get("kind", "file")
        chunk = bytes.fromhex(e.get("data_hex", ""))
        repeat = e.get("repeat", 1)
        method = e.get("method", 8) if kind == "file" else 0
        if kind == "dir":
            chunk = b""
        try:
            utf8_default = not name.isascii() and name.decode("utf-8") is not None
        except UnicodeDecodeError:
            utf8_default = False
        flags = 0x800 if e.get("utf8", utf8_default) else 0
        if method == 14:
            flags |= 0x2  # the LZMA data ends with an end marker
        comp, crc, true_size = encode(method, chunk, repeat)
        size = e.get("size", true_size)
        mode = {"file": 0o100644, "dir": 0o040755, "link": 0o120777}[kind]
        external = (mode << 16) | (0x10 if kind == "dir" else 0)
        version = 63 if method in (14, 93, 95) else 21 if method == 9 else 20
        extra = b""
        if "unicode_path_hex" in e:
            utf8_name = bytes.fromhex(e["unicode_path_hex"])
            field = struct.pack("<BI", 1, zlib.crc32(name)) + utf8_name
            extra = struct.pack("<HH", 0x7075, len(field)) + field
        offset = len(out)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, version, flags, method, 0, 0x21,
                           crc, len(comp), size, len(name), len(extra))
        out += name + extra + comp
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | 63, version, flags,
                               method, 0, 0x21, crc, len(comp), size, len(name), len(extra), 0,
                               0, 0, external, offset)
        central += name + extra
    count = len(spec["entries"])
    out_offset = len(out)
    out += central
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, len(central), out_offset, 0)
    open(sys.argv[2], "wb").write(out)


if __name__ == "__main__":
    main()
