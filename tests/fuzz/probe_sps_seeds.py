"""Seeds for the SPS probe fuzzer: SPS units of the three profiles, with emulation prevention and a following start code."""
import sys

folder = sys.argv[1]
samples = [
    "6764001facd9405005bb011000000300100000030320f18319a0",
    "6742c01eda02802dd0000003000100000301e0f1622e4800000168",
    "674d4028eca0500000000168ee3c80",
    "6764001fac000003000003000003",
]
for i, sample in enumerate(samples):
    with open('%s/seed-%d' % (folder, i), 'wb') as f:
        f.write(bytes.fromhex(sample))
