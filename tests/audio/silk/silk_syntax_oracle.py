# A model of the SILK frame parser written from the packet syntax: which
# symbol comes when, with which table and start index, and how the symbols
# become gains, NLSFs, pitch lags, LTP taps and pulses. The tables come first
# on standard input, one per line ("name value value ..."), then "END", then
# one packet per line in hex. For every parsed frame it prints one line:
# rate, signal type, offset type, the four gains, the NLSFs, the interpolation
# factor, the four lags, periodicity, the 20 LTP taps, LTP scale, seed, rate
# level, the pulses, voice activity, terminator, bytes left and the error.
import sys

from silk_fix_oracle import log2lin, s16, s32, stabilize
from silk_range_oracle import Decoder


T = {}
NLSF_STARTS = {
    (16, 0): [42, 8, 4, 5, 5, 5, 5, 5, 5, 9],
    (16, 1): [5, 2, 2, 2, 2, 2, 2, 3, 3, 4],
    (10, 0): [23, 8, 5, 5, 5, 9],
    (10, 1): [5, 3, 4, 4, 5, 5],
}
O = [0, 0, 3, 7, 12, 18, 25, 33, 42, 52, 63, 75, 88, 102, 117, 133, 150, 168, 187]


class Parser:
    def __init__(self):
        self.rate = 0
        self.set_rate(24)
        self.prev_type_offset = 0

    def set_rate(self, rate):
        if rate == self.rate:
            return
        self.rate = rate
        self.order = 10 if rate == 8 else 16
        self.prev_nlsf = [0] * self.order
        self.prev_gain = 1
        self.first_after_reset = 1

    def split(self, dec, count, size):
        if size == 1:
            return [count]
        table = T['split%d' % size]
        left = dec.symbol(table[O[count]:O[count] + count + 2], count // 2) if count > 0 else 0
        return self.split(dec, left, size // 2) + self.split(dec, count - left, size // 2)

    def frame(self, dec, first, payload_length):
        out = {}
        if first:
            r = dec.symbol(T['R'], 2)
            if r > 3:
                dec.err = -7
                return None
            self.set_rate([8, 12, 16, 24][r])
        L = 20 * self.rate
        if first:
            v = dec.symbol(T['T0'], 2)
        else:
            v = dec.symbol(T['T1_%d' % self.prev_type_offset], 2)
        sig, off = v // 2, v % 2
        self.prev_type_offset = v
        syms = [dec.symbol(T['G%d' % sig], 32) if first else dec.symbol(T['D'], 5)]
        syms += [dec.symbol(T['D'], 5) for _ in range(3)]
        gains = []
        for k, sym in enumerate(syms):
            self.prev_gain = sym if (k == 0 and first) else s32(self.prev_gain + sym - 4)
            x = min(((1774673 * s16(self.prev_gain)) >> 16) + 2176, 3967)
            gains.append(log2lin(x))
        key = (self.order, sig)
        stages = len(NLSF_STARTS[key])
        nlsf = [0] * self.order
        for st in range(stages):
            idx = dec.symbol(T['nlsf%d_%d_cdf%d' % (self.order, sig, st)], NLSF_STARTS[key][st])
            vec = T['nlsf%d_%d_vec%d' % (self.order, sig, st)][idx * self.order:(idx + 1) * self.order]
            nlsf = [a + b for a, b in zip(nlsf, vec)]
        nlsf = stabilize(nlsf, T['nlsf%d_%d_spacing' % (self.order, sig)], self.order)
        interp = dec.symbol(T['I'], 4)
        if self.first_after_reset == 1:
            interp = 4
        self.prev_nlsf = nlsf
        lags, taps, periodicity, ltp_scale = [0] * 4, [0] * 20, 0, 0
        if sig == 0:
            start = {8: 43, 12: 64, 16: 86, 24: 128}[self.rate]
            lag_index = dec.symbol(T['L%d' % self.rate], start)
            if self.rate == 8:
                contour = dec.symbol(T['K8'], 5)
                cb = T['contour8']
                width = 11
            else:
                contour = dec.symbol(T['K'], 17)
                cb = T['contour']
                width = 34
            # Held at the rate's maximum lag (18 ms): a 12 kHz lag of 216 + 9
            # would otherwise whiten its long-term history from before the
            # start of the output history.
            lags = [min(2 * self.rate + lag_index + cb[k * width + contour], 18 * self.rate) for k in range(4)]
            periodicity = dec.symbol(T['P'], 1)
            for k in range(4):
                idx = dec.symbol(T['LG%d' % periodicity], [1, 3, 10][periodicity])
                taps[5 * k:5 * k + 5] = T['ltp%d' % periodicity][5 * idx:5 * idx + 5]
            ltp_scale = [15565, 11469, 8192][dec.symbol(T['S'], 2)]
        seed = dec.symbol(T['E'], 2)
        level = dec.symbol(T['Q%d' % sig], 4)
        counts, extra = [], []
        for b in range(L // 16):
            bits = 0
            sym = dec.symbol(T['N%d' % level], 6)
            while sym == 19:
                bits += 1
                sym = dec.symbol(T['N9'], 6)
            counts.append(sym)
            extra.append(bits)
        pulses = []
        for b in range(L // 16):
            pulses += self.split(dec, counts[b], 16) if counts[b] else [0] * 16
        for b in range(L // 16):
            for i in range(16 * b, 16 * b + 16):
                for _ in range(extra[b]):
                    pulses[i] = s32(2 * pulses[i] + dec.symbol(T['B'], 1))
        w = T['W'][9 * (2 * sig + off) + level]
        for i in range(L):
            if pulses[i] > 0 and dec.symbol([0, w, 65535], 1) == 0:
                pulses[i] = -pulses[i]
        vad = dec.symbol(T['V'], 1)
        term = dec.symbol(T['F'], 2)
        bits = 8 * dec.pos + (32 - ((dec.rng - 1) & 0xFFFFFFFF).bit_length()) - 14
        left = payload_length - ((bits + 7) >> 3)
        if left < 0:
            if dec.err == 0:
                dec.err = -6
        elif left == 0:
            dec.check()
        fields = [self.rate, sig, off] + gains + nlsf + [interp] + lags + [periodicity] + taps
        fields += [ltp_scale, seed, level] + pulses + [vad, term, left, dec.err]
        return fields, term, left


def main():
    lines = sys.stdin.read().split('\n')
    at = 0
    while lines[at] != 'END':
        name, *values = lines[at].split()
        T[name] = [int(v) for v in values]
        at += 1
    parser = Parser()
    for line in lines[at + 1:]:
        if not line.strip():
            continue
        payload = list(bytes.fromhex(line.strip()))
        dec = Decoder(payload)
        for n in range(5):
            before = parser.rate
            result = parser.frame(dec, n == 0, len(payload))
            if result is None:
                print('error', dec.err)
                parser.set_rate(before)
                break
            fields, term, left = result
            print(' '.join(map(str, fields)))
            if dec.err:
                parser.set_rate(before)
                break
            parser.first_after_reset = 0
            if not (left > 0 and term == 1):
                break


if __name__ == '__main__':
    main()
