"""Independent computation of the PIN-pairing SRP session key, proofs and
Pair-Setup message, for the crypto tests.

Arguments: hash N g user salt A B S [plaintext]
(hash: a hashlib name; N, g, salt, A, B, S, plaintext: hexadecimal).
Prints K, M1 and M2 in hex, one per line; with a plaintext also the
server's Pair-Setup ciphertext and tag (AES-128-GCM, 16-byte IV).
Numbers enter the hashes in their minimal big-endian form.
"""
import hashlib
import sys


def minimal(n):
    return n.to_bytes((n.bit_length() + 7) // 8, "big")


def main(argv):
    name, N, g, user, salt, A, B, S = argv[:8]
    H = lambda *parts: hashlib.new(name, b"".join(parts)).digest()
    N, g, A, B, S = (int(v, 16) for v in (N, g, A, B, S))
    s = minimal(int(salt, 16))
    premaster = minimal(S)
    K = H(premaster, b"\0\0\0\0") + H(premaster, b"\0\0\0\1")
    hn, hg = H(minimal(N)), H(minimal(g))
    x = bytes(a ^ b for a, b in zip(hn, hg))
    M1 = H(x, H(user.encode()), s, minimal(A), minimal(B), K)
    M2 = H(minimal(A), M1, K)
    print(K.hex())
    print(M1.hex())
    print(M2.hex())
    if len(argv) > 8:
        from Cryptodome.Cipher import AES

        key = hashlib.sha512(b"Pair-Setup-AES-Key" + K).digest()[:16]
        iv = bytearray(hashlib.sha512(b"Pair-Setup-AES-IV" + K).digest()[:16])
        iv[15] = (iv[15] + 2) % 256
        ct, tag = AES.new(key, AES.MODE_GCM, nonce=bytes(iv)).encrypt_and_digest(bytes.fromhex(argv[8]))
        print(ct.hex())
        print(tag.hex())


if __name__ == "__main__":
    main(sys.argv[1:])
