"""Seeds for the installer path-policy fuzzer: hostile and ordinary entry names."""
import sys

folder = sys.argv[1]
samples = [b'..\\x', b'a/../../x', b'/abs', b'C:\\x', b'\\\\srv\\x', b'a:b', b'a\x00b', b'dir/sub/file.txt',
           b'K\xc3\xa4se\\\xf0\x9f\x98\x80', b'dir//x', b'.\\a', 'a\\b'.encode('utf-16-le')]
for i, sample in enumerate(samples):
    with open('%s/seed-%d' % (folder, i), 'wb') as f:
        f.write(sample)
