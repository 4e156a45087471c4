"""Seeds for the RPC server fuzzer: connections that bind the test interfaces and call each routine,
and a few that break the framing, written with struct from the wire layout."""
import struct
import sys
import uuid

folder = sys.argv[1]
OPEN = uuid.UUID('5d0a8c1e-7b34-4e62-9f15-c2a8e40b7d93').bytes
REFUSED = uuid.UUID('a47e2b90-1c6d-4f38-8e05-93b1d6c2f740').bytes
MAGIC = 0x43505256  # "VRPC"
NULL_CONTEXT = bytes(16)


def frame(kind, call_id, body, declared=None):
    length = len(body) if declared is None else declared
    return struct.pack('<IHHII', MAGIC, kind, 0, call_id, length) + body


def bind(call_id, iface, major, minor):
    return frame(1, call_id, iface + struct.pack('<HH', major, minor))


def request(call_id, binding, operation, payload, context=NULL_CONTEXT):
    return frame(3, call_id, struct.pack('<II', binding, operation) + context +
                 struct.pack('<I', len(payload)) + payload)


typed = (struct.pack('<I', 7) + b'\x01' + struct.pack('<I', 3) + b'abc' +
         struct.pack('<I', 2) + 'hi'.encode('utf-16-le') + struct.pack('<I', 1) + b'z')
seeds = {
    'echo': bind(1, OPEN, 1, 0) + request(2, 0, 0, b'hello'),
    'typed': bind(1, OPEN, 1, 3) + request(2, 0, 1, typed),
    'contexts': bind(1, OPEN, 1, 0) + request(2, 0, 2, b'') + request(3, 0, 2, b'') + request(4, 0, 3, b'') +
                request(5, 0, 4, b'') + request(6, 0, 5, b''),
    'status': bind(1, OPEN, 1, 0) + request(2, 0, 6, b'x') + request(3, 0, 9, b''),
    'refused': bind(1, REFUSED, 2, 0) + request(2, 0, 0, b'') + bind(3, OPEN, 1, 4) + request(4, 1, 0, b''),
    'lengths': bind(1, OPEN, 1, 0) + frame(3, 2, struct.pack('<II', 0, 0) + NULL_CONTEXT + struct.pack('<I', 9)),
    'cap': bind(1, OPEN, 1, 0) + frame(3, 2, b'', declared=5000),
    'magic': b'A' * 16,
    'answer': frame(4, 1, struct.pack('<I', 0) + NULL_CONTEXT + struct.pack('<I', 0)),
}
for name, data in seeds.items():
    with open('%s/seed-%s' % (folder, name), 'wb') as f:
        f.write(data)
