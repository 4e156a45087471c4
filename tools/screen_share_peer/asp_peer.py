#!/usr/bin/python3
"""A screen-share peer for the proxy's command and data channels.

Written from the protocol's wire tables: every command is one XML element
`protocol` (name "asp", version 1, a command word) followed by one zero byte;
with key material, each body travels sealed with AES-256-GCM as
nonce (12) | tag (16) | ciphertext, under SHA-256(material) on the command
channel and SHA-256(SHA-256(material)) on the data channel.

`session` runs one command conversation over standard input and output, one
packet per line ("recv HEX" in, "send HEX" out, "token TEXT" and "done" as
it goes), so a harness can carry the packets. `live` speaks the packet
framing itself (asp_link): the conversation over TCP 8888, then the bind and
an H.264 stream (asp_media: RTP with the header extension, optional FEC with
seeded loss, QoS headers, a sender report and a cursor packet; optionally
Opus sound from an Ogg file with its sender report, a QoS probe and a cursor
shape) over UDP 8889.
Failures are printed as "fail WHY" and end the program with status 1.

  asp_peer.py session [--password PWD] [--key-hex HEX] [--welcome-hex HEX]
                      [--screen WxH] [--message-hex HEX] [--share-audio CODECS]
  asp_peer.py live --stream FILE.h264 [--host H] [--fec K,R] [--loss P]
                   [--seed S] [--drop FRAME:PACKET] [--mtu N] [--step TICKS]
                   [--gap SECONDS] [--burst PACKETS] [--linger SECONDS]
                   [--share-audio CODECS --sound FILE.ogg] [--probe] [--cursor-shape]
"""
import argparse
import base64
import hashlib
import os
import struct
import sys
import time
import xml.etree.ElementTree as ET

try:
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
except ImportError:  # sealing unavailable; plain channels still work
    AESGCM = None


# ---------------------------------------------------------------- bodies

def _body(root):
    return ET.tostring(root, encoding="utf-8", short_empty_elements=True) + b"\x00"


def _protocol(cmd, **attrs):
    root = ET.Element("protocol")
    root.set("name", "asp")
    root.set("ver", "1")
    root.set("cmd", cmd)
    for k, v in attrs.items():
        root.set(k, v)
    return root


def _ele(parent, name, value=None):
    e = ET.SubElement(parent, "ele")
    e.set("name", name)
    if value is not None:
        e.set("value", str(value))
    return e


def negotiate(share_audio=0, codecs="", as_profile=3, ext_ver=1, cpu_num=4, cpu_freq=250):
    root = _protocol("negotiate")
    _ele(root, "share audio", share_audio)
    _ele(root, "audio codec", codecs)
    _ele(root, "as profile", as_profile)
    _ele(root, "ext ver", ext_ver)
    node = ET.SubElement(root, "node")
    node.set("name", "device info")
    _ele(node, "cpu num", cpu_num)
    _ele(node, "cpu freqx100", cpu_freq)
    _ele(node, "hw info type", 0)
    return _body(root)


def authenticate(password):
    return _body(_protocol("authenticate", pwd=password))


def message(data):
    root = _protocol("message")
    _ele(root, "data").text = base64.b64encode(data).decode()
    return _body(root)


def bye():
    return _body(_protocol("bye"))


def parse(body):
    """(command word, protocol attributes, {ele name: value or text})."""
    text = body.split(b"\x00", 1)[0]
    root = ET.fromstring(text)
    if root.tag != "protocol" or root.get("name") != "asp" or root.get("ver") != "1":
        raise ValueError("not an asp body: %r" % text[:80])
    values = {}
    for e in root.iter("ele"):
        values[e.get("name")] = e.get("value") if e.get("value") is not None else (e.text or "")
    return root.get("cmd"), dict(root.attrib), values


# --------------------------------------------------------------- sealing

def channel_key(material, data_channel):
    key = hashlib.sha256(material).digest()
    return hashlib.sha256(key).digest() if data_channel else key


class Sealer:
    def __init__(self, material, data_channel):
        self.aead = AESGCM(channel_key(material, data_channel)) if material else None
        self.counter = list(struct.unpack("<3I", os.urandom(12)))

    def seal(self, body):
        if not self.aead:
            return body
        self.counter[2] = (self.counter[2] + 1) & 0xFFFFFFFF
        if self.counter[2] == 0:
            self.counter[1] = (self.counter[1] + 1) & 0xFFFFFFFF
            if self.counter[1] == 0:
                self.counter[0] = (self.counter[0] + 1) & 0xFFFFFFFF
        nonce = struct.pack("<3I", *self.counter)
        out = self.aead.encrypt(nonce, body, None)
        return nonce + out[-16:] + out[:-16]

    def open(self, sealed):
        if not self.aead:
            return sealed
        if len(sealed) <= 28:
            raise ValueError("sealed body too short")
        return self.aead.decrypt(sealed[:12], sealed[28:] + sealed[12:28], None)


# --------------------------------------------------------------- session

class Failure(Exception):
    pass


def expect(cond, why):
    if not cond:
        raise Failure(why)


def converse(args, send, recv, say_bye=True):
    """The command conversation; answers the bind token of the welcome."""
    cmd, attrs, values = recv()
    expect(cmd == "negotiate", "the proxy did not speak first with negotiate: %s" % cmd)
    expect(int(values["cpu num"]) > 0, "cpu num")
    expect(int(values["cpu freqx100"]) > 0, "cpu freqx100")
    expect(values["hw info type"] == "0", "hw info type")
    expect(values["as profile"] == "3", "as profile")
    expect(values["audio codec"] == "opus;silk;", "audio codec %r" % values["audio codec"])
    expect(len(values["client ver"].split(".")) == 4, "client ver")
    expect(values["ext ver"] == "1", "ext ver")

    share = args.share_audio is not None
    send(negotiate(1 if share else 0, args.share_audio or "", as_profile=7))
    cmd, attrs, values = recv()
    if args.password:
        expect(cmd == "authenticate" and attrs.get("pwd") == "", "authenticate expected, got %s" % cmd)
        send(authenticate(args.password[:-1]))
        cmd, attrs, values = recv()
        expect(cmd == "reauthenticate", "a wrong password was not refused: %s" % cmd)
        send(authenticate(args.password))
        cmd, attrs, values = recv()
    expect(cmd == "welcome", "welcome expected, got %s" % cmd)
    expect(values["data ip"] == "", "data ip")
    expect(values["data port"] == "8889", "data port")
    expect(values["asdata ssrc"] == "4660" and values["adata ssrc"] == "17185", "ssrcs")
    expect(values["as profile"] == "3", "as profile answered %s" % values["as profile"])
    w, h = args.screen.split("x")
    expect(values["srn rsln"] == "%s,%s," % (w, h), "srn rsln %r" % values["srn rsln"])
    welcome = base64.b64decode(values["wel msg data"], validate=True)
    expect(welcome == bytes.fromhex(args.welcome_hex or ""), "welcome data %r" % welcome)
    token = values["bind token"]
    print("token " + token, flush=True)

    if args.message_hex:
        send(message(bytes.fromhex(args.message_hex)))
    if say_bye:
        say_goodbye(send, recv)
    return token


def say_goodbye(send, recv):
    send(bye())
    while True:
        cmd, attrs, values = recv()
        if cmd not in ("monitor", "message"):  # the machine's load and host messages may come first
            break
    expect(cmd == "bye" and attrs.get("reason") == "echo", "bye echo expected, got %s %r" % (cmd, attrs))


def session(args):
    material = bytes.fromhex(args.key_hex) if args.key_hex else b""
    sealer = Sealer(material, data_channel=False)

    def send(body):
        print("send " + sealer.seal(body).hex(), flush=True)

    def recv():
        line = sys.stdin.readline()
        expect(line.startswith("recv "), "no packet from the proxy")
        return parse(sealer.open(bytes.fromhex(line[5:].strip())))

    converse(args, send, recv)
    print("done", flush=True)


def live(args):
    """A whole share over the real listeners: the command conversation on TCP
    8888, the bind and the media on UDP 8889, both with the packet framing.
    Prints "token T", "bound", "cursor shape ID color SHA256" when it sends
    a shape, "sound N" (sound packets sent), one "frame N packets P lost L"
    line per frame, "refresh HEX" for each refresh request (type 4), "qos N"
    (type 8 PDUs received), "probe-report N" (those reporting a probe
    stream), "done"."""
    import random

    import asp_link
    import asp_media

    material = bytes.fromhex(args.key_hex) if args.key_hex else b""
    command = asp_link.Link(args.host, 8888, stream=True)
    csealer = Sealer(material, data_channel=False)

    def send(body):
        command.send(csealer.seal(body))

    def recv():
        body = command.recv(10)
        expect(body is not None, "the command connection ended")
        return parse(csealer.open(body))

    token = converse(args, send, recv, say_bye=False)

    data = asp_link.Link(args.host, 8889, stream=False)
    dsealer = Sealer(material, data_channel=True)
    seen = {"qos": 0, "refresh": [], "probe": 0}

    def take(body):
        body = dsealer.open(body)
        if body[:1] == b"\x08":
            seen["qos"] += 1
            if body[1:2] == b"\x01":  # a probe stream's report
                seen["probe"] += 1
        elif body[:1] == b"\x04":
            seen["refresh"].append(body)
        return body

    def data_send(body):
        data.send(dsealer.seal(body))

    data_send(b"\x00" + token.encode() + b"\x00")
    while True:
        body = data.recv(10)
        expect(body is not None, "no bind answer")
        body = take(body)
        if body[:1] == b"\x00":
            break
    expect(body == b"\x00\x01", "bind answer %r" % body)
    print("bound", flush=True)

    w, h = (int(x) for x in args.screen.split("x"))
    pk = asp_media.Packetizer(w, h, mtu=args.mtu, timestamp_step=args.step)
    nals = asp_media.split_annex_b(open(args.stream, "rb").read())
    frames = [pk.frame(nal) for nal in nals]
    owner = {}
    order = []
    for f, packets in enumerate(frames):
        for p in packets:
            owner[id(p)] = f
    flat = [p for packets in frames for p in packets]
    if args.fec:
        k, r = (int(x) for x in args.fec.split(","))
        for block, parity in asp_media.protect(flat, k, r, 40000):
            order += [(p, owner[id(p)]) for p in block] + [(p, None) for p in parity]
    else:
        order = [(p, owner[id(p)]) for p in flat]
    drop = set()
    if args.drop:
        f, i = (int(x) for x in args.drop.split(":"))
        drop.add(id(frames[f][i]))
    rng = random.Random(args.seed)
    lost = [0] * len(frames)

    # The sender's clock: a report before the media (video and sound share
    # it), a cursor position.
    clock = 0x0000000A80000000
    data_send(b"\x02" + asp_media.sender_report(asp_media.SSRC, clock, 0))
    data_send(b"\x03" + asp_media.cursor_packet(1, 1000, asp_media.cursor_position(1, 10, 20)))
    if args.cursor_shape:
        # A 16 x 16 shape of 32-bit pixels, then a move drawn with it.
        mask = bytes([0xF0]) * 64
        color = bytes((i * 7 + 3) & 0xFF for i in range(16 * 64))
        shape = asp_media.cursor_shape(0, 10, 20, 7, 3, 4, 16, 16, 64, 32, mask, color)
        data_send(b"\x03" + asp_media.cursor_packet(2, 1100, shape))
        data_send(b"\x03" + asp_media.cursor_packet(3, 1300, asp_media.cursor_position(3, 5, 6)))
        print("cursor shape 7 color %s" % hashlib.sha256(color).hexdigest(), flush=True)
    if args.probe:
        # A probe of 8 packets on sub-stream 2, then its end: the proxy's QoS
        # receiver answers with a probe report.
        for i in range(8):
            data_send(b"\x07" + asp_media.probe_dummy_pdu(2, i, i == 7, 200))
        data_send(b"\x07" + asp_media.probe_end_pdu(2))
    sound = asp_media.opus_packets(open(args.sound, "rb").read()) if args.sound else []
    sound_sent = 0
    started = time.monotonic()
    if sound:
        data_send(b"\x06" + asp_media.sender_report(asp_media.AUDIO_SSRC, clock, 0))

    def pump_sound(until=None):
        """Sends the sound packets due by now (20 ms each), or all of them."""
        nonlocal sound_sent
        while sound_sent < len(sound):
            due = started + sound_sent * 0.02
            if until is None and due > time.monotonic():
                return
            if until is not None:
                time.sleep(max(0.0, due - time.monotonic()))
            body = asp_media.sound_packet(sound_sent, sound_sent * 960, sound[sound_sent])
            data_send(b"\x05" + asp_media.qos_header(sound_sent, media=1) + body)
            sound_sent += 1

    qseq = 0
    last_frame = 0
    for n, (p, f) in enumerate(order):
        if f is not None and f != last_frame:
            last_frame = f
            time.sleep(args.gap)  # frames at the sender's pace
            pump_sound()
        gone = id(p) in drop or (args.loss > 0 and rng.random() < args.loss)
        if gone:
            if f is not None:
                lost[f] += 1
            continue
        data_send(b"\x01" + asp_media.qos_header(qseq) + bytes(p))
        qseq += 1
        if n % args.burst == args.burst - 1:
            time.sleep(0.001)  # let the proxy's socket keep up
    pump_sound(until="end")
    if sound:
        print("sound %d" % sound_sent, flush=True)
    for f, packets in enumerate(frames):
        print("frame %d packets %d lost %d" % (f, len(packets), lost[f]), flush=True)
    # What the proxy sends back while it works through the stream.
    deadline = time.monotonic() + args.linger
    while time.monotonic() < deadline:
        body = data.recv(0.2)
        if body is not None:
            take(body)
    for body in seen["refresh"]:
        print("refresh " + body.hex(), flush=True)
    print("qos %d" % seen["qos"], flush=True)
    print("probe-report %d" % seen["probe"], flush=True)
    say_goodbye(send, recv)
    data.close()
    command.close()
    print("done", flush=True)
def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["session", "live"])
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--stream", default="")
    p.add_argument("--mtu", type=int, default=1100)
    p.add_argument("--step", type=int, default=3000)
    p.add_argument("--fec", default="")
    p.add_argument("--loss", type=float, default=0.0)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--drop", default="")
    p.add_argument("--linger", type=float, default=1.5)
    p.add_argument("--gap", type=float, default=0.03)
    p.add_argument("--burst", type=int, default=1)
    p.add_argument("--password", default="")
    p.add_argument("--key-hex", default="")
    p.add_argument("--welcome-hex", default="")
    p.add_argument("--screen", default="0x0")
    p.add_argument("--message-hex", default="")
    p.add_argument("--share-audio", default=None)
    p.add_argument("--sound", default="")
    p.add_argument("--probe", action="store_true")
    p.add_argument("--cursor-shape", action="store_true")
    args = p.parse_args()
    try:
        if args.mode == "live":
            sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
            live(args)
        else:
            session(args)
    except (Failure, ValueError, KeyError, IndexError, ET.ParseError, OSError) as e:
        print("fail %s" % e, flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
