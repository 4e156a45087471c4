# A raw-socket peer of the receiver's control port: pipelined and split
# requests, and framing violations. Prints one line per response:
#   <status line> | CSeq=<value> | length=<body length>
# and "closed" when the receiver closed the connection.
import plistlib
import socket
import sys
import time

port = int(sys.argv[2])


def connect():
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


class reader:
    def __init__(self, s):
        self.s, self.buf = s, b""

    def fill(self):
        data = self.s.recv(65536)
        if not data:
            raise EOFError
        self.buf += data

    def response(self):
        while b"\r\n\r\n" not in self.buf:
            self.fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        headers = dict(l.split(": ", 1) for l in lines[1:] if ": " in l)
        n = int(headers.get("Content-Length", "0"))
        while len(self.buf) < n:
            self.fill()
        body, self.buf = self.buf[:n], self.buf[n:]
        print("%s | CSeq=%s | length=%d" % (lines[0], headers.get("CSeq", "-"), len(body)), flush=True)
        return body

    def until_closed(self):
        try:
            while True:
                self.fill()
        except (EOFError, ConnectionResetError):
            pass
        first = self.buf.split(b"\r\n", 1)[0].decode("latin-1")
        print((first or "-") + " | closed", flush=True)


def info(cseq):
    return b"GET /info RTSP/1.0\r\nCSeq: %d\r\n\r\n" % cseq


scenario = sys.argv[1]
if scenario == "pipelined":
    s = connect()
    r = reader(s)
    s.sendall(info(1) + b"OPTIONS * RTSP/1.0\r\nCSeq: 2\r\nContent-Length: 0\r\n\r\n" +
              b"POST /pair-setup RTSP/1.0\r\nCSeq: 3\r\nContent-Length: 32\r\n\r\n" + bytes(range(32)) + info(4))
    for _ in range(4):
        r.response()
elif scenario == "split":
    s = connect()
    r = reader(s)
    for piece in [b"POST /pair-setup RTSP/1.0\r\nCSeq: 7\r\nContent-Len", b"gth: 32\r\n\r", b"\n" + bytes(10),
                  bytes(22) + b"GET /in", b"fo RTSP/1.0\r\nCSeq: 8\r\n", b"\r\n"]:
        s.sendall(piece)
        time.sleep(0.05)
    r.response()
    r.response()
elif scenario == "violation":
    bad = {
        "minus-one": b"POST /fp-setup RTSP/1.0\r\nCSeq: 1\r\nContent-Length: -1\r\n\r\nFPLY",
        "minus-two": b"POST /fp-setup RTSP/1.0\r\nCSeq: 1\r\nContent-Length: -2\r\n\r\nFPLY",
        "text": b"POST /fp-setup RTSP/1.0\r\nCSeq: 1\r\nContent-Length: ten\r\n\r\nFPLY",
        "duplicate": b"POST /fp-setup RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 4\r\nContent-Length: 40\r\n\r\nFPLY",
        "huge": b"POST /fp-setup RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 4294967295\r\n\r\nFPLY",
        "over-cap": b"POST /fp-setup RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 2097153\r\n\r\nFPLY",
        "header-flood": b"GET /info RTSP/1.0\r\nX-Filler: " + b"a" * 20000,
        # Lines ending in LF alone are read, under the same limits.
        "lf-over-cap": b"POST /fp-setup RTSP/1.0\nCSeq: 1\nContent-Length: 2097153\n\nFPLY",
        "lf-duplicate": b"POST /fp-setup RTSP/1.0\nCSeq: 1\nContent-Length: 4\ncontent-length: 5\n\nFPLY",
        "lf-header-flood": b"GET /info RTSP/1.0\n" + b"X-Filler: a\n" * 2000,
    }[sys.argv[3]]
    s = connect()
    s.sendall(bad)
    reader(s).until_closed()
    # The receiver goes on answering.
    s = connect()
    s.sendall(info(9))
    reader(s).response()
elif scenario == "stranger":
    # A peer that never paired: every state-changing request is refused and
    # the receiver goes on answering.
    plist = plistlib.dumps({"streams": [{"type": 110}]}, fmt=plistlib.FMT_BINARY)
    bplist = b"Content-Type: application/x-apple-binary-plist\r\n"
    table = [
        (b"TEARDOWN rtsp://127.0.0.1/1 RTSP/1.0", bplist, plist),
        (b"FLUSH rtsp://127.0.0.1/1 RTSP/1.0", b"RTP-Info: seq=1;rtptime=2\r\n", b""),
        (b"SET_PARAMETER rtsp://127.0.0.1/1 RTSP/1.0", b"Content-Type: text/parameters\r\n", b"volume: -3.0\r\n"),
        (b"SET_PARAMETER rtsp://127.0.0.1/1 RTSP/1.0", b"Content-Type: image/jpeg\r\n", b"\xff\xd8jpeg"),
        (b"SETUP rtsp://127.0.0.1/1 RTSP/1.0", bplist, plist),
        (b"ANNOUNCE rtsp://127.0.0.1/1 RTSP/1.0", b"", b"a=rtpmap:96 L16/44100/2\r\n"),
        (b"RECORD rtsp://127.0.0.1/1 RTSP/1.0", b"", b""),
        (b"POST /stop HTTP/1.1", b"", b""),
        (b"POST /rate?value=1.000000 HTTP/1.1", b"", b""),
        (b"POST /scrub?position=20.0 HTTP/1.1", b"", b""),
        (b"POST /volume?value=0.5 HTTP/1.1", b"", b""),
        (b"POST /play HTTP/1.1", b"", b"Content-Location: http://127.0.0.1/a.mp4\r\nStart-Position: 0\r\n"),
        (b"POST /stream HTTP/1.1", b"", plist),
        (b"PUT /photo HTTP/1.1", b"", b"\xff\xd8jpeg"),
        (b"PUT /slideshows/1 HTTP/1.1", b"", plistlib.dumps({"state": "playing"}, fmt=plistlib.FMT_BINARY)),
    ]
    s = connect()
    r = reader(s)
    for i, (line, headers, body) in enumerate(table, 1):
        s.sendall(line + b"\r\nCSeq: %d\r\n" % i + headers + b"Content-Length: %d\r\n\r\n" % len(body) + body)
        r.response()
    # A response sent outside the reverse channel is neither taken nor answered.
    data = plistlib.dumps({"data": b"x" * 4096, "info": {"id": 1}}, fmt=plistlib.FMT_BINARY)
    s.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(data) + data + info(90))
    r.response()
    # The event channel is only for the id of a paired session.
    for cseq, sid in [(91, b""), (92, b"X-Apple-Session-ID: 00000000-0000\r\n")]:
        s.sendall(b"POST /reverse HTTP/1.1\r\nCSeq: %d\r\nUpgrade: PTTH/1.0\r\n" % cseq + sid +
                  b"Content-Length: 0\r\n\r\n")
        r.response()
    s.sendall(info(99))
    r.response()
elif scenario == "fairplay-hold":
    # FairPlay set-up without pairing; the connection stays open until told.
    s = connect()
    r = reader(s)
    s.sendall(b"POST /fp-setup RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 16\r\n\r\nFPLY\x03\x01\x01\x00" + bytes(8))
    r.response()
    step2 = b"FPLY" + bytes(160)
    s.sendall(b"POST /fp-setup RTSP/1.0\r\nCSeq: 2\r\nContent-Length: 164\r\n\r\n" + step2)
    r.response()
    s.sendall(info(3))
    r.response()
    print("ready", flush=True)
    sys.stdin.readline()
elif scenario == "pin-guess":
    # A guesser on one address and the real sender on another.
    def pin(s, r, cseq, uri, value=None):
        body = plistlib.dumps(value, fmt=plistlib.FMT_BINARY) if value is not None else b""
        s.sendall(b"POST %s RTSP/1.0\r\nCSeq: %d\r\nContent-Type: application/x-apple-binary-plist\r\n"
                  b"Content-Length: %d\r\n\r\n" % (uri, cseq, len(body)) + body)
        r.response()

    start = {"user": "366B4165DD64AD3A", "method": "pin"}
    wrong = {"pk": b"\x01" * 256, "proof": b"\x02" * 20}
    zero = {"pk": bytes(256), "proof": b"\x02" * 20}
    a = connect()
    ra = reader(a)
    for cseq in (1, 2, 3):
        pin(a, ra, cseq, b"/pair-pin-start")
    pin(a, ra, 4, b"/pair-setup-pin", start)
    for cseq, guess in [(5, wrong), (6, zero), (7, wrong), (8, wrong), (9, wrong), (10, wrong)]:
        pin(a, ra, cseq, b"/pair-setup-pin", guess)
    # Another connection from the guesser's address waits too, and is still described.
    b = connect()
    rb = reader(b)
    pin(b, rb, 11, b"/pair-setup-pin", start)
    b.sendall(info(12))
    rb.response()
    # The real sender elsewhere reaches the prompt that stands.
    c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    c.settimeout(10)
    c.bind(("127.0.0.2", 0))
    c.connect(("127.0.0.1", port))
    rc = reader(c)
    pin(c, rc, 13, b"/pair-pin-start")
    pin(c, rc, 14, b"/pair-setup-pin", start)
    pin(c, rc, 15, b"/pair-setup-pin", wrong)
    c.sendall(info(16))
    rc.response()
