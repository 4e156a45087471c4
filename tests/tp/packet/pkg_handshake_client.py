# A packet-protocol client written from the wire tables alone: header forms,
# connect request versions 1-3 with their SHA-512 digest, the response, data,
# keep-alive and close PDUs, the camouflage texts. It drives one scenario
# against a server on 127.0.0.1 and prints what it saw, one fact a line.
#
#   pkg_handshake_client.py <tcp|udp> <port> <scenario> [version]
import hashlib
import os
import socket
import struct
import sys
import time

proto, port, scenario = sys.argv[1], int(sys.argv[2]), sys.argv[3]
version = int(sys.argv[4]) if len(sys.argv) > 4 else 3
stream = proto == "tcp"
CAMO_REQUEST = (b"GET /tarn.jpg HTTP/1.1\r\nHost: img.tarn.io\r\nContent-Type: application\r\n"
                b"Connection: Keep-Alive\r\n\r\n")
assert len(CAMO_REQUEST) == 96


def pdu(ptype, body):
    # Byte-stream form: type, u16 body length; datagram form: type alone.
    return struct.pack(">BH", ptype, len(body)) + body if stream else bytes([ptype]) + body


def request(ver, uid, channel=0, mode=0, rand=None, digest=None, padding=b"\x20\x00", oob=b"",
            min_ver=1, max_ver=3, retries=4):
    rand = int(time.monotonic() * 1000) & 0xFFFFFFFF if rand is None else rand
    if digest is None:
        digest = hashlib.sha512(struct.pack("<IQQI", rand, uid[0], uid[1], mode)).digest()
    body = struct.pack(">HQQIIIII", ver, uid[0], uid[1], channel, mode, rand, 4242, len(digest)) + digest
    if ver >= 2:
        body += struct.pack(">I", retries)
    if ver >= 3:
        body += struct.pack(">HHIHHH", 64, 64, 30000, min_ver, max_ver, len(padding)) + padding
    return pdu(1, body + oob)


class conn:
    def __init__(self):
        if stream:
            self.s = socket.create_connection(("127.0.0.1", port))
        else:
            self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.s.connect(("127.0.0.1", port))
        self.s.settimeout(3)
        self.buf = b""

    def send(self, b):
        self.s.send(b) if not stream else self.s.sendall(b)

    def read_exact(self, n):
        while len(self.buf) < n:
            chunk = self.s.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def next_pdu(self):
        # (type, body); EOFError at the end of the stream.
        if stream:
            t, n = struct.unpack(">BH", self.read_exact(3))
            return t, self.read_exact(n)
        d = self.s.recv(65536)
        return d[0], d[1:]

    def quiet(self, seconds=0.5):
        # True when nothing arrives for a while.
        self.s.settimeout(seconds)
        try:
            d = self.s.recv(65536)
            return not d and stream
        except (socket.timeout, ConnectionError):
            return True
        finally:
            self.s.settimeout(3)


def parse_response(body):
    ver, u0, u1, channel, echo, result, tlen = struct.unpack(">HQQIIII", body[:34])
    rest = body[34 + tlen:]
    r = dict(version=ver, uid=(u0, u1), channel=channel, echo=echo, result=result)
    if ver == 3:
        rcv, snd, plen = struct.unpack(">HHH", rest[:6])
        r["padding"] = rest[6:6 + plen]
        rest = rest[6 + plen:]
    r["oob"] = rest
    return r


def show(r):
    print("response version=%d result=%d echo=%d channel=%d" % (r["version"], r["result"], r["echo"],
                                                               r["channel"]))


uid = struct.unpack(">QQ", os.urandom(16))
c = conn()

if scenario == "data":
    c.send(request(version, uid, oob=b"OOB!"))
    t, body = c.next_pdu()
    r = parse_response(body)
    show(r)
    print("uid echoed", r["uid"] == uid)
    ext = version == 3 and len(r["padding"]) > 0 and (r["padding"][0] & 0x60) == 0x60
    print("extensions", ext)
    if ext:
        payload = struct.pack(">HI", 0, r["channel"]) + b"\x00" + b"hello"
    else:
        payload = b"hello"
    c.send(pdu(5, payload))
    while True:
        t, body = c.next_pdu()
        if t == 5:
            data = body[7:] if ext else body
            print("data", data.decode())
            break
    close_body = struct.pack(">I", 0) + (struct.pack(">I", r["channel"]) + b"\x00" if ext else b"")
    c.send(pdu(7, close_body))

elif scenario == "camouflage":
    c.send(CAMO_REQUEST + request(version, uid))
    head = c.read_exact(92)
    print("camouflage", head.startswith(b"HTTP/1.1 200 OK\r\n") and head.endswith(b"\r\n\r\n"))
    t, body = c.next_pdu()
    show(parse_response(body))
    c.send(request(version, uid))  # the same request again
    t, body = c.next_pdu()
    print("second type", t)
    show(parse_response(body))

elif scenario == "bad_digest":
    rand = 77
    d = bytearray(hashlib.sha512(struct.pack("<IQQI", rand, uid[0], uid[1], 0)).digest())
    d[10] ^= 0x04
    c.send(request(version, uid, rand=rand, digest=bytes(d)))
    t, body = c.next_pdu()
    show(parse_response(body))
    print("closed after refusal", c.quiet(2))

elif scenario == "long_digest":
    rand = 78
    d = hashlib.sha512(struct.pack("<IQQI", rand, uid[0], uid[1], 0)).digest() + b"\x00"
    c.send(request(version, uid, rand=rand, digest=d))
    t, body = c.next_pdu()
    show(parse_response(body))

elif scenario == "mode":
    c.send(request(version, uid, mode=0))
    t, body = c.next_pdu()
    show(parse_response(body))

elif scenario in ("digest_and_mode", "digest_and_channel"):
    # A bad digest, a wrong mode and (the second) an unknown channel: the
    # code of the last check that failed is answered.
    rand = 79
    d = bytearray(hashlib.sha512(struct.pack("<IQQI", rand, uid[0], uid[1], 0)).digest())
    d[0] ^= 0x01
    channel = 0x00ABCDEF if scenario == "digest_and_channel" else 0
    c.send(request(version, uid, rand=rand, digest=bytes(d), channel=channel, mode=0))
    t, body = c.next_pdu()
    show(parse_response(body))

elif scenario == "unknown_channel":
    c.send(request(version, uid, channel=0x00ABCDEF, mode=2))
    t, body = c.next_pdu()
    show(parse_response(body))

elif scenario == "version4":
    c.send(request(4, uid, min_ver=4, max_ver=5))
    t, body = c.next_pdu()
    print("type", t, "reason", struct.unpack(">I", body[:4])[0])

elif scenario == "udp_repeat":
    req = request(version, uid, mode=2)
    c.send(req)
    t, body = c.next_pdu()
    r = parse_response(body)
    show(r)
    t, body = c.next_pdu()
    print("then type", t)
    c.send(req)  # retransmitted
    seen = []
    for _ in range(2):
        t, body = c.next_pdu()
        seen.append(t)
    print("repeat answered", seen)
    # Another identifier on the same flow is ignored.
    other = struct.unpack(">QQ", os.urandom(16))
    c.send(request(version, other, mode=2))
    print("other ignored", c.quiet())
    # A keep-alive (extension form: sequence, time stamp, channel, an empty
    # block) for this channel from a new port: told to reconnect.
    d = conn()
    d.send(pdu(3, struct.pack(">III", 1, 99, r["channel"]) + b"\x00"))
    t, body = d.next_pdu()
    print("new port type", t, "reason", struct.unpack(">I", body[:4])[0])
    e = conn()
    e.send(pdu(3, struct.pack(">III", 1, 99, r["channel"] ^ 0x00FF0000) + b"\x00"))
    print("unknown channel unanswered", e.quiet())
    # The stray flows give up with a close PDU, so their server sockets end.
    for x in (d, e):
        x.send(pdu(7, struct.pack(">I", 0)))

elif scenario == "checksum":
    import zlib

    def crc(seed, data):
        return ~zlib.crc32(data, ~seed & 0xFFFFFFFF) & 0xFFFFFFFF

    c.send(request(3, uid, padding=b"\x01" + bytes(63)))
    t, body = c.next_pdu()
    r = parse_response(body)
    show(r)
    print("prefix granted", r["padding"][0] & 1 == 1)
    h = "%016X%016X" % uid
    text = "-".join((h[0:8], h[8:12], h[12:16], h[16:20], h[20:32])).encode()
    seed = crc(r["channel"], text)

    def check(datagram):
        got = int.from_bytes(datagram[:4], "big") & 0xF0FFFFFF
        return got == crc(seed, datagram[4:20]) & 0xF0FFFFFF

    def prefixed(p, flip=False):
        v = crc(seed, p[:16]) & 0xF0FFFFFF
        if flip:
            v ^= 0x00010000
        return v.to_bytes(4, "big") + p

    ka = c.s.recv(65536)
    print("keep-alive prefixed", ka[4] == 3 and check(ka))
    c.send(prefixed(pdu(5, b"hello")))
    d = c.s.recv(65536)
    print("reply prefixed", d[4] == 5 and check(d), d[5:].decode())
    c.send(prefixed(pdu(5, b"dropped"), flip=True))
    c.send(pdu(5, b"no prefix at all"))

    def flagged(p, flags):
        v = (crc(seed, p[:16]) & 0xF0FFFFFF) | (flags << 24)
        return v.to_bytes(4, "big") + p

    # Of the four flag bits only bit 3 may be set: it announces a filler
    # (length byte L, then L + 1 bytes) that the CRC covers with the PDU.
    c.send(flagged(pdu(5, b"low flag bit"), 0x01))
    c.send(flagged(bytes([1, 0xEE, 0xEE]) + pdu(5, b"filler"), 0x08))
    c.send(prefixed(pdu(5, b"ok-2")))
    c.send(prefixed(pdu(7, struct.pack(">I", 0))))

print("done")
