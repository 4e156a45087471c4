# PIN pairing guesses from many loopback source addresses, one fresh
# connection per guess: each sends /pair-pin-start and the SRP steps with a
# wrong proof and prints the status of its last step (470: the proof was
# checked and refused; 503: the guess was held back unchecked). With a PIN,
# one more sender from an address of its own then pairs with it and prints
# "paired" (or the status it got).
#   pin_guessers.py <port> <guesses> <first address index> <pin or ->
import os
import plistlib
import socket
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "..",
                                "tools", "airplay_sender"))
import air_sender as sender  # noqa: E402

port, guesses, first, pin = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]


def source(i):
    return "127.0.%d.%d" % (3 + i // 250, 1 + i % 250)


class SourcedControl(sender.Control):
    """The sender's control connection, from a chosen source address."""

    def __init__(self, address):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=sender.REPLY_SECONDS,
                                             source_address=(address, 0))
        self.buf, self.cseq, self.authorization, self.password = b"", 0, None, None
        self.lock = threading.RLock()


N, g = sender.srp_group_2048()
BPLIST = {"Content-Type": "application/x-apple-binary-plist"}
for i in range(first, first + guesses):
    c = SourcedControl(source(i))
    code = c.request("POST /pair-pin-start RTSP/1.0", expect=None)[0]
    if code == 200:
        code, _, reply = c.request("POST /pair-setup-pin RTSP/1.0", plistlib.dumps(
            {"method": "pin", "user": "guesser%d" % i}, fmt=plistlib.FMT_BINARY), BPLIST, expect=None)
    if code == 200:
        A = pow(g, int.from_bytes(os.urandom(32), "big") | (1 << 255), N).to_bytes(256, "big")
        code = c.request("POST /pair-setup-pin RTSP/1.0", plistlib.dumps(
            {"pk": A, "proof": os.urandom(20)}, fmt=plistlib.FMT_BINARY), BPLIST, expect=None)[0]
    print(source(i), code, flush=True)
    c.sock.close()

if pin != "-":
    c = SourcedControl("127.0.9.1")
    try:
        sender.pin_pairing(c, pin)
        print("paired", flush=True)
    except SystemExit as e:
        print("not paired:", e, flush=True)
