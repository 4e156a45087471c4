# An mDNS peer on another host: asks for the PTR records of the service types
# given, then for the SRV and TXT records of every instance found, and prints
#   PTR <type> <instance>
#   SRV <instance> port=<port> target=<host>
#   TXT <instance> <item>|<item>|...
# (legacy unicast queries from an ephemeral port; answers until every type and
# instance is complete, for up to 30 s, or the seconds given by --seconds=N first).
import socket
import struct
import sys
import time


def qname(n):
    return b"".join(bytes([len(p)]) + p.encode() for p in n.split(".") if p) + b"\0"


def name_at(d, i):
    parts, end = [], None
    while True:
        n = d[i]
        if n == 0:
            i += 1
            break
        if n & 0xC0 == 0xC0:
            if end is None:
                end = i + 2
            i = ((n & 0x3F) << 8) | d[i + 1]
            continue
        parts.append(d[i + 1:i + 1 + n].decode("utf-8", "replace"))
        i += 1 + n
    return ".".join(parts), (end if end is not None else i)


args = sys.argv[1:]
seconds = 30.0
if args and args[0].startswith("--seconds="):
    seconds = float(args[0].split("=", 1)[1])
    args = args[1:]
types = args
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
s.settimeout(0.3)
seen = {}


def complete():
    instances = [v for (t, n, v) in seen if t == 12]
    return (all(any(t == 12 and n == ty for (t, n, v) in seen) for ty in types) and
            all(any(t == 33 and n == i for (t, n, v) in seen) and any(t == 16 and n == i for (t, n, v) in seen)
                for i in instances))


deadline = time.time() + seconds
while time.time() < deadline and not complete():
    questions = [(ty, 12) for ty in types]
    questions += [(v, q) for (t, n, v) in list(seen) if t == 12 for q in (33, 16)]
    # One question a message: a legacy unicast answer must fit 512 bytes.
    for n, q in questions:
        s.sendto(struct.pack(">HHHHHH", 0, 0, 1, 0, 0, 0) + qname(n) + struct.pack(">HH", q, 1), ("224.0.0.251", 5353))
    try:
        while True:
            d, _ = s.recvfrom(9000)
            hdr = struct.unpack(">HHHHHH", d[:12])
            i = 12
            for _ in range(hdr[2]):
                _, i = name_at(d, i)
                i += 4
            for _ in range(hdr[3] + hdr[4] + hdr[5]):
                name, i = name_at(d, i)
                t, c, ttl, ln = struct.unpack(">HHIH", d[i:i + 10])
                i += 10
                rd = d[i:i + ln]
                val = None
                if t == 12:
                    val = name_at(d, i)[0]
                elif t == 33:
                    val = "port=%d target=%s" % (struct.unpack(">H", rd[4:6])[0], name_at(d, i + 6)[0])
                elif t == 16:
                    items, j = [], 0
                    while j < len(rd):
                        items.append(rd[j + 1:j + 1 + rd[j]].decode("utf-8", "replace"))
                        j += 1 + rd[j]
                    val = "|".join(items)
                i += ln
                if val is not None:
                    seen[(t, name, val)] = True
    except socket.timeout:
        pass
for t, name, val in sorted(seen):
    print({12: "PTR", 33: "SRV", 16: "TXT"}[t], name, val)
