"""Seeds for the CAB extraction fuzzer: cabinets made by gcab, stored and MSZIP."""
import os
import subprocess
import sys
import tempfile

folder = os.path.abspath(sys.argv[1])
with tempfile.TemporaryDirectory() as tmp:
    os.makedirs(os.path.join(tmp, 'sub'))
    with open(os.path.join(tmp, 'sub', 'a.txt'), 'w') as f:
        f.write('hello ' * 50)
    open(os.path.join(tmp, 'empty'), 'w').close()
    for i, mode in enumerate([[], ['-z']]):
        out = os.path.join(folder, 'seed-%d.cab' % i)
        subprocess.run(['gcab', '-c'] + mode + [out, 'sub/a.txt', 'empty'], cwd=tmp, check=True)
