#!/usr/bin/python3
"""Sets Python's plistlib beside our property-list reader and writer on the same bytes.

  plistlib_ratio.py PATH/TO/plist_bench [benchmark options...]

Writes the bench's samples (a SETUP body of about 1 KiB and a 1 MiB mixed list, binary form),
runs the bench, times plistlib.loads and plistlib.dumps (binary) on the same lists and prints
each time with the ratio plistlib / ours. plistlib's binary reader and writer are Python code;
the ratio is a sanity check that ours is in another league, not a race.
"""
import json
import plistlib
import subprocess
import sys
import tempfile
import timeit


def best_seconds(fn):
    timer = timeit.Timer(fn)
    number, _ = timer.autorange()
    return min(timer.repeat(repeat=5, number=number)) / number


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    bench = argv[1]
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run([bench, '--write-samples', folder], check=True)
        samples = {}
        for arg, name in ((0, 'setup'), (1, 'mixed')):
            with open('%s/%s.bplist' % (folder, name), 'rb') as f:
                samples[arg] = (name, f.read())
    run = subprocess.run([bench, '--benchmark_format=json'] + argv[2:], check=True, capture_output=True,
                         text=True)
    ours = {}
    for b in json.loads(run.stdout)['benchmarks']:
        op, arg = b['name'].split('/')
        unit = {'ns': 1e-9, 'us': 1e-6, 'ms': 1e-3, 's': 1.0}[b['time_unit']]
        ours[(op, int(arg.split(':')[1]))] = b['real_time'] * unit

    print('%-6s %9s  %-5s %12s %14s %8s' % ('list', 'bytes', 'op', 'ours (us)', 'plistlib (us)', 'ratio'))
    for arg, (name, data) in sorted(samples.items()):
        value = plistlib.loads(data)
        theirs = {
            'Read': best_seconds(lambda: plistlib.loads(data)),
            'Write': best_seconds(lambda: plistlib.dumps(value, fmt=plistlib.FMT_BINARY, sort_keys=True)),
        }
        for op in ('Read', 'Write'):
            mine = ours[(op, arg)]
            print('%-6s %9d  %-5s %12.2f %14.2f %7.1fx' % (name, len(data), op, mine * 1e6, theirs[op] * 1e6,
                                                         theirs[op] / mine))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
