#!/usr/bin/python3
"""A screen-share peer for the proxy's command and data channels.

Written from the protocol's wire tables: every command is one XML element
`protocol` (name "asp", version 1, a command word) followed by one zero byte;
with key material, each body travels sealed with AES-256-GCM as
nonce (12) | tag (16) | ciphertext, under SHA-256(material) on the command
channel and SHA-256(SHA-256(material)) on the data channel.

The packet framing of the transport is not spoken here: `session` runs one
command conversation over standard input and output, one packet per line
("recv HEX" in, "send HEX" out, "token TEXT" and "done" as it goes), so a
harness can carry the packets; failures are printed as "fail WHY" and end
the program with status 1.

  asp_peer.py session [--password PWD] [--key-hex HEX] [--welcome-hex HEX]
                      [--screen WxH] [--message-hex HEX] [--share-audio CODECS]
"""
import argparse
import base64
import hashlib
import os
import struct
import sys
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


def session(args):
    material = bytes.fromhex(args.key_hex) if args.key_hex else b""
    sealer = Sealer(material, data_channel=False)

    def send(body):
        print("send " + sealer.seal(body).hex(), flush=True)

    def recv():
        line = sys.stdin.readline()
        expect(line.startswith("recv "), "no packet from the proxy")
        return parse(sealer.open(bytes.fromhex(line[5:].strip())))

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
    print("token " + values["bind token"], flush=True)

    if args.message_hex:
        send(message(bytes.fromhex(args.message_hex)))
    send(bye())
    cmd, attrs, values = recv()
    expect(cmd == "bye" and attrs.get("reason") == "echo", "bye echo expected, got %s %r" % (cmd, attrs))
    print("done", flush=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["session"])
    p.add_argument("--password", default="")
    p.add_argument("--key-hex", default="")
    p.add_argument("--welcome-hex", default="")
    p.add_argument("--screen", default="0x0")
    p.add_argument("--message-hex", default="")
    p.add_argument("--share-audio", default=None)
    args = p.parse_args()
    try:
        session(args)
    except (Failure, ValueError, KeyError, ET.ParseError) as e:
        print("fail %s" % e, flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
