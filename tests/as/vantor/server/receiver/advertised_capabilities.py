# Reads the receiver's own TXT records (the bytes GET /info returns as
# txtRAOP and txtAirPlay, the ones it registers) and tries each capability
# they advertise, and each one they leave out, with the request that uses it,
# on the control port over loopback. Prints "ok ..." per check and
# "FAIL ..." per mismatch; exits 1 on any mismatch.
#   advertised_capabilities.py <port> <pin or ->
import base64
import os
import plistlib
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "..",
                                "tools", "airplay_sender"))
import air_sender as sender  # noqa: E402

port = int(sys.argv[1])
pin = None if sys.argv[2] == "-" else sys.argv[2]
failures = 0


def check(what, good, detail=""):
    global failures
    print(("ok " if good else "FAIL ") + what + ("" if good else ": " + detail), flush=True)
    failures += 0 if good else 1


def txt_items(data):
    items, i = {}, 0
    while i < len(data):
        n = data[i]
        key, _, value = data[i + 1:i + 1 + n].decode().partition("=")
        items[key] = value
        i += 1 + n
    return items


def status(c, line, body=b"", headers=None):
    """The status code of a request, 0 when the receiver closed instead."""
    try:
        return c.request(line, body, headers, expect=None)[0]
    except SystemExit:
        return 0


def connect(paired, with_pin=False):
    c = sender.Control("127.0.0.1", port)
    if with_pin:
        receiver_pk = sender.pin_pairing(c, pin)
    elif paired:
        receiver_pk = c.request("POST /pair-setup RTSP/1.0", os.urandom(32))[2]
    if paired or with_pin:
        sender.pair_verify(c, receiver_pk)
    return c


ALAC = b"a=rtpmap:96 AppleLossless\r\na=fmtp:96 352 0 16 40 10 14 2 255 0 0 44100\r\n"


def announce(c, encryption):
    """ANNOUNCE ALAC sound under one encryption type: 0 none, 1 an RSA-wrapped
    key, 3 and 5 a FairPlay-wrapped key after fp-setup."""
    iv = b"a=aesiv:" + base64.b64encode(os.urandom(16)) + b"\r\n"
    if encryption == 0:
        sdp = ALAC
    elif encryption == 1:
        sdp = ALAC + b"a=rsaaeskey:" + base64.b64encode(os.urandom(256)) + b"\r\n" + iv
    else:
        step2 = sender.fairplay(c)
        sdp = ALAC + b"a=fpaeskey:" + base64.b64encode(sender.wrap_key(step2, os.urandom(16))) + b"\r\n" + iv
    # A refused ANNOUNCE is not answered at all: an OPTIONS sent right behind
    # it tells, by whose answer comes first.
    body = b"v=0\r\n" + sdp
    c.sock.sendall(b"ANNOUNCE rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 100\r\nContent-Type: application/sdp\r\n"
                   b"Content-Length: %d\r\n\r\n" % len(body) + body + b"OPTIONS * RTSP/1.0\r\nCSeq: 101\r\n\r\n")
    try:
        line, fields, _ = c.response()
    except SystemExit:
        return 0
    return int(line.split(" ")[1]) if fields.get("CSeq") == "100" else 0


c = sender.Control("127.0.0.1", port)
info = plistlib.loads(c.request("GET /info RTSP/1.0")[2])
c.sock.close()
raop, airplay = txt_items(info["txtRAOP"]), txt_items(info["txtAirPlay"])
print("raop", raop.get("et"), raop.get("sf"), raop.get("ft"), "airplay", airplay.get("flags"), airplay.get("pin"),
      airplay.get("features"), flush=True)

# The status word: both services say the same; every bit set is one checked
# below or a plain statement of state (0x4 an audio output, 0x40 the URL
# playback the receiver serves).
check("sf and flags agree", raop.get("sf") == airplay.get("flags"), "%s / %s" % (raop.get("sf"), airplay.get("flags")))
status_word = int(raop.get("sf", "0"), 16)
PIN_REQUIRED = 0x8
check("no status bit beyond audio, PIN and URL playback", status_word & ~(0x4 | PIN_REQUIRED | 0x40) == 0,
      hex(status_word))

# The feature words of both services agree; the authentication features match
# the encryption types.
check("ft and features agree", raop.get("ft") == airplay.get("features"),
      "%s / %s" % (raop.get("ft"), airplay.get("features")))
features = int(raop.get("ft", "0").split(",")[0], 16)
encryption = {int(e) for e in raop.get("et", "").split(",") if e}
PROBED = {0, 1, 3, 5}
check("every advertised encryption type can be tried", encryption <= PROBED, str(sorted(encryption)))
check("FairPlay feature (bit 14) matches et 3/5", bool(features & (1 << 14)) == bool(encryption & {3, 5}))
check("RSA feature (bit 23) matches et 1", bool(features & (1 << 23)) == (1 in encryption))
check("MFi feature (bit 26) matches et 4", bool(features & (1 << 26)) == (4 in encryption))

if pin is None:
    # Pairing, which the receiver requires of every state change, is the
    # feature word's pairing bit (27): an unpaired ANNOUNCE is refused, a
    # paired one goes on.
    check("pairing advertised (feature bit 27)", bool(features & (1 << 27)))
    c = connect(paired=False)
    code = announce(c, 0)
    check("an unpaired ANNOUNCE is refused", code == 403, str(code))
    c.sock.close()
    # No password: nothing asks for one, and no PIN is advertised.
    check("no PIN advertised", not status_word & PIN_REQUIRED and "pin" not in airplay, "%s %s" % (hex(status_word),
                                                                                               airplay.get("pin")))
    c = connect(paired=True)
    code = status(c, "OPTIONS * RTSP/1.0")
    check("no password asked", code == 200, str(code))
    c.sock.close()
    # Each encryption type: an ANNOUNCE that uses it is accepted exactly when
    # it is advertised. Refusals first: an accepted ANNOUNCE holds the session
    # until its connection closes.
    for e in sorted(PROBED, key=lambda e: e in encryption):
        c = connect(paired=True)
        code = announce(c, e)
        check("et %d %s" % (e, "accepted" if e in encryption else "refused"), (code == 200) == (e in encryption),
              ("advertised" if e in encryption else "not advertised") + ", answered %d" % code)
        c.sock.close()
else:
    # A PIN: advertised by the status word and "pin", required of every state
    # change, and PIN pairing with it opens the door.
    check("PIN advertised", bool(status_word & PIN_REQUIRED) and airplay.get("pin") == "1",
          "%s %s" % (hex(status_word), airplay.get("pin")))
    c = connect(paired=True)
    code = announce(c, 0)
    check("a paired ANNOUNCE without the PIN is challenged", code == 401, str(code))
    c.sock.close()
    c = connect(paired=False, with_pin=True)
    code = announce(c, 3)
    check("an ANNOUNCE after PIN pairing is accepted", code == 200, str(code))
    c.sock.close()

sys.exit(1 if failures else 0)
