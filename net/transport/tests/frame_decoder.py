#!/usr/bin/env python3
"""Decodes a file of framed transport commands and prints one line per command.

Written from the wire format's own tables, apart from the C++ reader, so the
tests can check that frames our writer produces mean what the format says:

  version 1: 0x17 0x24, type (u8), payload length (u16)
  version 2: 0x11 0x30, type (u16), payload length, command number,
             acknowledged number, flags, header length (u32 each);
             flags: 1 command number, 2 acknowledged number, 4 loss-tolerant,
             8 first part, 16 last part
  version 3: "V3", type, payload length, flags, header length (u16 each),
             then (id u8, length u8, value) entries up to the header length;
             flags: 1 loss-tolerant, 2 first part, 4 last part; entry 1 holds
             command number (u32), acknowledged number (u32), flags (u16: 1
             command number, 2 acknowledged number), u16 0
  all little-endian; payloads of at most 32768 bytes; version 1 and 2
  payloads are rotated right by one bit except for the exempt types below.

Usage: frame_decoder.py FILE...; for each file a line "# <file name>", then
one line per command, or "# malformed: <reason>" for a file that breaks the
format (the exit status is then 2).

Output per command:
  v=<version> type=<code> flags=<first 1 | last 2 | loss-tolerant 4>
  cn=<n> an=<n> hascn=<0|1> hasan=<0|1> sub=<id:hex,...> payload=<hex>
"""

import struct
import sys

UNROTATED = {46, 65, 71, 72, 75, 76, 106, 107, 116, 117, 118, 119}
SUB_HEADER_LENGTHS = {0: 0, 1: 12, 2: 4, 3: 16, 4: 12}
MAX_PAYLOAD = 32768


class Malformed(Exception):
    pass


def unrotate(payload):
    """Rotates the bit string left by one bit (the reverse of the writer)."""
    if not payload:
        return payload
    bits = int.from_bytes(payload, "big")
    width = 8 * len(payload)
    top = bits >> (width - 1)
    bits = ((bits << 1) & ((1 << width) - 1)) | top
    return bits.to_bytes(len(payload), "big")


def take(data, at, count):
    if at + count > len(data):
        raise Malformed("truncated at offset %d (need %d bytes)" % (at, count))
    return data[at:at + count], at + count


def decode(data):
    at = 0
    lines = []
    while at < len(data):
        magic, at = take(data, at, 2)
        sub = {}
        cn = an = 0
        has_cn = has_an = False
        flags = 0
        if magic == b"\x17\x24":
            version = 1
            fields, at = take(data, at, 3)
            ctype, length = struct.unpack("<BH", fields)
        elif magic == b"\x11\x30":
            version = 2
            fields, at = take(data, at, 22)
            ctype, length, cn, an, raw, header_length = struct.unpack("<HIIIII", fields)
            if header_length < 24 or header_length > 16384:
                raise Malformed("header length %d" % header_length)
            _, at = take(data, at, header_length - 24)
            has_cn, has_an = bool(raw & 1), bool(raw & 2)
            flags = (1 if raw & 8 else 0) | (2 if raw & 16 else 0) | (4 if raw & 4 else 0)
        elif magic == b"V3":
            version = 3
            fields, at = take(data, at, 8)
            ctype, length, raw, header_length = struct.unpack("<HHHH", fields)
            if header_length < 10:
                raise Malformed("header length %d" % header_length)
            entries, at = take(data, at, header_length - 10)
            pos = 0
            while pos < len(entries):
                if pos + 2 > len(entries):
                    raise Malformed("entry head runs past the header")
                ident, size = entries[pos], entries[pos + 1]
                value = entries[pos + 2:pos + 2 + size]
                if size == 0 or len(value) != size:
                    raise Malformed("entry %d of length %d does not fit" % (ident, size))
                if ident in SUB_HEADER_LENGTHS and size != SUB_HEADER_LENGTHS[ident]:
                    raise Malformed("entry %d has length %d" % (ident, size))
                sub[ident] = value
                pos += 2 + size
            if 1 in sub:
                cn, an, low, zero = struct.unpack("<IIHH", sub[1])
                has_cn, has_an = bool(low & 1), bool(low & 2)
                if zero != 0:
                    raise Malformed("entry 1 padding %d" % zero)
            flags = (1 if raw & 2 else 0) | (2 if raw & 4 else 0) | (4 if raw & 1 else 0)
        else:
            raise Malformed("magic %s" % magic.hex())
        if length > MAX_PAYLOAD:
            raise Malformed("payload length %d" % length)
        payload, at = take(data, at, length)
        if version != 3 and ctype not in UNROTATED:
            payload = unrotate(payload)
        subs = ",".join("%d:%s" % (k, v.hex()) for k, v in sorted(sub.items()))
        lines.append("v=%d type=%d flags=%d cn=%d an=%d hascn=%d hasan=%d sub=%s payload=%s" % (
            version, ctype, flags, cn, an, has_cn, has_an, subs, payload.hex()))
    return lines


def main():
    status = 0
    for path in sys.argv[1:]:
        with open(path, "rb") as f:
            data = f.read()
        print("# %s" % path.rsplit("/", 1)[-1])
        try:
            lines = decode(data)
        except Malformed as e:
            print("# malformed: %s" % e)
            status = 2
            continue
        for line in lines:
            print(line)
    return status


if __name__ == "__main__":
    sys.exit(main())
