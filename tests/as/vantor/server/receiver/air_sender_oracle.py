# The sender's side of the control protocol, written independently with the
# standard library and python3-cryptography: property lists, pair-verify,
# Digest responses and stream key derivation.
import base64
import hashlib
import json
import plistlib
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

RAW = serialization.Encoding.Raw, serialization.PublicFormat.Raw


def pub(key):
    return key.public_key().public_bytes(*RAW)


def jsonable(v):
    if isinstance(v, bytes):
        return {"data": v.hex()}
    if isinstance(v, dict):
        return {k: jsonable(x) for k, x in v.items()}
    if isinstance(v, list):
        return [jsonable(x) for x in v]
    return v


def verify_cipher(shared):
    key = hashlib.sha512(b"Pair-Verify-AES-Key" + shared).digest()[:16]
    iv = hashlib.sha512(b"Pair-Verify-AES-IV" + shared).digest()[:16]
    return Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()


cmd, args = sys.argv[1], sys.argv[2:]
def flatten(v, path, out):
    if isinstance(v, dict):
        out.append((path + "{}", ",".join(v.keys())))
        for k, x in v.items():
            flatten(x, path + "." + k if path else k, out)
    elif isinstance(v, list):
        out.append((path + "[]", str(len(v))))
        for i, x in enumerate(v):
            flatten(x, "%s[%d]" % (path, i), out)
    elif isinstance(v, bytes):
        out.append((path, "data:" + v.hex()))
    elif isinstance(v, bool):
        out.append((path, "bool:" + str(v).lower()))
    elif isinstance(v, int):
        out.append((path, "int:%d" % v))
    elif isinstance(v, float):
        out.append((path, "real:" + repr(v)))
    else:
        out.append((path, "string:" + str(v)))


if cmd == "plist":  # hex of a property list -> one "path<TAB>kind:value" line per item
    lines = []
    flatten(plistlib.loads(bytes.fromhex(args[0])), "", lines)
    for path, value in lines:
        print(path + "\t" + value)
elif cmd == "bplist":  # JSON (data as {"data": hex}) -> hex of a binary property list
    def revive(v):
        if isinstance(v, dict):
            if set(v) == {"data"}:
                return bytes.fromhex(v["data"])
            return {k: revive(x) for k, x in v.items()}
        if isinstance(v, list):
            return [revive(x) for x in v]
        return v
    print(plistlib.dumps(revive(json.loads(args[0])), fmt=plistlib.FMT_BINARY).hex())
elif cmd == "verify1":  # eph_priv identity_seed -> step-1 body
    eph = X25519PrivateKey.from_private_bytes(bytes.fromhex(args[0]))
    ident = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(args[1]))
    print((b"\x01\x00\x00\x00" + pub(eph) + pub(ident)).hex())
elif cmd == "verify2":  # eph_priv identity_seed receiver_pub answer -> "ok" step-2 body, or "bad-signature"
    eph = X25519PrivateKey.from_private_bytes(bytes.fromhex(args[0]))
    ident = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(args[1]))
    receiver = Ed25519PublicKey.from_public_bytes(bytes.fromhex(args[2]))
    answer = bytes.fromhex(args[3])
    their_eph = answer[:32]
    shared = eph.exchange(X25519PublicKey.from_public_bytes(their_eph))
    c = verify_cipher(shared)
    signature = c.update(answer[32:96])
    try:
        receiver.verify(signature, their_eph + pub(eph))
    except Exception:
        print("bad-signature")
        sys.exit(0)
    mine = c.update(ident.sign(pub(eph) + their_eph))
    print("ok", (b"\x00\x00\x00\x00" + mine).hex(), shared.hex())
elif cmd == "digest":  # user realm password method uri nonce -> response
    user, realm, password, method, uri, nonce = args
    ha1 = hashlib.md5(f"{user}:{realm}:{password}".encode()).hexdigest()
    ha2 = hashlib.md5(f"{method}:{uri}".encode()).hexdigest()
    print(hashlib.md5(f"{ha1}:{nonce}:{ha2}".encode()).hexdigest())
elif cmd == "stream-key":  # key16 shared(-) connection_id -> key iv
    k = bytes.fromhex(args[0])
    if args[1] != "-":
        k = hashlib.sha512(k + bytes.fromhex(args[1])).digest()[:16]
    cid = args[2].encode()
    print(hashlib.sha512(b"AirPlayStreamKey" + cid + k).digest()[:16].hex(),
          hashlib.sha512(b"AirPlayStreamIV" + cid + k).digest()[:16].hex())
elif cmd == "b64":
    print(base64.b64encode(bytes.fromhex(args[0])).decode())
elif cmd == "b64-lines":  # the receiver's encoder: CR LF after every 72 characters of whole groups
    text = base64.b64encode(bytes.fromhex(args[0])).decode()
    whole = len(bytes.fromhex(args[0])) // 3 * 4
    out = ""
    for i in range(0, len(text), 72):
        chunk = text[i:i + 72]
        out += chunk
        if i + 72 <= whole:
            out += "\r\n"
    print(out.encode().hex())
elif cmd == "cbc":  # key iv data -> whole blocks decrypted, the tail copied
    key, iv, data = (bytes.fromhex(a) for a in args)
    whole = len(data) // 16 * 16
    d = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    print((d.update(data[:whole]) + d.finalize() + data[whole:]).hex())
elif cmd == "sha256":
    print(hashlib.sha256(bytes.fromhex(args[0])).hexdigest())
elif cmd == "txt":  # an encoded TXT record -> its strings, one a line
    data, i = bytes.fromhex(args[0]), 0
    while i < len(data):
        n = data[i]
        print(data[i + 1:i + 1 + n].decode())
        i += 1 + n
