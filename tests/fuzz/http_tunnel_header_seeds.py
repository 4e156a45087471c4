# Seeds for the tunnel header fuzz target: requests and responses as a
# client and a server write them, and a few broken ones.
import os
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
uuid = "01234567-89AB-CDEF-FEDC-BA9876543210"
seeds = {
    "connect": "CONNECT a.example:443 HTTP/1.1\r\nHost: a.example:443\r\nUser-Agent: Mozilla/5.0 Tarn.App\r\n"
               "Cookie: uuid=%s;HttpOnly;secure\r\n\r\n" % uuid,
    "get": "GET /meeting/__get__?id=%s HTTP/1.1\r\nHost: gw\r\nUser-Agent: x\r\nCookie: uuid=%s;session-id=%s\r\n\r\n"
           % (uuid, uuid, uuid),
    "post": "POST /__post__ HTTP/1.1\r\nHost: gw\r\nUser-Agent: x\r\nCookie: uuid=%s;session-id=%s\r\n\r\nDATA"
            % (uuid, uuid),
    "ok": "HTTP/1.1 200 OK\r\nCookie: uuid=%s;session-id=%s\r\n\r\n" % (uuid, uuid),
    "407": "HTTP/1.1 407 Proxy Authentication Required\r\nX: 200 OK\r\n\r\n",
    "tls": "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03",
}
for name, text in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(text.encode("latin-1"))
