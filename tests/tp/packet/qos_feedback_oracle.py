# Seeded media arrivals and the NACKs a QoS receiver answers them with,
# written from the wire tables: NACK = type 2, version 1, media, u16 count,
# u16 numbers, then a parameter table holding "ts:" (kind 3, u32: the NACK
# serial in the low byte, the tick's low 24 bits above it). A loss is asked
# for once the packet three numbers after it has arrived; a jump of more
# than 50 numbers starts over without asking; 512 numbers at most per NACK.
#
# argv: seed start count loss_pct burst reorder_pct dup_pct now media
# Prints the arrival numbers on one line, then one NACK per line in hex.
import random
import struct
import sys

seed, start, count, loss_pct, burst, reorder_pct, dup_pct, now, media = (int(a) for a in sys.argv[1:10])
rng = random.Random(seed)

sent = [(start + i) & 0xFFFF for i in range(count)]
arrivals = []
bad = False
for i, s in enumerate(sent):
    if i > 0:
        if bad:
            bad = rng.random() >= 1.0 / burst
        else:
            bad = rng.random() < loss_pct / 100.0 / burst
        if bad:
            continue
    arrivals.append(s)
for i in range(1, len(arrivals) - 1):
    if rng.random() < reorder_pct / 100.0:
        arrivals[i], arrivals[i + 1] = arrivals[i + 1], arrivals[i]
out = []
for s in arrivals:
    out.append(s)
    if rng.random() < dup_pct / 100.0:
        out.append(s)
arrivals = out

highest = 0xFFFF
entries = {}
serial = 0
nacks = []


def emit(seqs):
    global serial
    serial = (serial + 1) & 0xFF
    ts = (serial | (now << 8)) & 0xFFFFFFFF
    body = bytes([2, 1, media]) + struct.pack(">H", len(seqs)) + b"".join(struct.pack(">H", x) for x in seqs)
    table = struct.pack(">II", 1, 3) + b"ts:" + struct.pack(">BHI", 3, 0, ts)
    nacks.append((body + table).hex())


for s in arrivals:
    nxt = (highest + 1) & 0xFFFF
    if ((s - nxt) & 0xFFFF) < 0x8000:
        if s != nxt:
            if ((s - nxt) & 0xFFFF) > 50:
                entries.clear()
                highest = s
                continue
            i = nxt
            while i != s:
                entries[i % 1024] = [i, 0]
                i = (i + 1) & 0xFFFF
        own = entries.get(s % 1024)
        if own is not None and own[0] != s:
            del entries[s % 1024]
        first = (highest - 2) & 0xFFFF
        steps = ((s - 3) - first) & 0xFFFF
        asked = []
        for k in range(steps + 1):
            i = (first + k) & 0xFFFF
            e = entries.get(i % 1024)
            if e is not None and e[0] == i and e[1] == 0:
                e[1] = 1
                asked.append(i)
                if len(asked) == 512:
                    emit(asked)
                    asked = []
        if asked:
            emit(asked)
        highest = s
    else:
        e = entries.get(s % 1024)
        if e is not None and e[0] == s:
            del entries[s % 1024]

print(" ".join(str(s) for s in arrivals))
for n in nacks:
    print(n)
