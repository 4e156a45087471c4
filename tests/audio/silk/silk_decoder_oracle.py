# A model of the SILK decoder's frame reconstruction, loss concealment, frame
# glue, comfort noise and output high-pass written from their formulas. The
# first input line is the cosine table; then one line per frame: "0" for a
# lost frame, or "1" and the good frame's parsed parameters (the model makes
# the prediction coefficients from the NLSFs itself). It prints each
# frame's output samples at the internal rate.
import sys

from silk_fix_oracle import (biquad, bw_expand, clz32, div32, inv_pred_gain, inverse32, lpc_analysis, nlsf_to_lpc_stable, rand,
                             rs, s16, s32, sat16, sat32, sqrt_approx, sum_sqr_shift, wb, ww)


HP_DEN = {8: (-15885, 7710), 12: (-16043, 7859), 16: (-16127, 7940), 24: (-16220, 8030)}
OFFSETS = [[32, 100], [100, 256]]

class Decoder:
    def __init__(self, cos):
        self.cos = cos
        self.rate = 0
        self.ltp = [0] * 962
        self.st = [0] * 16
        self.exc = [0] * 480
        self.hist = [0] * 960
        self.hp = [0, 0]
        self.prev_inv = 65536
        self.loss = 0
        self.prev_type = 0
        self.set_rate(24)
        # concealment
        self.plc_lag = self.L >> 1
        self.plc_taps = [0] * 5
        self.plc_lpc = [0] * 16
        self.plc_lost = 0
        self.plc_seed = 0
        self.plc_scale = 0
        self.conc_e = 0
        self.conc_sh = 0
        self.plc_ltp_scale = 0
        self.plc_gains = [0] * 4
        self.plc_rate = 0
        # comfort noise
        self.cng_exc = [0] * 480
        self.cng_synth = [0] * 16
        self.cng_rate = 0
        self.cng_reset()

    def set_rate(self, rate):
        if rate == self.rate:
            return
        self.rate = rate
        self.L, self.N = 20 * rate, 5 * rate
        self.order = 10 if rate == 8 else 16
        self.st = [0] * 16
        self.hist[:480] = [0] * 480
        self.prev_nlsf = [0] * self.order
        self.prev_lag = 100
        self.prev_type = 0

    def cng_reset(self):
        step = 32767 // (self.order + 1)
        self.cng_nlsf = [(i + 1) * step for i in range(self.order)]
        self.cng_gain = 0
        self.cng_seed = 3176576

    def plc_check_rate(self):
        if self.plc_rate != self.rate:
            self.plc_lag = self.L >> 1
            self.plc_rate = self.rate

    def synthesis(self, res, a, g, base):
        order = self.order
        for i, r in enumerate(res):
            v = r
            for j in range(order):
                v = s32(v + wb(self.st[-1 - j], a[j]))
            self.st.append(s32(v << 4))
            self.hist[base + i] = sat16(rs(ww(v, g), 10))
        self.st = self.st[-16:]

    def core(self, f):
        L, N, order = self.L, self.N, self.order
        o = OFFSETS[f['type']][f['off']]
        seed = f['seed']
        for i in range(L):
            seed = rand(seed)
            e = s32(f['pulses'][i] * 1024 + o)
            if seed < 0:
                e = s32(-e)
            seed = s32(seed + f['pulses'][i])
            self.exc[i] = e
        interp = f['interp'] < 4
        for k in range(4):
            a = f['coefs'][k >> 1]
            taps = f['taps'][k]
            g = f['gains'][k]
            inv = min(inverse32(max(g, 1), 32), 32767)
            adj = 65536 if inv == self.prev_inv else div32(inv, self.prev_inv, 16)
            voiced = f['type'] == 0
            lag = f['lags'][k]
            if self.loss != 0 and self.prev_type == 0 and f['type'] == 1 and k < 2:
                voiced, taps, lag = True, [0, 0, 4096, 0, 0], self.prev_lag
                f['lags'][k] = lag
            pos = L + k * N
            if voiced:
                if k == 0 or (k == 2 and interp):
                    start = L - lag - order - 2
                    seg = self.hist[start + k * N:start + k * N + L - start]
                    wh = lpc_analysis(seg, a, order)
                    scale = s32(inv << 16)
                    if k == 0:
                        scale = s32(wb(scale, f['ltp_scale']) << 2)
                    for i in range(lag + 2):
                        self.ltp[pos - i - 1] = wb(scale, wh[L - start - i - 1])
                elif adj != 65536:
                    for i in range(lag + 2):
                        self.ltp[pos - i - 1] = ww(adj, self.ltp[pos - i - 1])
            self.st = [ww(adj, v) for v in self.st]
            self.prev_inv = inv
            res = []
            for i in range(N):
                e = self.exc[k * N + i]
                if voiced:
                    n = pos + i
                    p = 0
                    for j in range(5):
                        p = s32(p + wb(self.ltp[n - lag + 2 - j], taps[j]))
                    e = s32(e + rs(p, 4))
                    self.ltp[n] = s32(e << 6)
                res.append(e)
            self.synthesis(res, a, g, L + k * N)
        return self.hist[L:2 * L]

    def plc_update(self, f):
        N = self.N
        self.prev_type = f['type']
        if f['type'] == 0:
            G = 0
            j = 0
            while j < 4 and j * N < f['lags'][3]:
                total = sum(f['taps'][3 - j])
                if total > G:
                    G = total
                    self.plc_lag = s32(f['lags'][3 - j] << 8)
                j += 1
            tap = G
            if G < 11469:
                tap = s32(G * ((11469 * 1024) // max(G, 1))) >> 10
            elif G > 15565:
                tap = s32(G * ((15565 * 16384) // G)) >> 14
            self.plc_taps = [0, 0, tap, 0, 0]
        else:
            self.plc_lag = 18 * self.rate * 256
            self.plc_taps = [0] * 5
        self.plc_lpc = list(f['coefs'][1][:self.order])
        self.plc_ltp_scale = f['ltp_scale']
        self.plc_gains = list(f['gains'])

    def conceal(self):
        L, N, order = self.L, self.N, self.order
        n = self.loss
        self.ltp[:L] = self.ltp[L:2 * L]
        self.plc_lpc = bw_expand(self.plc_lpc, 64880)
        scaled = []
        for k in (2, 3):
            for i in range(N):
                scaled.append(s16(ww(self.exc[k * N + i], self.plc_gains[k]) >> 10))
        e2, sh2 = sum_sqr_shift(scaled[:N])
        e3, sh3 = sum_sqr_shift(scaled[N:])
        src = max(0, 3 * N - 128) if (e2 >> sh3) < (e3 >> sh2) else max(0, L - 128)
        h = [32440, 31130][min(n, 1)]
        r = ([31130, 26214] if self.prev_type == 0 else [32440, 29491])[min(n, 1)]
        s = self.plc_scale
        taps = list(self.plc_taps)
        if n == 0:
            s = 16384
            if self.prev_type == 0:
                s = max(16384 - sum(taps), 3277)
                s = (s * self.plc_ltp_scale) >> 14
            else:
                g = inv_pred_gain(self.plc_lpc)[1]
                dd = s32(min(max(g, 1 << 22), 1 << 27) << 3)
                r = wb(dd, r) >> 14
        lag = rs(self.plc_lag, 8)
        seed = self.plc_seed
        res = []
        for k in range(4):
            for i in range(N):
                pos = L + k * N + i
                seed = rand(seed)
                idx = (seed >> 25) & 127
                p = 0
                for j in range(5):
                    p = s32(p + wb(self.ltp[pos - lag + 2 - j], taps[j]))
                e = s32(s32(wb(self.exc[src + idx], s) << 2) + rs(p, 4))
                self.ltp[pos] = s32(e << 6)
                res.append(e)
            taps = [(h * t) >> 15 for t in taps]
            s = (s * r) >> 15
            self.plc_lag = min(s32(self.plc_lag + wb(self.plc_lag, 655)), 18 * self.rate * 256)
            lag = rs(self.plc_lag, 8)
        out = []
        for k in range(4):
            self.synthesis(res[k * N:(k + 1) * N], self.plc_lpc, self.plc_gains[3], L + k * N)
            out += self.hist[L + k * N:L + (k + 1) * N]
        self.plc_seed = seed
        self.plc_scale = s16(s)
        self.plc_taps = [s16(t) for t in taps]
        return out, [lag] * 4

    def glue(self, x):
        if self.loss != 0:
            self.conc_e, self.conc_sh = sum_sqr_shift(x)
            self.plc_lost = 1
            return x
        if self.plc_lost:
            e, sh = sum_sqr_shift(x)
            c = self.conc_e
            if sh > self.conc_sh:
                c >>= sh - self.conc_sh
            elif sh < self.conc_sh:
                e >>= self.conc_sh - sh
            if e > c:
                z = clz32(c) - 1
                c = s32(c << z)
                e >>= max(24 - z, 0)
                q = c // max(e, 1)
                g = sqrt_approx(q)
                slope = int((4096 - g) / len(x))
                y = []
                for v in x:
                    y.append(sat16((g * v) >> 12))
                    g = min(g + slope, 4096)
                x = y
            self.plc_lost = 0
        return x

    def cng(self, x, f):
        order, N = self.order, self.N
        if self.cng_rate != self.rate:
            self.cng_reset()
            self.cng_rate = self.rate
        if self.loss == 0:
            if f['vad'] == 0:
                for i in range(order):
                    self.cng_nlsf[i] = s32(self.cng_nlsf[i] + wb(s32(f['nlsf'][i] - self.cng_nlsf[i]), 16348))
                best, top = 0, 0
                for k in range(4):
                    if f['gains'][k] > top:
                        best, top = k, f['gains'][k]
                self.cng_exc[N:4 * N] = self.cng_exc[0:3 * N]
                self.cng_exc[0:N] = self.exc[best * N:(best + 1) * N]
                for k in range(4):
                    self.cng_gain = s32(self.cng_gain + wb(s32(f['gains'][k] - self.cng_gain), 4634))
            self.cng_synth = [0] * 16
            return x
        mask = 255
        while mask > len(x):
            mask >>= 1
        noise = []
        seed = self.cng_seed
        for _ in x:
            seed = rand(seed)
            noise.append(sat16(rs(ww(self.cng_exc[(seed >> 24) & mask], self.cng_gain), 10)))
        self.cng_seed = seed
        a = nlsf_to_lpc_stable(self.cng_nlsf, order, self.cos)
        st = self.cng_synth[:order]
        y = []
        for v, xv in zip(noise, x):
            p = 0
            for j in range(order):
                p = s32(p + wb(st[order - 1 - j], a[j]))
            acc = sat32(p + wb(1 << 26, v))
            st = st[1:] + [sat32(acc << 4)]
            y.append(sat16(xv + sat16(rs(acc, 10))))
        self.cng_synth[:order] = st
        return y

    def highpass(self, x):
        return biquad(x, [8000, -16000, 8000], HP_DEN[self.rate], self.hp)

    def coefficients(self, f):
        # Set 1 from the frame's NLSFs; set 0 from the NLSFs interpolated
        # with the previous frame's when the factor is below 4; both widened
        # during a loss run.
        order = self.order
        nlsf = f['nlsf'][:order]
        second = nlsf_to_lpc_stable(nlsf, order, self.cos)
        first = list(second)
        if f['interp'] < 4:
            mixed = [p + ((f['interp'] * (n - p)) >> 2) for p, n in zip(self.prev_nlsf, nlsf)]
            first = nlsf_to_lpc_stable(mixed, order, self.cos)
        self.prev_nlsf = list(nlsf)
        if self.loss != 0:
            first, second = bw_expand(first, 63570), bw_expand(second, 63570)
        return [first + [0] * (16 - order), second + [0] * (16 - order)]

    def frame(self, f):
        if f is None:
            self.plc_check_rate()
            out, lags = self.conceal()
            self.loss += 1
            f = {'lags': lags}
        else:
            self.set_rate(f['rate'])
            f['coefs'] = self.coefficients(f)
            out = self.core(f)
            self.plc_check_rate()
            self.plc_update(f)
            self.loss = 0
            self.prev_type = f['type']
        self.hist[:self.L] = out
        x = self.glue(list(out))
        x = self.cng(x, f)
        x = self.highpass(x)
        self.prev_lag = f['lags'][3]
        return x


def main():
    lines = sys.stdin.read().split('\n')
    dec = Decoder(list(map(int, lines[0].split())))
    for line in lines[1:]:
        if not line.strip():
            continue
        v = list(map(int, line.split()))
        if v[0] == 0:
            out = dec.frame(None)
        else:
            rate, typ, off, seed, interp, ltp_scale, vad = v[1:8]
            at = 8
            def take(n):
                nonlocal at
                r = v[at:at + n]
                at += n
                return r
            f = {'rate': rate, 'type': typ, 'off': off, 'seed': seed, 'interp': interp, 'ltp_scale': ltp_scale,
                 'vad': vad}
            f['lags'] = take(4)
            f['gains'] = take(4)
            f['taps'] = [take(5) for _ in range(4)]
            f['coefs'] = [take(16), take(16)]
            f['nlsf'] = take(16)
            f['pulses'] = take(20 * rate)
            out = dec.frame(f)
        print(' '.join(map(str, out)))


if __name__ == '__main__':
    main()
