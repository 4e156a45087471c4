# Seeds for the pass-through connection fuzzer: requests of the legacy
# mirroring connection, then stream bytes that look like requests, like a
# framing violation, and like binary packets.
import os
import plistlib
import struct
import sys

out = sys.argv[1]
body = plistlib.dumps({"param1": bytes(72), "param2": bytes(16)}, fmt=plistlib.FMT_BINARY)
stream_request = (b"POST /stream HTTP/1.1\r\nContent-Type: application/x-apple-binary-plist\r\n"
                  b"Content-Length: %d\r\n\r\n" % len(body)) + body
packet = struct.pack("<IHHQ", 8, 0, 0, 1 << 32) + bytes(112) + bytes(range(8))
seeds = {
    "stream_first": (0, 1, stream_request + packet * 3),
    "xml_then_stream": (5, 2, b"GET /stream.xml HTTP/1.1\r\n\r\n" + stream_request + packet),
    "stream_like_requests": (3, 1, stream_request + b"GET /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n" + packet),
    "no_switch": (7, 4, b"GET /stream.xml HTTP/1.1\r\n\r\nOPTIONS * RTSP/1.0\r\nContent-Length: 0\r\n\r\n"),
}
for name, (step, after, data) in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes([step, after - 1]) + data)
