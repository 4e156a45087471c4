#!/usr/bin/python3
"""A test sender for the receiver: walks a whole session over the network.

GET /info, pair-setup (or PIN pairing over SRP-6a with --pin), pair-verify,
Digest (with --password), the FairPlay
set-up in the stand-in's convention (docs/fairplay-standin.md), SETUP for
mirroring and audio, then an Annex-B H.264 file as mirroring packets and an
ALAC file (its packets read with ffprobe) as encrypted RTP audio with a sync
packet, FLUSH and TEARDOWN. --discover [NAME] finds the receiver by mDNS
(the instance called NAME of _airplay._tcp) instead of --host/--port;
--realtime sends picture and sound together, each packet at its time, as a
device does (without it the picture goes in one burst, then the sound);
--hold waits for a line on standard input before ending the session (the
line "reset" resets every connection instead, without TEARDOWN);
--feedback SECONDS sends POST /feedback on the control connection at that
interval from the first SETUP to TEARDOWN, as a device does (a receiver
drops a session that stays silent for long, which a slow run or a long
--hold would otherwise reach). The
sound is an ALAC container that ffprobe reads, a .frames file (ALAC frames,
each led by its 32-bit little-endian length) or .pcm (stereo 16-bit 44.1 kHz,
sent as uncompressed ALAC frames of 352 samples). The picture's times and the
sound's sync point share one clock (SYNC_SECONDS), read by the receiver as
the sound's NTP time less the 70 years from 1900 to 1970; --fps gives the
picture rate (30 by default); --loop N (with --realtime) sends the file's
pictures N times in a row, their times going on. With --sent-log FILE (and --realtime) it
writes, when the socket has taken the last byte of each mirroring packet,
    sent <n> <CLOCK_MONOTONIC nanoseconds>
with n -1 for the codec packet, 0, 1, ... for the access units and one more
for the closing heartbeat. With --report it
writes what it sent, one line per item, for tests to compare:
    au <sha256 of the Annex-B access unit> <length> <time ms>
    audio <sha256 of the clear ALAC frame> <length> <sequence>

With --legacy-port the H.264 file goes the older way instead: the FairPlay
set-up over HTTP on the control port, then a second connection to the
legacy mirroring port that sends POST /stream (the wrapped key and the IV)
followed at once, on the same socket, by the mirroring packets.

With --video-port it speaks to the HTTP video service instead: pairing (and
Digest) on one connection, the reverse event channel on a second, then
/play, /rate, /playback-info, /scrub, /stop, /play and /stop again,
printing each request's status code and each event the receiver sends back:
    <uri> <status code>
    event <request line> <X-Apple-Session-ID> <state>
"""
import argparse
import hashlib
import os
import plistlib
import re
import socket
import struct
import subprocess
import sys
import threading
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

RAW = serialization.Encoding.Raw, serialization.PublicFormat.Raw
# The sender's clock at the first picture and the first sound, in seconds since 1970.
SYNC_SECONDS = 1_700_000_000
# How long a reply or a connection may take: generous, since a receiver built
# with sanitizers on a busy machine answers slowly; only a receiver that has
# stopped answering reaches it.
REPLY_SECONDS = 120


def sha512(data):
    return hashlib.sha512(data).digest()


class Control:
    """One RTSP/HTTP control connection."""

    def __init__(self, host, port, password=None):
        self.sock = socket.create_connection((host, port), timeout=REPLY_SECONDS)
        self.buf = b""
        # Requests from several threads (--feedback) go one at a time, each
        # with its reply.
        self.lock = threading.RLock()
        self.cseq = 0
        self.authorization = None
        # With a password every 401 is answered once with Digest.
        self.password = password

    def request(self, line, body=b"", headers=None, expect=200):
        with self.lock:
            return self._request(line, body, headers, expect)

    def _request(self, line, body, headers, expect):
        self.cseq += 1
        head = [line, "CSeq: %d" % self.cseq, "User-Agent: AirPlay/550.10"]
        for k, v in (headers or {}).items():
            head.append("%s: %s" % (k, v))
        if self.authorization:
            head.append("Authorization: " + self.authorization)
        if body:
            head.append("Content-Length: %d" % len(body))
        self.sock.sendall(("\r\n".join(head) + "\r\n\r\n").encode() + body)
        status, fields, reply = self.response()
        code = int(status.split(" ")[1])
        if code == 401 and self.password and not self.authorization:
            method, uri = line.split(" ")[:2]
            self.authorization = digest(fields, self.password, method, uri)
            try:
                return self._request(line, body, headers, expect)
            finally:
                self.authorization = None
        if expect is not None and code != expect:
            raise SystemExit("%s: %s" % (line, status))
        return code, fields, reply

    def response(self):
        while b"\r\n\r\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                raise SystemExit("connection closed by the receiver")
            self.buf += data
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        fields = dict(l.split(": ", 1) for l in lines[1:] if ": " in l)
        n = int(fields.get("Content-Length", "0"))
        while len(self.buf) < n:
            self.buf += self.sock.recv(65536)
        body, self.buf = self.buf[:n], self.buf[n:]
        return lines[0], fields, body


def digest(fields, password, method, uri):
    challenge = fields["WWW-Authenticate"]
    realm = challenge.split('realm="')[1].split('"')[0]
    nonce = challenge.split('nonce="')[1].split('"')[0]
    md5 = lambda s: hashlib.md5(s.encode()).hexdigest()
    response = md5("%s:%s:%s" % (md5("AirPlay:%s:%s" % (realm, password)), nonce, md5("%s:%s" % (method, uri))))
    return 'Digest username="AirPlay", realm="%s", nonce="%s", uri="%s", response="%s"' % (realm, nonce, uri, response)


def pair_verify(c, receiver_pk, protocol="RTSP/1.0", headers=None):
    eph = X25519PrivateKey.generate()
    ident = Ed25519PrivateKey.generate()
    eph_pub = eph.public_key().public_bytes(*RAW)
    fields = dict({"Content-Type": "application/octet-stream"}, **(headers or {}))
    _, _, answer = c.request("POST /pair-verify " + protocol, b"\x01\x00\x00\x00" + eph_pub +
                             ident.public_key().public_bytes(*RAW), fields)
    their = answer[:32]
    shared = eph.exchange(X25519PublicKey.from_public_bytes(their))
    key = sha512(b"Pair-Verify-AES-Key" + shared)[:16]
    iv = sha512(b"Pair-Verify-AES-IV" + shared)[:16]
    ctr = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()
    Ed25519PublicKey.from_public_bytes(receiver_pk).verify(ctr.update(answer[32:96]), their + eph_pub)
    mine = ctr.update(ident.sign(eph_pub + their))
    c.request("POST /pair-verify " + protocol, b"\x00\x00\x00\x00" + mine, fields)
    return shared


def srp_group_2048():
    """The 2048-bit group of RFC 5054, as OpenSSL's libcrypto has it."""
    import ctypes
    import ctypes.util

    class gN(ctypes.Structure):
        _fields_ = [("id", ctypes.c_char_p), ("g", ctypes.c_void_p), ("N", ctypes.c_void_p)]

    lib = ctypes.CDLL(ctypes.util.find_library("crypto"))
    lib.SRP_get_default_gN.restype = ctypes.POINTER(gN)
    lib.SRP_get_default_gN.argtypes = [ctypes.c_char_p]
    lib.BN_bn2hex.restype = ctypes.c_void_p
    lib.BN_bn2hex.argtypes = [ctypes.c_void_p]
    lib.CRYPTO_free.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    group = lib.SRP_get_default_gN(b"2048").contents

    def number(bn):
        text = lib.BN_bn2hex(bn)
        value = int(ctypes.cast(text, ctypes.c_char_p).value, 16)
        lib.CRYPTO_free(text, b"", 0)
        return value
    return number(group.N), number(group.g)


def pin_pairing(c, pin):
    """PIN pairing: SRP-6a (RFC 5054, SHA-1) with the PIN as password; the
    receiver's public key comes back under AES-GCM. Returns that key."""
    N, g = srp_group_2048()
    size = (N.bit_length() + 7) // 8
    H = lambda *parts: hashlib.sha1(b"".join(parts)).digest()
    minimal = lambda n: n.to_bytes((n.bit_length() + 7) // 8, "big")
    pad = lambda n: n.to_bytes(size, "big")
    bplist = {"Content-Type": "application/x-apple-binary-plist"}
    c.request("POST /pair-pin-start RTSP/1.0")
    user = "366B4165DD64AD3A"
    _, _, reply = c.request("POST /pair-setup-pin RTSP/1.0", plistlib.dumps(
        {"method": "pin", "user": user}, fmt=plistlib.FMT_BINARY), bplist)
    challenge = plistlib.loads(reply)
    salt, B_bytes = challenge["salt"], challenge["pk"]
    B = int.from_bytes(B_bytes, "big")
    A = 0
    while A.bit_length() <= 8 * (size - 1):  # A must take all 256 bytes
        a = int.from_bytes(os.urandom(32), "big") | (1 << 255)
        A = pow(g, a, N)
    A_bytes = pad(A)
    k = int.from_bytes(H(minimal(N), pad(g)), "big")
    u = int.from_bytes(H(A_bytes, B_bytes), "big")
    x = int.from_bytes(H(salt, H(user.encode() + b":" + pin.encode())), "big")
    S = pow((B - k * pow(g, x, N)) % N, a + u * x, N)
    K = H(minimal(S), b"\0\0\0\0") + H(minimal(S), b"\0\0\0\1")
    hng = bytes(p ^ q for p, q in zip(H(minimal(N)), H(minimal(g))))
    # The proof hashes A and B without leading zero bytes (u above takes them padded):
    # B travels padded to N's length, and about one B in 256 has a zero first byte.
    M1 = H(hng, H(user.encode()), salt, A_bytes, minimal(B), K)
    _, _, reply = c.request("POST /pair-setup-pin RTSP/1.0", plistlib.dumps(
        {"pk": A_bytes, "proof": M1}, fmt=plistlib.FMT_BINARY), bplist)
    if plistlib.loads(reply)["proof"] != H(A_bytes, M1, K):
        raise SystemExit("the receiver's SRP proof differs")
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    key = hashlib.sha512(b"Pair-Setup-AES-Key" + K).digest()[:16]
    iv = bytearray(hashlib.sha512(b"Pair-Setup-AES-IV" + K).digest()[:16])
    mine = bytes(iv[:15]) + bytes([(iv[15] + 1) & 0xFF])
    theirs = bytes(iv[:15]) + bytes([(iv[15] + 2) & 0xFF])
    ident = Ed25519PrivateKey.generate().public_key().public_bytes(*RAW)
    sealed = AESGCM(key).encrypt(mine, ident, None)
    _, _, reply = c.request("POST /pair-setup-pin RTSP/1.0", plistlib.dumps(
        {"epk": sealed[:32], "authTag": sealed[32:]}, fmt=plistlib.FMT_BINARY), bplist)
    answer = plistlib.loads(reply)
    return AESGCM(key).decrypt(theirs, answer["epk"] + answer["authTag"], None)


def fairplay(c, protocol="RTSP/1.0"):
    c.request("POST /fp-setup " + protocol, b"FPLY\x03\x01\x01\x00" + os.urandom(8))
    step2 = b"FPLY" + os.urandom(160)
    _, _, answer = c.request("POST /fp-setup " + protocol, step2)
    if answer != b"FPLY\x03\x01\x04\x00\x00\x00\x00\x14" + step2[-20:]:
        raise SystemExit("fp-setup step 2 answer differs")
    return step2


def wrap_key(step2, key):
    mask = hashlib.sha256(b"fp-standin/key" + step2).digest()[:16]
    return b"FPLY\x01\x00\x00\x00" + bytes(a ^ b for a, b in zip(key, mask)) + os.urandom(48)


def nal_units(data):
    """The NAL units of an Annex-B byte stream."""
    units, i, n = [], 0, len(data)
    starts = []
    while True:
        j = data.find(b"\x00\x00\x01", i)
        if j < 0:
            break
        starts.append(j + 3)
        i = j + 3
    for k, s in enumerate(starts):
        end = starts[k + 1] - 3 if k + 1 < len(starts) else n
        unit = data[s:end]
        while unit.endswith(b"\x00"):
            unit = unit[:-1]
        units.append(unit)
    return units


def access_units(units):
    """Groups NAL units into access units; SPS and PPS are taken apart, each
    distinct one once (an encoder that repeats them before every IDR picture
    would otherwise overflow the codec packet's five-bit SPS count)."""
    sps = list(dict.fromkeys(u for u in units if u[0] & 0x1F == 7))
    pps = list(dict.fromkeys(u for u in units if u[0] & 0x1F == 8))
    aus, current, have_vcl = [], [], False
    for u in units:
        t = u[0] & 0x1F
        if t in (7, 8):
            continue
        first_slice = t in (1, 5) and len(u) > 1 and u[1] & 0x80
        if have_vcl and (t in (6, 9) or first_slice):
            aus.append(current)
            current, have_vcl = [], False
        current.append(u)
        have_vcl = have_vcl or t in (1, 5)
    if current:
        aus.append(current)
    return sps, pps, aus


def count_aus(path):
    return len(access_units(nal_units(open(path, "rb").read()))[2])


def mirror_header(size, kind, ntp):
    return struct.pack("<IHHQ", size, kind, 0, ntp) + bytes(112)


def mirror_packets(ctr, path, report, fps=30):
    """The H.264 file as mirroring packets: the codec packet, then one packet
    per access unit with its presentation time in seconds from the first."""
    sps, pps, aus = access_units(nal_units(open(path, "rb").read()))
    avcc = bytes([1, sps[0][1], sps[0][2], sps[0][3], 0xFF, 0xE0 | len(sps)])
    avcc += b"".join(struct.pack(">H", len(s)) + s for s in sps)
    avcc += bytes([len(pps)]) + b"".join(struct.pack(">H", len(q)) + q for q in pps)
    out = [(0.0, mirror_header(len(avcc), 1, 0) + avcc)]
    config = b"".join(b"\x00\x00\x00\x01" + u for u in sps + pps)
    for i, au in enumerate(aus):
        plain = b"".join(struct.pack(">I", len(u)) + u for u in au)
        # The receiver reads these times as they stand and the audio's sync
        # times less the 70 years from 1900 to 1970: the picture's clock starts
        # where the sound's does (SYNC_SECONDS), so the two play together.
        ntp = ((SYNC_SECONDS + i // fps) << 32) | ((i % fps) * (1 << 32) // fps)
        out.append((i / float(fps), mirror_header(len(plain), 0, ntp) + ctr.update(plain)))
        annexb = (config if i == 0 else b"") + b"".join(b"\x00\x00\x00\x01" + u for u in au)
        ms = ((ntp >> 22) - (ntp >> 28) - (ntp >> 29)) & 0xFFFFFFFF
        if report:
            report.write("au %s %d %d\n" % (hashlib.sha256(annexb).hexdigest(), len(annexb), ms))
    return out


def mirror_packets_looped(ctr, path, fps, loops):
    """As mirror_packets, with the file's access units sent `loops` times in
    a row (times and the cipher going on), each packet made when it is due:
    a long session from a short clip, without holding it all."""
    sps, pps, aus = access_units(nal_units(open(path, "rb").read()))
    avcc = bytes([1, sps[0][1], sps[0][2], sps[0][3], 0xFF, 0xE0 | len(sps)])
    avcc += b"".join(struct.pack(">H", len(s)) + s for s in sps)
    avcc += bytes([len(pps)]) + b"".join(struct.pack(">H", len(q)) + q for q in pps)
    yield 0.0, mirror_header(len(avcc), 1, 0) + avcc
    plains = [b"".join(struct.pack(">I", len(u)) + u for u in au) for au in aus]
    i = 0
    for _ in range(loops):
        for plain in plains:
            ntp = ((SYNC_SECONDS + i // fps) << 32) | ((i % fps) * (1 << 32) // fps)
            yield i / float(fps), mirror_header(len(plain), 0, ntp) + ctr.update(plain)
            i += 1
    yield i / float(fps), mirror_header(0, 2, 0)  # the closing heartbeat


def mirror_stream(m, ctr, path, report, lead=b""):
    """Sends the H.264 file as mirroring packets (after `lead`, in one go);
    returns the number of access units."""
    packets = mirror_packets(ctr, path, report)
    m.sendall(lead + b"".join(p for _, p in packets) + mirror_header(0, 2, 0))  # then a heartbeat
    return len(packets) - 1


class Feedback:
    """POST /feedback on the control connection every `seconds` until stop(),
    as a device does while its session is up."""

    def __init__(self, c, seconds):
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run, args=(c, seconds), daemon=True)
        self.thread.start()

    def run(self, c, seconds):
        while not self.stopped.wait(seconds):
            try:
                c.request("POST /feedback RTSP/1.0")
            except (OSError, SystemExit):
                return  # the session has ended; the main thread hears of it itself

    def stop(self):
        self.stopped.set()
        self.thread.join()


def logged(send, log):
    """`send`, then a line "sent <n> <CLOCK_MONOTONIC ns>" in `log` for the
    n-th packet from -1 on (see --sent-log)."""
    count = [-1]

    def run(packet):
        send(packet)
        log.write("sent %d %d\n" % (count[0], time.monotonic_ns()))
        count[0] += 1
    return run


def paced(t0, items, send):
    """Sends each (seconds, item) at t0 + seconds, as a sender in real time does."""
    for at, item in items:
        delay = t0 + at - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        send(item)


def legacy_mirroring(a, c, report):
    """FairPlay over HTTP on the control connection, then POST /stream and
    the stream on one connection to the legacy mirroring port."""
    step2 = fairplay(c, "HTTP/1.1")
    key, iv = os.urandom(16), os.urandom(16)
    body = plistlib.dumps({"param1": wrap_key(step2, key), "param2": iv}, fmt=plistlib.FMT_BINARY)
    request = ("POST /stream HTTP/1.1\r\nX-Apple-Device-ID: 0xa4d1d2800b68\r\n"
               "Content-Type: application/x-apple-binary-plist\r\nContent-Length: %d\r\n\r\n" % len(body))
    ctr = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()
    m = socket.create_connection((a.host, a.legacy_port), timeout=REPLY_SECONDS)
    count = mirror_stream(m, ctr, a.h264, report, request.encode() + body)
    print("mirrored", count, flush=True)
    # The receiver answers nothing on this connection; it ends when we close.
    m.shutdown(socket.SHUT_WR)
    m.settimeout(5)
    left = m.recv(65536)
    print("legacy connection", "closed" if not left else "answered %r" % left[:64], flush=True)
    m.close()


def event(reverse):
    """Reads one request the receiver sends on the reverse channel, answers
    it and prints its state."""
    line, fields, body = reverse.response()
    state = re.search(rb"<key>state</key>\s*<string>([^<]*)</string>", body)
    print("event", line, fields.get("X-Apple-Session-ID", "-"), state.group(1).decode() if state else "-", flush=True)
    reverse.sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")


def http_video(a):
    """The HTTP video service: pairing and the reverse channel, then playback
    control by URL."""
    c = Control(a.host, a.video_port, a.password)
    sid = "1A2B3C4D-0000-4000-8000-00000000CAFE"
    _, _, receiver_pk = c.request("POST /pair-setup HTTP/1.1", os.urandom(32))
    pair_verify(c, receiver_pk, "HTTP/1.1", {"X-Apple-Session-ID": sid})
    print("paired", flush=True)
    r = Control(a.host, a.video_port, a.password)
    show = lambda line, reply: print(line.split(" ")[1], reply[0], flush=True)
    code, _, _ = r.request("POST /reverse HTTP/1.1", headers={
        "Upgrade": "PTTH/1.0", "Connection": "Upgrade", "X-Apple-Purpose": "event", "X-Apple-Session-ID": sid},
        expect=101)
    print("/reverse", code, flush=True)
    play = b"Content-Location: http://127.0.0.1:8/movie.mp4\nStart-Position: 0.25\n"
    for line, body in (("POST /play HTTP/1.1", play), ("POST /rate?value=1.000000 HTTP/1.1", b""),
                       ("GET /playback-info HTTP/1.1", b""), ("POST /scrub?position=5.0 HTTP/1.1", b""),
                       ("POST /stop HTTP/1.1", b""), ("POST /play HTTP/1.1", play), ("POST /stop HTTP/1.1", b"")):
        reply = c.request(line, body, {"X-Apple-Session-ID": sid})
        show(line, reply)
        if line.startswith("POST /play") or line.startswith("GET /playback-info"):
            event(r)
    c.sock.close()
    r.sock.close()
    print("done", flush=True)


def mdns_name(data, i):
    parts, end = [], None
    while True:
        n = data[i]
        if n == 0:
            i += 1
            break
        if n & 0xC0 == 0xC0:
            if end is None:
                end = i + 2
            i = ((n & 0x3F) << 8) | data[i + 1]
            continue
        parts.append(data[i + 1:i + 1 + n].decode("utf-8", "replace"))
        i += 1 + n
    return ".".join(parts), (end if end is not None else i)


def discover(name, seconds):
    """Finds a receiver the way a device does: asks the local network (mDNS,
    legacy unicast from an ephemeral port) for _airplay._tcp and returns the
    address and port of the instance called `name` (any, without a name)."""
    qname = lambda n: b"".join(bytes([len(p)]) + p.encode() for p in n.split(".") if p) + b"\0"
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
    s.settimeout(0.3)
    ptr, srv, addresses = [], {}, {}
    deadline = time.time() + seconds
    while time.time() < deadline:
        question = struct.pack(">HHHHHH", 0, 0, 1, 0, 0, 0) + qname("_airplay._tcp.local") + struct.pack(">HH", 12, 1)
        s.sendto(question, ("224.0.0.251", 5353))
        try:
            while True:
                d, _ = s.recvfrom(9000)
                head = struct.unpack(">HHHHHH", d[:12])
                i = 12
                for _ in range(head[2]):
                    i = mdns_name(d, i)[1] + 4
                for _ in range(head[3] + head[4] + head[5]):
                    owner, i = mdns_name(d, i)
                    kind, _, _, length = struct.unpack(">HHIH", d[i:i + 10])
                    i += 10
                    if kind == 12:
                        ptr.append(mdns_name(d, i)[0])
                    elif kind == 33:
                        srv[owner] = (struct.unpack(">H", d[i + 4:i + 6])[0], mdns_name(d, i + 6)[0])
                    elif kind == 1 and length == 4:
                        addresses.setdefault(owner, socket.inet_ntoa(d[i:i + 4]))
                    i += length
        except socket.timeout:
            pass
        for instance in ptr:
            if (name is None or instance.split("._airplay")[0] == name) and instance in srv:
                port, target = srv[instance]
                if target in addresses:
                    s.close()
                    return instance.split("._airplay")[0], addresses[target], port
    raise SystemExit("no receiver %s found" % (name or ""))


def alac_raw_frames(pcm, samples=352):
    """Stereo 16-bit little-endian PCM as ALAC frames of `samples` sample
    pairs, each stored uncompressed (the ALAC escape form), the last one
    carrying its own length."""
    frames = []
    step = samples * 4
    for at in range(0, len(pcm) - len(pcm) % 4, step):
        chunk = pcm[at:at + step]
        n = len(chunk) // 4
        bits, count = 0, 0

        def put(value, width):
            nonlocal bits, count
            bits = (bits << width) | (value & ((1 << width) - 1))
            count += width
        put(1, 3)   # a channel pair
        put(0, 4)   # element instance
        put(0, 12)
        put(1 if n != samples else 0, 1)  # the frame says its length
        put(0, 2)   # no bytes shifted out
        put(1, 1)   # stored uncompressed
        if n != samples:
            put(n, 32)
        for left, right in struct.iter_unpack("<hh", chunk):
            put(left, 16)
            put(right, 16)
        put(7, 3)   # end of frame
        put(0, (8 - count % 8) % 8)
        frames.append(bits.to_bytes(count // 8, "big"))
    return frames


def alac_packets(path):
    """The ALAC packets of a file: a container ffprobe reads, (.frames) a file
    of frames each led by its length as a 32-bit little-endian word, or
    (.pcm) stereo 16-bit little-endian PCM at 44.1 kHz, sent uncompressed."""
    if path.endswith(".pcm"):
        return alac_raw_frames(open(path, "rb").read())
    if path.endswith(".frames"):
        data, packets, i = open(path, "rb").read(), [], 0
        while i + 4 <= len(data):
            n = struct.unpack_from("<I", data, i)[0]
            packets.append(data[i + 4:i + 4 + n])
            i += 4 + n
        return packets
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_packets", "-show_data", path],
                         check=True, capture_output=True, text=True).stdout
    packets, current = [], None
    for line in out.splitlines():
        if line == "[PACKET]":
            current = bytearray()
        elif line == "[/PACKET]":
            packets.append(bytes(current))
            current = None
        elif current is not None and re.match(r"^[0-9a-f]{8}: ", line):
            current += bytes.fromhex(line[10:50].replace(" ", ""))
    return packets


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=7000)
    p.add_argument("--password")
    p.add_argument("--pin", help="pair with this PIN (SRP) instead of the plain pair-setup")
    p.add_argument("--h264")
    p.add_argument("--alac")
    p.add_argument("--report")
    p.add_argument("--connection-id", type=int, default=14762036928484367201)
    p.add_argument("--legacy-port", type=int, help="send the H.264 file to this legacy mirroring port")
    p.add_argument("--video-port", type=int, help="drive the HTTP video service on this port (nothing else)")
    p.add_argument("--discover", nargs="?", const="", metavar="NAME",
                   help="find the receiver (called NAME) by mDNS instead of --host/--port")
    p.add_argument("--realtime", action="store_true",
                   help="send picture and sound together, each packet at its time, as a device does")
    p.add_argument("--linger", type=float, default=0.3, help="seconds between the last packet and TEARDOWN")
    p.add_argument("--fps", type=int, default=30, help="pictures per second of the H.264 file")
    p.add_argument("--feedback", type=float, default=0,
                   help="send POST /feedback at this interval in seconds while the session is up")
    p.add_argument("--loop", type=int, default=1,
                   help="with --realtime: send the H.264 file's pictures this many times in a row")
    p.add_argument("--sent-log", help="with --realtime: when each mirroring packet went out (see above)")
    p.add_argument("--hold", action="store_true",
                   help="after the last packet, wait for a line on standard input before ending the session")
    a = p.parse_args()
    if a.discover is not None:
        name, a.host, a.port = discover(a.discover or None, REPLY_SECONDS)
        print("found", name, a.host, a.port, flush=True)
    if a.video_port:
        http_video(a)
        return
    report = open(a.report, "w") if a.report else None

    c = Control(a.host, a.port)
    _, _, info = c.request("GET /info RTSP/1.0")
    info = plistlib.loads(info)
    print("info", info.get("name"), info.get("deviceID"), flush=True)
    if a.pin:
        # The PIN proves who we are; the key it brings back must be the one
        # pair-verify then sees signing.
        receiver_pk = pin_pairing(c, a.pin)
        print("pin paired", flush=True)
    else:
        _, _, receiver_pk = c.request("POST /pair-setup RTSP/1.0", os.urandom(32))
    shared = pair_verify(c, receiver_pk)
    print("paired", flush=True)
    if a.password and not a.pin:
        code, fields, _ = c.request("OPTIONS * RTSP/1.0", expect=None)
        if code == 401:
            c.authorization = digest(fields, a.password, "OPTIONS", "*")
            c.request("OPTIONS * RTSP/1.0")
            c.authorization = None
        print("authenticated", flush=True)
    if a.legacy_port:
        legacy_mirroring(a, c, report)
        if report:
            report.close()
        c.sock.close()
        print("done", flush=True)
        return
    step2 = fairplay(c)
    key, eiv = os.urandom(16), os.urandom(16)
    uri = "rtsp://%s/%d" % (a.host, a.connection_id)
    _, _, first = c.request("SETUP %s RTSP/1.0" % uri, plistlib.dumps({
        "ekey": wrap_key(step2, key), "eiv": eiv, "timingPort": 50000, "model": "iPhone14,2",
        "osBuildVersion": "17A577", "name": "test sender"}, fmt=plistlib.FMT_BINARY),
        {"Content-Type": "application/x-apple-binary-plist"})
    first = plistlib.loads(first)
    print("setup", sorted(first), flush=True)
    feedback = Feedback(c, a.feedback) if a.feedback > 0 else None
    base = sha512(key + shared)[:16]

    video = None
    if a.h264:
        _, _, reply = c.request("SETUP %s RTSP/1.0" % uri, plistlib.dumps(
            {"streams": [{"type": 110, "streamConnectionID": a.connection_id}]}, fmt=plistlib.FMT_BINARY),
            {"Content-Type": "application/x-apple-binary-plist"})
        port = plistlib.loads(reply)["streams"][0]["dataPort"]
        cid = str(a.connection_id).encode()
        skey = sha512(b"AirPlayStreamKey" + cid + base)[:16]
        siv = sha512(b"AirPlayStreamIV" + cid + base)[:16]
        ctr = Cipher(algorithms.AES(skey), modes.CTR(siv)).encryptor()
        m = socket.create_connection((a.host, port), timeout=REPLY_SECONDS)
        if a.realtime and a.loop > 1:
            video = (m, None)
            looped = mirror_packets_looped(ctr, a.h264, a.fps, a.loop)
        elif a.realtime:
            video = (m, mirror_packets(ctr, a.h264, report, a.fps))
        else:
            count = mirror_stream(m, ctr, a.h264, report)
            print("mirrored", count, flush=True)

    audio = None
    if a.alac:
        _, _, reply = c.request("SETUP %s RTSP/1.0" % uri, plistlib.dumps(
            {"streams": [{"type": 96, "ct": 2, "spf": 352, "audioFormat": 0x40000, "controlPort": 50001,
                          "streamConnectionID": 7}]}, fmt=plistlib.FMT_BINARY),
            {"Content-Type": "application/x-apple-binary-plist"})
        stream = plistlib.loads(reply)["streams"][0]
        c.request("RECORD %s RTSP/1.0" % uri)
        audio_key = sha512(key + shared)[:16]
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        control = (a.host, stream["controlPort"])
        data = (a.host, stream["dataPort"])
        rtp0 = 1_000_000
        sync_ntp = (2_208_988_800 + SYNC_SECONDS) << 32
        u.sendto(struct.pack(">BBHIQI", 0x90, 0xD4, 7, rtp0, sync_ntp, rtp0), control)
        time.sleep(0.05)
        audio = []
        for i, frame in enumerate(alac_packets(a.alac)):
            whole = len(frame) // 16 * 16
            enc = Cipher(algorithms.AES(audio_key), modes.CBC(eiv)).encryptor()
            body = enc.update(frame[:whole]) + enc.finalize() + frame[whole:]
            seq = (100 + i) & 0xFFFF
            audio.append((i * 352 / 44100.0 if a.realtime else i * 0.002,
                          struct.pack(">BBHII", 0x80, 0x60, seq, rtp0 + 352 * i, 0x12345678) + body))
            if report:
                report.write("audio %s %d %d\n" % (hashlib.sha256(frame).hexdigest(), len(frame), seq))

    # Picture and sound go out together, each packet at its time (without
    # --realtime the picture has gone already and the sound follows quickly).
    t0 = time.monotonic() + 0.05
    pictures = None
    sent_log = open(a.sent_log, "w") if a.sent_log and video else None
    if video:
        send = logged(video[0].sendall, sent_log) if sent_log else video[0].sendall
        items = looped if video[1] is None else video[1] + [(video[1][-1][0], mirror_header(0, 2, 0))]
        pictures = threading.Thread(target=paced, args=(t0, items, send))
        pictures.start()
    if audio is not None:
        paced(t0, audio, lambda packet: u.sendto(packet, data))
        print("audio sent", flush=True)
    if pictures:
        pictures.join()
        if sent_log:
            sent_log.close()
        print("mirrored", count_aus(a.h264) * a.loop if video[1] is None else len(video[1]) - 1, flush=True)
    if a.hold:
        print("holding", flush=True)
        if sys.stdin.readline().strip() == "reset":
            # Gone as a device that loses power or network mid-session: every
            # connection reset, no TEARDOWN.
            if feedback:
                feedback.stop()
            for s in [c.sock] + ([m] if a.h264 else []):
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.close()
            print("reset", flush=True)
            return
    if audio is not None:
        time.sleep(a.linger)
        c.request("FLUSH %s RTSP/1.0" % uri, headers={"RTP-Info": "seq=%d;rtptime=%d" % (100, rtp0)})

    time.sleep(a.linger)
    if feedback:
        feedback.stop()
    c.request("TEARDOWN %s RTSP/1.0" % uri, plistlib.dumps({"streams": [{"type": 110}]}, fmt=plistlib.FMT_BINARY),
              {"Content-Type": "application/x-apple-binary-plist"})
    print("done", flush=True)
    if report:
        report.close()


if __name__ == "__main__":
    main()
