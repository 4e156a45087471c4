"""Seeds for the property-list fuzzer: small lists of every kind, in both forms, written by plistlib."""
import datetime
import plistlib
import sys

folder = sys.argv[1]
samples = [
    {'a': 1},
    {'s': 'text', 'u': '\u00e9\u6f22\U0001F600', 'n': -5, 'big': 2**40, 'r': 1.5, 't': True, 'f': False},
    {'d': b'\x00\x01\x02' * 6, 'when': datetime.datetime(2020, 5, 1, 12, 0, 0), 'list': [1, 'x', [2.0, {}]]},
    [{'k%d' % i: i} for i in range(17)],
    'a' * 20,
]
for i, sample in enumerate(samples):
    for name, fmt in (('b', plistlib.FMT_BINARY), ('x', plistlib.FMT_XML)):
        with open('%s/seed-%s%d' % (folder, name, i), 'wb') as f:
            f.write(plistlib.dumps(sample, fmt=fmt))
