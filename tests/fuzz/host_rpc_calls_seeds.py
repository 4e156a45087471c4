"""Seeds for the host RPC call-sequence fuzzer: each byte string is a sequence of calls (first byte of
each call: its operation less one, modulo 7), written by hand from the reader's layout."""
import sys

folder = sys.argv[1]
START, STOP, FLAG, VIEW, PARAM, WINDOW, FORWARD = range(7)
seeds = {
    # start with flag bit 0 set, then post flag 1: the two calls a long run was minimised to
    'start-flag1-post1': bytes([START, 1, FLAG, 1]),
    'start-flag3-post1': bytes([START, 3, FLAG, 1]),
    'start-stop': bytes([START, 2, STOP, START, 0, VIEW, 3, STOP]),
    # receiver name '0' (UTF-16 "Ab"), password mode '2' = 2, then start
    'params': bytes([PARAM, 0, 6, 1]) + 'Ab\0'.encode('utf-16-le') +
              bytes([PARAM, 2, 4, 1, 2, 0, 0, 0, START, 0]),
    # window create (command 1) and destroy (command 5), 36-byte blocks
    'windows': bytes([WINDOW, 1] + [0] * 35 + [WINDOW, 5] + [0] * 31 + [7, 0, 0, 0]),
    'forward': bytes([START, 0, FORWARD, 1, 3]) + b'abc' + bytes([FORWARD, 2, 0]),
}
for name, data in seeds.items():
    with open('%s/seed-%s' % (folder, name), 'wb') as f:
        f.write(data)
