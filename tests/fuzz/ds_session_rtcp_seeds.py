"""Seeds for the DS session's RTCP input: a compound of a sender report for the registered SSRC and a source description, and short or over-long pieces."""
import struct
import sys

folder = sys.argv[1]
sr = struct.pack('>BBHIIIIII', 0x80, 200, 6, 0x12345678, 0x01234567, 0x89ABCDEF, 90000, 10, 1000)
sdes = bytes.fromhex('81ca000212345678010000')  + b'\x00'
samples = [sr + sdes, sr + b'\x09\x09', b'\x80\xc8\xff\xff\x01\x02\x03\x04', b'\x01\x02\x03', sr]
for i, sample in enumerate(samples):
    with open('%s/seed-%d' % (folder, i), 'wb') as f:
        f.write(sample)
