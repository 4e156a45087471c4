"""Seeds for the installer window datagram fuzzer: plain messages and WM_COPYDATA."""
import struct
import sys

folder = sys.argv[1]
samples = [
    struct.pack('<4sIQqQII', b'KTXW', 2024, 0, 0, 0, 0, 0),
    struct.pack('<4sIQqQII', b'KTXW', 0x4A, 7, 0, 20, 4, 0) + struct.pack('<I', 10006),
    struct.pack('<4sIQqQII', b'KTXW', 0x4A, 7, 0, 15, 9, 0) + b'/opt/k/KM',
    struct.pack('<4sIQqQII', b'KTXW', 9916, 0, -1, 0, 0, 0),
]
for i, sample in enumerate(samples):
    with open('%s/seed-%d' % (folder, i), 'wb') as f:
        f.write(sample)
