"""Seeds for the 7z extraction fuzzer: small archives made by 7zz with several methods."""
import os
import subprocess
import sys
import tempfile

folder = os.path.abspath(sys.argv[1])
with tempfile.TemporaryDirectory() as tmp:
    os.makedirs(os.path.join(tmp, 't', 'sub'))
    with open(os.path.join(tmp, 't', 'sub', 'a.txt'), 'w') as f:
        f.write('hello ' * 50)
    open(os.path.join(tmp, 't', 'empty'), 'w').close()
    for i, method in enumerate(['-m0=LZMA', '-m0=LZMA2', '-m0=Copy', '-mhc=off']):
        out = os.path.join(folder, 'seed-%d.7z' % i)
        if os.path.exists(out):
            os.remove(out)
        subprocess.run(['7zz', 'a', '-bd', out, 't', method], cwd=tmp, check=True, stdout=subprocess.DEVNULL)
