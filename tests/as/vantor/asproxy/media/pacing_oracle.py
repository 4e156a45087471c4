"""Playout pacing written from the rules' text, as an oracle for the C++
state: the clock mappings, mode 1 and mode 0 (with its variants A and B),
the common-clock and mapped-target rules, both drop rules, the delivery
average, both cursor pacers, the sender lead and the delay-peak estimator.

Reads one operation per line on standard input and prints one answer line
for each operation that answers something:
  sr NTP RTP NOW | ref NTP NOW | deliver E          (no answer)
  frame MODE NOW RTP N | a NOW RTP N SIZE | b NOW RTP N | cc NOW RTP N |
  mt NOW RTP N     -> "delay has_sender sender_time backlog last_show catch_up"
  drop NOW | dropn NOW N                            -> "0" / "1"
  cursor NOW N ID | cursor2 NOW N ID                -> "keep delay"
  lead NOW RTP                                      -> "lead"
  est A B C                                         -> "peak lag second startup"
"""
import sys

M32 = 0xFFFFFFFF


def u32(x):
    return x & M32


def s32(x):
    x &= M32
    return x - (1 << 32) if x & 0x80000000 else x


def later(now, candidate):  # max(now, candidate) on the 32-bit clock
    return candidate if s32(candidate - now) > 0 else now


def earlier(a, b):  # min(a, b) on the 32-bit clock
    return b if s32(b - a) < 0 else a


def trunc(d, g):
    return int(d * g)


def ntp_to_ms(x):
    return (x >> 22) - (x >> 28) - (x >> 29)


class Mapping:
    def __init__(self, unsigned):
        self.set, self.unsigned, self.base, self.ref = False, unsigned, 0, 0

    def map(self, t):
        if not self.set:
            return None
        delta = u32(t - self.ref)
        if self.unsigned:
            return self.base + (delta << 32) // 1000
        delta = s32(delta) << 32
        off = delta // 1000 if delta >= 0 else -((-delta) // 1000)
        if off < 0 and -off > self.base:
            return None
        return self.base + off


FACT = [0.9, 0.85, 0.8, 0.75, 0.7, 0.6, 0.5, 0.4, 0.3, 0.2]
FACT_A = [1.0, 1.0, 0.95, 0.75, 0.7, 0.6, 0.5, 0.4, 0.3, 0.2]
FACT_MAPPED = [0.9, 0.9, 0.85, 0.85, 0.8, 0.75, 0.7, 0.6, 0.65, 0.5, 0.45, 0.4, 0.35, 0.3, 0.25, 0.2, 0.15, 0.1,
               0.05]


class Pacing:
    def __init__(self):
        self.rate = 90000
        self.sr = Mapping(False)
        self.tr = Mapping(True)
        self.target = 0
        self.last_ts = self.last_show = 0
        self.avg = self.last_delivery = 0
        self.init = False
        self.tr_time = self.sr_time = 0
        self.backlog = 0
        self.counter = self.c_depth = self.c_time = self.c_late = 0
        self.catch = False
        self.cur_id = self.cur_show = 0
        self.cur2_id = self.cur2_show = 0
        self.last_mode = 1
        self.mode1_since = 0

    def sender_time(self, rtp):
        if not self.sr.set:
            return None
        x = self.sr.map(rtp // (self.rate // 1000))
        return 0 if x is None else ntp_to_ms(x)

    def common_now(self, now):
        x = self.tr.map(now) if self.tr.set else None
        return None if x is None else ntp_to_ms(x)

    def start(self, now, rtp):
        st = self.sender_time(rtp)
        ts = rtp // 90
        if not self.init:
            self.last_ts, self.last_show, self.init = ts, now, True
            return st, ts, True
        return st, ts, False

    def mode1(self, now, ts, n):
        d = u32(ts - self.last_ts)
        f = FACT[n] if n < 10 else 0.0
        if u32(now - self.mode1_since) < 3000:
            f = max(f, 0.7)
        target = now
        if d < 300 and u32(now - self.last_show) < 300:
            target = later(now, u32(self.last_show + trunc(d, f)))
        self.backlog = 3 if n > 100 else 1 if n > 15 else 0
        delay = u32(target - now)
        if delay > 300:
            delay, target = 0, now
        self.last_show, self.last_ts = target, ts
        return delay

    def mode0(self, now, ts, n, st, variant, size):
        d = u32(ts - self.last_ts)
        table = FACT_A if variant == "a" else FACT
        f = table[n] if n < 10 else 0.0
        common = None
        if self.tr.set:
            age = u32(now - self.tr_time)
            if age <= 5000:
                common = self.common_now(now)
            elif age < 10000:
                f = max(f, 0.5)
        sender = st if st is not None and u32(now - self.sr_time) <= 20000 else None
        target = now
        if common is not None and sender is not None and abs(sender - common) <= 10000:
            S, C = sender, common
            if C > S:
                L = C - S
                window = 500 if variant == "a" else 300
                if d < window and u32(now - self.last_show) < window:
                    g = 0.1 if L > 2000 else 0.5 if L > 1000 else 0.6 if L > 500 else 0.8 if L > 300 else \
                        0.9 if L > 100 else 0.95
                    if self.catch:
                        g = min(g, f)
                    target = later(now, u32(self.last_show + trunc(d, g)))

                def mid():
                    return 2 if L > 1000 else 1 if L > 500 else 0
                if variant == "a":
                    self.backlog = (3 if L > 3000 else mid()) if n > 40 else mid() if n > 10 else 0
                else:
                    if n > 150:
                        self.backlog = 3 if L > 3000 else mid()
                    elif n > 50:
                        self.backlog = mid()
                    elif n > 40:
                        self.backlog = 1 if L > 500 else 0
                    else:
                        self.backlog = 0
                if not self.catch:
                    if self.counter == 0:
                        if L > 400 and n > 5:
                            self.counter, self.c_depth, self.c_time, self.c_late = 1, n, now, L
                    elif self.counter >= 20 and u32(now - self.c_time) > 2000:
                        if n < self.c_depth or L < self.c_late:
                            self.counter = 0
                        else:
                            self.catch = True
                    elif L < 100 or n < 2:
                        self.counter = 0
                    else:
                        self.counter += 1
                elif L < 100 or n < 2:
                    self.catch, self.counter = False, 0
            else:
                E = S - C
                if variant == "a":
                    target = u32(now + E)
                else:
                    target = u32(now + min(E, 3000))
                if d < 500 and u32(now - self.last_show) < 500:
                    if variant == "a":
                        g = 1.0 if E < 100 else 1.1 if E < 300 else 1.2 if E < 1000 else 1.5
                    else:
                        g = 1.0 if E < 100 else 1.1 if E < 150 else 1.2 if E < 300 else 1.3 if E < 500 else 2.0
                    target = earlier(target, later(now, u32(self.last_show + trunc(d, g))))
                self.backlog, self.catch, self.counter = 0, False, 0
        else:
            if variant == "b":
                g, self.backlog = (0.1, 3) if n > 300 else (0.5, 2) if n > 150 else (0.8, 1) if n > 100 else \
                    (0.9, 0) if n > 60 else (1.0, 0)
            else:
                g, self.backlog = (0.1, 2) if n > 60 else (0.5, 1) if n > 30 else (0.8, 0) if n > 15 else \
                    (0.9, 0) if n > 10 else (1.0, 0)
                if variant == "main" and n >= 150:
                    self.backlog = 3
                if variant == "a" and n > 40 and size > 0x100000:
                    self.backlog = 3
            if variant != "a" or (d < 300 and u32(now - self.last_show) < 300):
                target = later(now, u32(self.last_show + trunc(d, g)))
            self.catch, self.counter = False, 0
        delay = u32(target - now)
        limit = 750 if variant == "a" else 3000
        if delay > limit:
            delay = limit if variant == "b" else 0
            target = u32(now + delay)
        self.last_show, self.last_ts = target, ts
        return delay

    def frame(self, mode, now, rtp, n, variant="main", size=0):
        if variant == "main" and mode != self.last_mode:
            # Mode 0 is remembered as well, so that returning to mode 1
            # starts its 3000 ms grace.
            if mode != 0 and self.last_mode == 0:
                self.mode1_since = now
            self.last_mode = mode
        st, ts, first = self.start(now, rtp)
        if first:
            return 0, st
        if variant == "main" and mode != 0:
            return self.mode1(now, ts, n), st
        delay = self.mode0(now, ts, n, st, variant, size)
        if st is not None and u32(now - self.sr_time) > 20000:
            st = None
        return delay, st

    def common_clock(self, now, rtp):
        st, ts, first = self.start(now, rtp)
        if first:
            return 0, st
        d = u32(ts - self.last_ts)
        c = self.common_now(now)
        f = 0.5
        if st is not None and c is not None:
            D = st - c
            f = 0.5 if D >= 5000 else 0.2 if D <= -5000 else 2.0 if D > 2000 else 1.5 if D > 1000 else \
                1.2 if D > 500 else 1.1 if D > 300 else 1.0
        target = later(now, u32(self.last_show + trunc(d, f)))
        delay = min(u32(target - now), 300)
        self.last_show, self.last_ts = u32(now + delay), ts
        return delay, st

    def mapped(self, now, rtp, n):
        st, ts, first = self.start(now, rtp)
        if first:
            c = self.common_now(now)
            self.target = c if c is not None else 0
            return 0, st
        d = u32(ts - self.last_ts)
        self.last_ts = ts
        c = self.common_now(now)
        if c is None:
            self.target, self.last_show = 0, now
            return 0, st
        f = FACT_MAPPED[n] if n <= 18 else 0.0
        cand = self.target + trunc(d, f) if self.target != 0 else c
        t = max(c, cand)
        delay = 0
        if t - c < 5000:
            delay, self.target = t - c, t
        else:
            self.target = c
        self.last_show = u32(now + delay)
        return delay, st

    def drop(self, now, n=None):
        since = u32(now - self.last_delivery)
        if n is None:
            dropped = (self.backlog == 1 and since < 2 * self.avg) or (self.backlog in (2, 3) and since < 3 * self.avg)
        else:
            dropped = (n > 10 and since < 2 * self.avg) or (n > 15 and since < 3 * self.avg)
        if not dropped:
            self.last_delivery = now
        return dropped

    def cursor(self, now, n, fid, second):
        last_id, last_show = (self.cur2_id, self.cur2_show) if second else (self.cur_id, self.cur_show)
        d = u32(fid - last_id)
        if n > 5 and d < 100:
            return False, 0
        g = [1.0, 0.95, 0.9, 0.85, 0.8][n] if n < 5 else 0.8
        delay = 0
        if d < 200 and u32(now - last_show) < 200:
            target = later(now, u32(last_show + trunc(d, g)))
            delay, last_show = u32(target - now), target
        else:
            last_show = now
        if second:
            self.cur2_id, self.cur2_show = fid, last_show
        else:
            self.cur_id, self.cur_show = fid, last_show
        return True, delay


class Estimator:
    def __init__(self):
        self.reset()

    def reset(self):
        self.started, self.last_a, self.last_c = False, 0, 0
        self.lag, self.peak, self.peak_time, self.second, self.startup = 0, 51200, 0, 0, True

    def update(self, a, b, c):
        if b == 0:
            return
        since = u32(c - self.last_c)
        if not self.started or since > 10000:
            self.reset()
            self.started, self.last_a, self.last_c, self.peak_time = True, a, c, c
            return
        media = s32(a - self.last_a) * 256
        step = media // b if media >= 0 else -((-media) // b)
        self.lag = max(0, self.lag + 255 * since - step)
        self.last_a, self.last_c = a, c
        if self.lag > self.peak or self.second > self.peak:
            self.peak, self.peak_time, self.second = max(self.lag, self.second), c, 0
            return
        quiet = u32(c - self.peak_time)
        if quiet > 15000:
            self.second = max(self.second, self.lag)
        if quiet > 200000 and self.peak > 128000:
            self.peak = max(128000, self.peak - since)
        if self.startup and self.peak > 51200:
            self.peak = max(51200, self.peak - 16 * since)
            if self.peak == 51200:
                self.startup = False


def main():
    p, e = Pacing(), Estimator()
    out = []
    for line in sys.stdin:
        w = line.split()
        if not w:
            continue
        op, v = w[0], [int(x) for x in w[1:]]
        if op == "reset":
            p = Pacing()
        elif op == "sr":
            p.sr.set, p.sr.base, p.sr.ref = True, v[0], v[1] // (p.rate // 1000)
            p.sr_time = v[2]
        elif op == "ref":
            p.tr.set, p.tr.base, p.tr.ref = True, v[0], v[1]
            p.tr_time = v[1]
        elif op == "deliver":
            if v[0] < 2000:
                p.avg = p.avg * 15 // 16 + v[0] // 16
        elif op in ("frame", "a", "b", "cc", "mt"):
            if op == "frame":
                delay, st = p.frame(v[0], v[1], v[2], v[3])
            elif op == "a":
                delay, st = p.frame(0, v[0], v[1], v[2], "a", v[3])
            elif op == "b":
                delay, st = p.frame(0, v[0], v[1], v[2], "b")
            elif op == "cc":
                delay, st = p.common_clock(v[0], v[1])
            else:
                delay, st = p.mapped(v[0], v[1], v[2])
            out.append("%d %d %d %d %d %d" % (delay, st is not None, st or 0, p.backlog, p.last_show, p.catch))
        elif op in ("drop", "dropn"):
            out.append("1" if p.drop(v[0], v[1] if op == "dropn" else None) else "0")
        elif op in ("cursor", "cursor2"):
            keep, delay = p.cursor(v[0], v[1], v[2], op == "cursor2")
            out.append("%d %d" % (keep, delay))
        elif op == "lead":
            st, c = p.sender_time(v[1]), p.common_now(v[0])
            out.append("%d" % (max(0, st - c) if st is not None and c is not None else 0))
        elif op == "est":
            e.update(v[0], v[1], v[2])
            out.append("%d %d %d %d" % (e.peak, e.lag, e.second, e.startup))
        else:
            raise SystemExit("unknown operation " + op)
    sys.stdout.write("\n".join(out) + ("\n" if out else ""))


if __name__ == "__main__":
    main()
