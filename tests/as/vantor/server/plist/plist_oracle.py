#!/usr/bin/python3
"""Oracle for the property-list tests, built on Python's plistlib.

  canon IN...                   print the canonical text of each list, one per line
                                ("!" and the error's name for a list plistlib refuses)
  convert FMT IN OUT [IN OUT]   read each IN with plistlib, write it as FMT (xml|binary) to OUT
  generate SEED COUNT FMT PREFIX
                                write COUNT random lists as PREFIX<i> with plistlib and print
                                their canonical texts, one per line
  fixtures DIR                  write the named lists of FIXTURES as DIR/<name> and print
                                "<name> <canonical text>" for each, one per line (a text
                                longer than 200 characters as "#" and its SHA-256)
"""
import datetime
import hashlib
import plistlib
import random
import struct
import sys

EPOCH = datetime.datetime(1970, 1, 1)


def canon(v):
    if isinstance(v, bool):
        return 't' if v else 'f'
    if isinstance(v, int):
        return 'i%d;' % v
    if isinstance(v, float):
        if v != v:
            return 'rnan;'
        return 'r%s;' % struct.pack('>d', v).hex()
    if isinstance(v, str):
        return 's%s;' % v.encode('utf-8', 'surrogatepass').hex()
    if isinstance(v, bytes):
        return 'd%s;' % v.hex()
    if isinstance(v, datetime.datetime):
        delta = v - EPOCH
        if delta.microseconds:
            return 'D%d.%06d;' % (delta.days * 86400 + delta.seconds, delta.microseconds)
        return 'D%d;' % (delta.days * 86400 + delta.seconds)
    if isinstance(v, list):
        return '[' + ''.join(canon(x) for x in v) + ']'
    if isinstance(v, dict):
        keys = sorted(v, key=lambda k: k.encode('utf-8'))
        return '{' + ''.join(canon(k) + canon(v[k]) for k in keys) + '}'
    raise TypeError(type(v))


def short_canon(v):
    text = canon(v)
    return text if len(text) <= 200 else '#' + hashlib.sha256(text.encode()).hexdigest()


def load(path):
    with open(path, 'rb') as f:
        return plistlib.load(f)


def fmt_of(name):
    return plistlib.FMT_XML if name == 'xml' else plistlib.FMT_BINARY


POOLS = [
    'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 -_.,:;!?<>&"\'/\r',
    '\u00e9\u00fc\u00df\u00f1\u00c5\u00e7',
    '\u6f22\u5b57\u304b\u306a\u30ab\u30ca\u0416\u05d0\u0627',
    '\U0001F600\U0001F680\U00010348',
]


def rand_string(r):
    n = r.choice([0, 1, 3, 14, 15, 16, r.randrange(0, 40)])
    pools = r.sample(POOLS, r.randrange(1, len(POOLS) + 1))
    return ''.join(r.choice(r.choice(pools)) for _ in range(n))


def rand_int(r):
    return r.choice([0, 1, -1, 255, 256, 65535, 65536, 2**31 - 1, 2**32 - 1, 2**32, 2**63 - 1,
                     -2**63, 2**63, 2**64 - 1, r.randrange(-2**63, 2**63), r.randrange(2**63, 2**64),
                     r.randrange(-1000, 1000)])


def rand_real(r):
    choice = r.randrange(6)
    if choice == 0:
        return r.choice([0.0, -0.0, 1.5, -2.25, 1e300, 5e-324, float('inf'), float('-inf')])
    if choice == 1:
        return float('nan')
    while True:
        v = struct.unpack('>d', r.getrandbits(64).to_bytes(8, 'big'))[0]
        if v == v:
            return v


def rand_date(r):
    # Fractions of a second too (the binary form keeps them).
    micro = r.choice([0, 0, 1, 500000, 999999, r.randrange(0, 1000000)])
    return EPOCH + datetime.timedelta(seconds=r.randrange(-2208988800, 7258118400), microseconds=micro)


def rand_value(r, depth):
    kinds = ['string', 'int', 'real', 'bool', 'data', 'date']
    if depth < 4:
        kinds += ['dict', 'array'] * 2
    kind = r.choice(kinds)
    if kind == 'string':
        return rand_string(r)
    if kind == 'int':
        return rand_int(r)
    if kind == 'real':
        return rand_real(r)
    if kind == 'bool':
        return r.random() < 0.5
    if kind == 'data':
        return r.randbytes(r.choice([0, 5, 15, 16, r.randrange(0, 120)]))
    if kind == 'date':
        return rand_date(r)
    n = r.choice([0, 1, 2, 5, 15, 16, r.randrange(0, 20)])
    if kind == 'array':
        shared = rand_value(r, depth + 1)
        return [shared if r.random() < 0.2 else rand_value(r, depth + 1) for _ in range(n)]
    return {rand_string(r): rand_value(r, depth + 1) for _ in range(n)}


# Lists that peers write and that must read back exactly.
FIXTURES = {
    'uint64_max': ([2**64 - 1], plistlib.FMT_BINARY),
    'uint64_max_xml': ([2**64 - 1], plistlib.FMT_XML),
    'two_to_63': ([2**63], plistlib.FMT_BINARY),
    'two_to_63_xml': ([2**63], plistlib.FMT_XML),
    'integer_edges': ([0, -1, 2**63 - 1, -2**63, 2**63, 2**63 + 1, 2**64 - 2, 2**64 - 1],
                      plistlib.FMT_BINARY),
    'setup_ids': ({'streamConnectionID': 0xF1E2D3C4B5A69788, 'type': 110, 'timestampInfo': 2**63 + 5},
                  plistlib.FMT_BINARY),
    # Fractions of a second: kept by plistlib's binary writer, dropped (rounded
    # down) by ours when read.
    'date_half_before_1970': ([datetime.datetime(1969, 12, 31, 23, 59, 59, 500000)], plistlib.FMT_BINARY),
    'date_fraction_2020': ([datetime.datetime(2020, 5, 1, 12, 0, 0, 999999)], plistlib.FMT_BINARY),
    'date_year_999_xml': ([datetime.datetime(999, 6, 1, 12, 0, 0)], plistlib.FMT_XML),
    # Equal values written once and referenced many times.
    'shared_strings': (['x' * 100] * 700, plistlib.FMT_BINARY),
    'shared_data': ([b'\x01' * 1024] * 100, plistlib.FMT_BINARY),
    'shared_100k': ([b'\x00' * 102400] * 20, plistlib.FMT_BINARY),
}


def main(argv):
    cmd = argv[1]
    if cmd == 'canon':
        for path in argv[2:]:
            try:
                print(canon(load(path)))
            except Exception as e:  # noqa: BLE001 - reported to the test
                print('!' + type(e).__name__)
    elif cmd == 'fixtures':
        for name, (value, fmt) in FIXTURES.items():
            path = argv[2] + '/' + name
            with open(path, 'wb') as f:
                plistlib.dump(value, f, fmt=fmt, sort_keys=True)
            print(name, short_canon(load(path)))
    elif cmd == 'convert':
        fmt = fmt_of(argv[2])
        rest = argv[3:]
        for i in range(0, len(rest), 2):
            with open(rest[i + 1], 'wb') as f:
                plistlib.dump(load(rest[i]), f, fmt=fmt, sort_keys=True)
    elif cmd == 'generate':
        r = random.Random(int(argv[2]))
        count, fmt, prefix = int(argv[3]), fmt_of(argv[4]), argv[5]
        for i in range(count):
            root = {rand_string(r): rand_value(r, 1) for _ in range(r.randrange(1, 8))}
            with open(prefix + str(i), 'wb') as f:
                plistlib.dump(root, f, fmt=fmt, sort_keys=True)
            # What plistlib reads back (its writer merges equal scalars, 0.0 and -0.0 included).
            print(canon(load(prefix + str(i))))
    else:
        sys.stderr.write('unknown command %s\n' % cmd)
        return 2
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
