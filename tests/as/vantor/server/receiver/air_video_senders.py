# Two paired senders on the HTTP video port: the one whose playback runs
# controls it; the other is refused until it starts playback of its own.
# Prints "<sender> <uri> <status code>" per request.
import os
import sys

sys.path.insert(0, os.path.join(os.environ["VANTOR_SOURCE_DIR"], "tools", "airplay_sender"))
import air_sender  # noqa: E402

port = int(sys.argv[1])
play = b"Content-Location: http://127.0.0.1:8/movie.mp4\nStart-Position: 0\n"


def paired(sid):
    c = air_sender.Control("127.0.0.1", port)
    _, _, pk = c.request("POST /pair-setup HTTP/1.1", os.urandom(32))
    air_sender.pair_verify(c, pk, "HTTP/1.1", {"X-Apple-Session-ID": sid})
    return c


def send(name, c, line, body=b""):
    code, _, _ = c.request(line, body, expect=None)
    print(name, line.split(" ")[1], code, flush=True)


a = paired("A0000000-0000-4000-8000-000000000001")
reverse = air_sender.Control("127.0.0.1", port)
code, _, _ = reverse.request("POST /reverse HTTP/1.1", headers={
    "Upgrade": "PTTH/1.0", "Connection": "Upgrade", "X-Apple-Session-ID": "A0000000-0000-4000-8000-000000000001"},
    expect=None)
print("A /reverse", code, flush=True)
send("A", a, "POST /play HTTP/1.1", play)
air_sender.event(reverse)
b = paired("B0000000-0000-4000-8000-000000000002")
send("B", b, "POST /rate?value=0.000000 HTTP/1.1")
send("B", b, "POST /stop HTTP/1.1")
send("B", b, "POST /play HTTP/1.1", play)
send("A", a, "POST /rate?value=1.000000 HTTP/1.1")
send("B", b, "POST /stop HTTP/1.1")
