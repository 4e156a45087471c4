"""The packet framing a screen-share peer speaks to the proxy, from the
protocol's wire tables: over TCP every PDU is a type byte and a 16-bit
big-endian body length, then the body; over UDP a datagram is one PDU, a
type byte and the body. The client opens with a version-1 connect request
(type 1: version, the 128-bit connection identifier, channel 0, mode 0, rand,
time stamp, a 64-byte SHA-512 digest of rand, identifier and mode in little
endian) and reads the connect response (type 2: version, identifier,
channel, echo, result, text length). Then data PDUs (type 5) carry the
application's bytes; keep-alives (types 3 and 4) and fillers (6) are
skipped; a close PDU (type 7) ends the link."""
import hashlib
import os
import socket
import struct
import sys
import time

DEBUG = bool(os.environ.get("ASP_LINK_DEBUG"))

CONNECT_REQUEST, CONNECT_RESPONSE, KEEP_ALIVE, KEEP_ALIVE_RESPONSE, DATA, FILLER, CLOSE = 1, 2, 3, 4, 5, 6, 7


class LinkError(Exception):
    pass


def _ticks():
    return int(time.monotonic() * 1000) & 0xFFFFFFFF


def connect_request(uid, mode=0):
    rand = _ticks()
    digest = hashlib.sha512(struct.pack("<IQQI", rand, uid[0], uid[1], mode)).digest()
    return struct.pack(">HQQIIIII", 1, uid[0], uid[1], 0, mode, rand, _ticks(), len(digest)) + digest


def parse_response(body):
    if len(body) < 34:
        raise LinkError("short connect response")
    version, u0, u1, channel, echo, result, text_length = struct.unpack(">HQQIIII", body[:34])
    return {"version": version, "uid": (u0, u1), "channel": channel, "result": result}


class Link:
    """One packet-protocol connection to host:port over TCP or UDP."""

    def __init__(self, host, port, stream, timeout=5.0):
        self.stream = stream
        self.uid = struct.unpack(">QQ", os.urandom(16))
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        if stream:
            self.s = socket.create_connection((host, port), timeout=timeout)
        else:
            self.s = socket.socket(family, socket.SOCK_DGRAM)
            self.s.connect((host, port))
        self.s.settimeout(timeout)
        self.buf = b""
        self.closed = False
        self._handshake()

    def _pdu(self, ptype, body):
        return struct.pack(">BH", ptype, len(body)) + body if self.stream else bytes([ptype]) + body

    def _raw_next(self):
        """(type, body) of the next PDU."""
        if self.stream:
            while len(self.buf) < 3:
                self._fill()
            ptype, n = struct.unpack(">BH", self.buf[:3])
            while len(self.buf) < 3 + n:
                self._fill()
            body, self.buf = self.buf[3:3 + n], self.buf[3 + n:]
            if DEBUG:
                print("tcp in %d %s" % (ptype, body[:64].hex()), file=sys.stderr)
            return ptype, body
        d = self.s.recv(65536)
        if not d:
            raise LinkError("empty datagram")
        if DEBUG:
            print("udp in %d %s" % (d[0], d[1:64].hex()), file=sys.stderr)
        return d[0], d[1:]

    def _fill(self):
        chunk = self.s.recv(65536)
        if not chunk:
            raise LinkError("the proxy closed the connection")
        self.buf += chunk

    def _handshake(self):
        request = self._pdu(CONNECT_REQUEST, connect_request(self.uid))
        for attempt in range(5):
            self.s.sendall(request) if self.stream else self.s.send(request)
            try:
                while True:
                    ptype, body = self._raw_next()
                    if ptype == CONNECT_RESPONSE:
                        r = parse_response(body)
                        if r["result"] != 0 or r["uid"] != self.uid:
                            raise LinkError("connect refused: %d" % r["result"])
                        self.channel = r["channel"]
                        return
            except socket.timeout:
                if self.stream:
                    raise
        raise LinkError("no connect response")

    def send(self, payload):
        pdu = self._pdu(DATA, payload)
        self.s.sendall(pdu) if self.stream else self.s.send(pdu)

    def recv(self, timeout=None):
        """The next data PDU's payload; None on time-out or close."""
        old = self.s.gettimeout()
        if timeout is not None:
            self.s.settimeout(timeout)
        try:
            while True:
                ptype, body = self._raw_next()
                if ptype == DATA:
                    return body
                if ptype == CLOSE:
                    self.closed = True
                    return None
        except (socket.timeout, LinkError, ConnectionError):
            return None
        finally:
            self.s.settimeout(old)

    def close(self, reason=0):
        try:
            pdu = self._pdu(CLOSE, struct.pack(">I", reason))
            self.s.sendall(pdu) if self.stream else self.s.send(pdu)
        except OSError:
            pass
        self.s.close()
