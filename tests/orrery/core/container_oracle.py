"""Reads and writes the graph's serialised containers from the documented byte layout.

  read   hex on stdin -> one line per item: "<key> <tag> <value>", nested containers indented
  write  prints the hex of a fixed sample container
"""
import struct
import sys
import uuid

CONTAINER = uuid.UUID('EC4CCD7B-F1B5-41FA-B446-562215165A3F').bytes_le
BUFFER = uuid.UUID('114D347C-E890-418D-81C8-284141BE2E97').bytes_le


def read(data, at, depth, out):
    assert data[at:at + 16] == CONTAINER, 'format mark'
    assert data[at + 16] == 1, 'version'
    (count,) = struct.unpack_from('<I', data, at + 17)
    at += 21
    for _ in range(count):
        key = str(uuid.UUID(bytes_le=bytes(data[at:at + 16]))).upper()
        (tag,) = struct.unpack_from('<i', data, at + 16)
        at += 20
        pad = '  ' * depth
        if tag == 1:
            out.append('%s%s 1 %d' % (pad, key, data[at])); at += 1
        elif tag == 2:
            out.append('%s%s 2 %d' % (pad, key, struct.unpack_from('<i', data, at)[0])); at += 4
        elif tag == 3:
            out.append('%s%s 3 %d' % (pad, key, struct.unpack_from('<Q', data, at)[0])); at += 8
        elif tag == 4:
            out.append('%s%s 4 %r' % (pad, key, struct.unpack_from('<f', data, at)[0])); at += 4
        elif tag == 5:
            out.append('%s%s 5 %r' % (pad, key, struct.unpack_from('<d', data, at)[0])); at += 8
        elif tag == 6:
            (n,) = struct.unpack_from('<I', data, at)
            out.append('%s%s 6 %s' % (pad, key, bytes(data[at + 4:at + 4 + n]).hex())); at += 4 + n
        elif tag == 7 and data[at:at + 16] == BUFFER:
            (n,) = struct.unpack_from('<I', data, at + 16)
            out.append('%s%s buffer %s' % (pad, key, bytes(data[at + 20:at + 20 + n]).hex())); at += 20 + n
        elif tag == 7:
            out.append('%s%s container' % (pad, key))
            at = read(data, at, depth + 1, out)
        else:
            raise ValueError('tag %d' % tag)
    return at


def item(key, tag, payload):
    return uuid.UUID(key).bytes_le + struct.pack('<i', tag) + payload


def container(items):
    return CONTAINER + bytes([1]) + struct.pack('<I', len(items)) + b''.join(items)


if sys.argv[1] == 'read':
    data = bytes.fromhex(sys.stdin.read().strip())
    lines = []
    end = read(data, 0, 0, lines)
    assert end == len(data), 'length %d of %d' % (end, len(data))
    print('\n'.join(lines))
else:
    inner = container([item('00000002-0000-0000-0000-000000000000', 2, struct.pack('<i', -7))])
    sample = container([
        item('0B969D46-BE6A-4F94-92A4-23C8F5494CCB', 3, struct.pack('<Q', (640 << 32) | 480)),
        item('2CB90F9A-6DCB-4213-8CD1-2290C5FA119C', 2, struct.pack('<i', 10)),
        item('00000001-0000-0000-0000-000000000000', 7, BUFFER + struct.pack('<I', 3) + b'abc'),
        item('00000003-0000-0000-0000-000000000000', 7, inner),
        item('00000004-0000-0000-0000-000000000000', 5, struct.pack('<d', 0.5)),
    ])
    print(sample.hex())
