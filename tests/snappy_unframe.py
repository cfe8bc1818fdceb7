#!/usr/bin/python3
# Decodes a Snappy framing stream from standard input to standard output with python-snappy's
# framing decoder. Debian's build of its CRC-32C helper fails on Python 3.11, so the decoder is
# given a CRC-32C of its own (checked against the standard check value first).
import sys

import snappy
import snappy.snappy as impl

_TABLE = []
for i in range(256):
    c = i
    for _ in range(8):
        c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
    _TABLE.append(c)


def crc32c(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc = _TABLE[(crc ^ b) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFFFFFF


assert crc32c(b"123456789") == 0xE3069283
impl._crc32c = crc32c
snappy.stream_decompress(sys.stdin.buffer, sys.stdout.buffer)
