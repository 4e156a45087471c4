"""The test peer's FEC for the router tests: reads lines "base k r ssrc
hex,hex,..." (the block's data packets) and prints the block's r parity
packets, hex, comma-separated. The code itself is the screen-share peer's
(tools/screen_share_peer/asp_fec.py)."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), *[".."] * 5, "tools", "screen_share_peer"))
import asp_fec  # noqa: E402


def main():
    seq = 30000
    for line in sys.stdin:
        base, k, r, ssrc, data = line.split()
        packets = [bytes.fromhex(h) for h in data.split(',')]
        out = asp_fec.parity_packets(int(base), int(k), int(r), int(ssrc), packets, seq)
        seq += len(out)
        print(','.join(p.hex() for p in out), flush=True)


main()
