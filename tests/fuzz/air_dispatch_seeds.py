# Seed requests for the request-handler fuzzer: one file per session walk.
import os
import plistlib
import sys

out = sys.argv[1]


def req(line, body=b"", headers=b""):
    cl = b"Content-Length: %d\r\n" % len(body) if body else b""
    return line + b"\r\nCSeq: 1\r\n" + headers + cl + b"\r\n" + body


setup = plistlib.dumps({"ekey": b"FPLY\x01\x00\x00\x00" + bytes(64), "eiv": bytes(16), "timingPort": 5,
                        "model": "iPhone14,2", "osBuildVersion": "17A5"}, fmt=plistlib.FMT_BINARY)
stream = plistlib.dumps({"streams": [{"type": 110, "streamConnectionID": 99}]}, fmt=plistlib.FMT_BINARY)
audio = plistlib.dumps({"streams": [{"type": 96, "ct": 2, "spf": 352}]}, fmt=plistlib.FMT_BINARY)


def dmap(code, value):
    return code + len(value).to_bytes(4, "big") + value


metadata = dmap(b"mlit", dmap(b"asal", b"Album") + dmap(b"asar", b"Artist") + dmap(b"minm", b"Title") +
                dmap(b"mper", bytes(8)) + dmap(b"asda", bytes(4)) + dmap(b"zzzz", dmap(b"mstt", b"\xc8")))
walk = b"".join([
    req(b"GET /info RTSP/1.0"),
    req(b"POST /pair-setup RTSP/1.0", bytes(32)),
    req(b"POST /pair-verify RTSP/1.0", b"\x01\x00\x00\x00" + bytes(64)),
    req(b"POST /fp-setup RTSP/1.0", b"FPLY\x03\x01\x01\x00" + bytes(8)),
    req(b"POST /fp-setup RTSP/1.0", b"FPLY" + bytes(160)),
    req(b"SETUP rtsp://10.0.0.1/1 RTSP/1.0", setup),
    req(b"SETUP rtsp://10.0.0.1/1 RTSP/1.0", stream),
    req(b"SETUP rtsp://10.0.0.1/1 RTSP/1.0", audio),
    req(b"SET_PARAMETER rtsp://10.0.0.1/1 RTSP/1.0", b"volume: -20.0\r\n", b"Content-Type: text/parameters\r\n"),
    req(b"SET_PARAMETER rtsp://10.0.0.1/1 RTSP/1.0", metadata, b"Content-Type: application/x-dmap-tagged\r\n"),
    req(b"FLUSH rtsp://10.0.0.1/1 RTSP/1.0", b"", b"RTP-Info: seq=1;rtptime=2\r\n"),
    req(b"TEARDOWN rtsp://10.0.0.1/1 RTSP/1.0", stream, b"Content-Type: application/x-apple-binary-plist\r\n"),
])
announce = req(b"ANNOUNCE rtsp://10.0.0.1/1 RTSP/1.0",
               b"v=0\r\na=rtpmap:96 AppleLossless\r\na=fmtp:96 352 0 16 40 10 14 2 255 0 0 44100\r\n"
               b"a=fpaeskey:RlBMWQECAQAAAAA8AAAAAOG6c4aMdLkXAvWq3Wxvx94AAAAQ\r\na=aesiv:AAAAAAAAAAAAAAAAAAAAAA==\r\n")
digest = req(b"OPTIONS * RTSP/1.0", b"", b'Authorization: Digest username="u", realm="itunes", nonce="00", '
             b'uri="*", response="00"\r\n')
pin = req(b"POST /pair-setup-pin RTSP/1.0", plistlib.dumps({"user": "abc"}, fmt=plistlib.FMT_BINARY))
# Refusals and checks: unknown paths and methods, malformed and LF-only lines,
# SETUP descriptions of unknown types or wrongly typed values, pair-verify
# messages with unknown flags or out of order, volume read-back and URL playback.
bad_setups = [plistlib.dumps(d, fmt=plistlib.FMT_BINARY) for d in (
    {"streams": [{"type": 999}]}, {"streams": [{"type": -1}]}, {"streams": [{"type": "96"}]},
    {"streams": {"type": 96}}, {"streams": []}, {"streams": [{"type": 96, "ct": "2"}]},
    {"streams": [{"type": 96}, {"type": 999}]}, {"ekey": "text", "streams": [{"type": 110}]},
    {"timingPort": "5", "streams": [{"type": 110}]}, {"model": 7})]
refusals = b"".join([
    req(b"GET /nowhere HTTP/1.1"), req(b"DESCRIBE rtsp://10.0.0.1/1 RTSP/1.0"), req(b"GET /info"),
    b"GET /info HTTP/1.1\nCSeq: 2\n\n", b"OPTIONS * RTSP/1.0\r\nCSeq: 3\n\r\n",
    req(b"POST /pair-verify RTSP/1.0", b"\x00\x00\x00\x00" + bytes(64)),
    req(b"POST /pair-verify RTSP/1.0", b"\x02\x00\x00\x00" + bytes(64)),
    req(b"POST /pair-verify RTSP/1.0", b"\xff\x00\x00\x00" + bytes(64)),
    req(b"POST /fp-setup RTSP/1.0", b"FPLY\x03\x01\x01\x00" + bytes(8)),
    req(b"POST /fp-setup RTSP/1.0", b"FPLY" + bytes(160)),
] + [req(b"SETUP rtsp://10.0.0.1/1 RTSP/1.0", b) for b in bad_setups] + [
    req(b"SETUP rtsp://10.0.0.1/1 RTSP/1.0", stream),
    req(b"SET_PARAMETER rtsp://10.0.0.1/1 RTSP/1.0", b"volume: -144.0\r\n", b"Content-Type: text/parameters\r\n"),
    req(b"GET_PARAMETER rtsp://10.0.0.1/1 RTSP/1.0", b"volume\r\n", b"Content-Type: text/parameters\r\n"),
    req(b"GET /playback-info HTTP/1.1"),
    req(b"POST /play HTTP/1.1", b"Content-Location: http://10.0.0.2/v.mp4\nStart-Position: 0\n"),
    req(b"GET /playback-info HTTP/1.1"), req(b"POST /stop HTTP/1.1"), req(b"GET /playback-info HTTP/1.1"),
    req(b"HTTP/1.1 200 OK"),
])
# First byte: bit 0 password, bit 1 paired, bit 2 session owned by another connection.
for i, seed in enumerate([b"\x00" + walk, b"\x01" + walk, b"\x00" + announce, b"\x01" + digest, b"\x01" + pin,
                          b"\x02" + walk, b"\x03" + walk, b"\x06" + walk, b"\x02" + announce,
                          b"\x00" + refusals, b"\x02" + refusals, b"\x03" + refusals]):
    with open(os.path.join(out, "seed%d" % i), "wb") as f:
        f.write(seed)
