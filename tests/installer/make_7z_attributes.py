"""Writes a small 7z archive (Copy coder, plain header) whose entries carry chosen Windows
attributes, from the published 7z layout, for the installer's attribute tests. 7-Zip writers on
Linux store Unix modes only, so hidden and system bits need a writer of their own; the tests check
what this script wrote with `7zz l -slt` before they trust it.

usage: make_7z_attributes.py <archive> <name>=<hex attributes> ...
Each file's content is its name repeated; a name ending in "/" is a folder.
"""
import struct
import sys
import zlib


def number(value):
    """The 7z variable-length number: the first byte's leading ones count the extra bytes."""
    for extra in range(9):
        if extra == 8 or value < (1 << (7 * (extra + 1))):
            break
    if extra == 8:
        return b'\xff' + struct.pack('<Q', value)
    high = value >> (8 * extra)
    first = (0xff00 >> extra) & 0xff | high
    return bytes([first]) + value.to_bytes(8, 'little')[:extra]


def bits(flags):
    out = bytearray((len(flags) + 7) // 8)
    for i, flag in enumerate(flags):
        if flag:
            out[i // 8] |= 0x80 >> (i % 8)
    return bytes(out)


path = sys.argv[1]
entries = []
for spec in sys.argv[2:]:
    name, attributes = spec.rsplit('=', 1)
    folder = name.endswith('/')
    name = name.rstrip('/')
    content = b'' if folder else (name.encode() * 64)
    entries.append((name, int(attributes, 16), folder, content))

streams = [e for e in entries if not e[2] and e[3]]
packed = b''.join(e[3] for e in streams)

header = bytearray(b'\x01')  # kHeader
if streams:
    header += b'\x04'  # kMainStreamsInfo
    header += b'\x06' + number(0) + number(1) + b'\x09' + number(len(packed)) + b'\x00'  # kPackInfo
    header += b'\x07\x0b' + number(1) + b'\x00'  # kUnPackInfo, kFolder, one folder, not external
    header += number(1) + b'\x01\x00'  # one coder: id size 1, id 00 (Copy)
    header += b'\x0c' + number(len(packed)) + b'\x00'  # kCodersUnPackSize, kEnd
    header += b'\x08\x0d' + number(len(streams))  # kSubStreamsInfo, kNumUnPackStream
    if len(streams) > 1:
        header += b'\x09' + b''.join(number(len(e[3])) for e in streams[:-1])
    header += b'\x0a\x01' + b''.join(struct.pack('<I', zlib.crc32(e[3])) for e in streams)  # kCRC
    header += b'\x00'  # end of substreams
    header += b'\x00'  # end of streams info

header += b'\x05' + number(len(entries))  # kFilesInfo
empty = [not (not e[2] and e[3]) for e in entries]
if any(empty):
    data = bits(empty)
    header += b'\x0e' + number(len(data)) + data  # kEmptyStream
    empty_files = [not e[2] for e, is_empty in zip(entries, empty) if is_empty]
    data = bits(empty_files)
    header += b'\x0f' + number(len(data)) + data  # kEmptyFile
names = b'\x00' + b''.join(e[0].encode('utf-16-le') + b'\x00\x00' for e in entries)
header += b'\x11' + number(len(names)) + names  # kName, not external
attributes = b'\x01\x00' + b''.join(struct.pack('<I', e[1] | (0x10 if e[2] else 0)) for e in entries)
header += b'\x15' + number(len(attributes)) + attributes  # kWinAttributes, all defined
header += b'\x00'  # end of files info
header += b'\x00'  # end of header

start = struct.pack('<QQI', len(packed), len(header), zlib.crc32(header))
signature = b'7z\xbc\xaf\x27\x1c\x00\x04' + struct.pack('<I', zlib.crc32(start)) + start
with open(path, 'wb') as f:
    f.write(signature + packed + bytes(header))
