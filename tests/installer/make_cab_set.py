"""Writes a set of stored (uncompressed) cabinets from the MS-CAB layout, for the installer's
CAB tests: a file that spans two cabinets, a chosen next-cabinet name, and DOS times.

usage: make_cab_set.py <folder> <first name> <second name> <next name written in the first>
"""
import struct
import sys

folder, first_name, second_name, next_name = sys.argv[1:5]
BLOCK = 4096
DOS_DATE = ((2021 - 1980) << 9) | (6 << 5) | 15   # 2021-06-15
DOS_TIME = (12 << 11) | (0 << 5) | (0 // 2)       # 12:00:00

files = [
    ('alpha.txt', b'alpha ' * 2000),
    ('sub\\spanning.bin', bytes((i * 7 + 3) & 0xff for i in range(20000))),
    ('omega.txt', b'omega ' * 500),
]
# alpha and the spanning file share the folder that continues into the second cabinet; omega has
# a folder of its own there.
stream = files[0][1] + files[1][1]
offsets = []
at = 0
for name, data in files:
    offsets.append(at)
    at += len(data)

# The cabinets part inside a data block of the spanning file: the first part of that block ends
# the first cabinet with an uncompressed size of 0, the rest of it starts the second cabinet with
# the size of the whole block.
split_block = (offsets[1] + len(files[1][1]) // 2) // BLOCK
split = split_block * BLOCK + BLOCK // 3
assert offsets[1] < split < len(stream)


def block(chunk, uncompressed):
    return struct.pack('<IHH', 0, len(chunk), uncompressed) + chunk


whole = [stream[i:i + BLOCK] for i in range(0, len(stream), BLOCK)]
first_blocks = [block(c, len(c)) for c in whole[:split_block]]
first_blocks.append(block(stream[split_block * BLOCK:split], 0))
second_blocks = [block(stream[split:(split_block + 1) * BLOCK], len(whole[split_block]))]
second_blocks += [block(c, len(c)) for c in whole[split_block + 1:]]


def cabinet(index, flags, names, entries, folders):
    strings = b''
    if flags & 1:
        strings += names['prev'].encode('latin-1') + b'\0' + b'disk\0'
    if flags & 2:
        strings += names['next'].encode('latin-1') + b'\0' + b'disk\0'
    header_size = 36 + len(strings)
    folder_size = 8 * len(folders)
    file_table = b''
    for name, size, offset, ifolder in entries:
        file_table += struct.pack('<IIHHHH', size, offset, ifolder, DOS_DATE, DOS_TIME, 0x20)
        file_table += name.encode('latin-1') + b'\0'
    coff_files = header_size + folder_size
    data_start = coff_files + len(file_table)
    folder_table = b''
    data_bytes = b''
    for data_blocks in folders:
        folder_table += struct.pack('<IHH', data_start + len(data_bytes), len(data_blocks), 0)
        data_bytes += b''.join(data_blocks)
    total = data_start + len(data_bytes)
    header = struct.pack('<4sIIIIIBBHHHHH', b'MSCF', 0, total, 0, coff_files, 0, 3, 1, len(folders),
                         len(entries), flags, 0x4242, index) + strings
    return header + folder_table + file_table + data_bytes


span = files[1]
first = cabinet(0, 2, {'next': next_name},
                [(files[0][0], len(files[0][1]), offsets[0], 0), (span[0], len(span[1]), offsets[1], 0xFFFE)],
                [first_blocks])
second = cabinet(1, 1, {'prev': first_name},
                 [(span[0], len(span[1]), offsets[1], 0xFFFD), (files[2][0], len(files[2][1]), 0, 1)],
                 [second_blocks, [block(files[2][1], len(files[2][1]))]])
with open('%s/%s' % (folder, first_name), 'wb') as f:
    f.write(first)
with open('%s/%s' % (folder, second_name), 'wb') as f:
    f.write(second)
