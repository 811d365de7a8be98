#!/usr/bin/env python3
"""Writes a ZIP archive exactly as described, for tests of the agent's ZIP reader.

Usage: make_zip.py SPEC.json OUT.zip

SPEC is {"entries": [...]} where each entry has:
  name_hex   the stored name, as hex bytes (so names may hold backslashes, NULs or any bytes)
  utf8       set the UTF-8 name flag (default: true when the name is valid UTF-8 and not ASCII)
  kind       "file" (default), "dir" or "link"
  data_hex   the content (a file's bytes, a link's target), as hex bytes
  repeat     the content is repeated this many times (default 1)
  size       the uncompressed size written in the headers (default: the true one)
  method     0 stored, 8 deflate, 12 bzip2, 14 LZMA, 93 Zstandard, 95 XZ (default 8)

Unlike Python's zipfile module it keeps any name and writes every method the agent reads.
"""

import json
import lzma
import bz2
import struct
import subprocess
import sys
import zlib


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
        data = bytes.fromhex(e.get("data_hex", "")) * e.get("repeat", 1)
        method = e.get("method", 8) if kind == "file" else 0
        if kind == "dir":
            data = b""
        try:
            utf8_default = not name.isascii() and name.decode("utf-8") is not None
        except UnicodeDecodeError:
            utf8_default = False
        flags = 0x800 if e.get("utf8", utf8_default) else 0
        if method == 14:
            flags |= 0x2  # the LZMA data ends with an end marker
        comp = compress(method, data)
        crc = zlib.crc32(data)
        size = e.get("size", len(data))
        mode = {"file": 0o100644, "dir": 0o040755, "link": 0o120777}[kind]
        external = (mode << 16) | (0x10 if kind == "dir" else 0)
        version = 63 if method in (14, 93, 95) else 20
        offset = len(out)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, version, flags, method, 0, 0x21,
                           crc, len(comp), size, len(name), 0)
        out += name + comp
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | 63, version, flags,
                               method, 0, 0x21, crc, len(comp), size, len(name), 0, 0, 0,
                               0, external, offset)
        central += name
    count = len(spec["entries"])
    out_offset = len(out)
    out += central
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, len(central), out_offset, 0)
    open(sys.argv[2], "wb").write(out)


if __name__ == "__main__":
    main()
