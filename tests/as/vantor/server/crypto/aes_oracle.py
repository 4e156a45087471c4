"""AES reference outputs from pycryptodome, for the crypto tests.

  gcm KEY IV AAD PLAINTEXT   -> ciphertext, tag   (AAD may be "-" for none)
  ctr KEY IV PLAINTEXT       -> ciphertext        (128-bit big-endian counter from IV)
  cbc KEY IV PLAINTEXT       -> ciphertext        (whole blocks, no padding)
All values hexadecimal; outputs one per line.
"""
import sys

from Cryptodome.Cipher import AES


def main(argv):
    mode, key, iv = argv[0], bytes.fromhex(argv[1]), bytes.fromhex(argv[2])
    if mode == "gcm":
        cipher = AES.new(key, AES.MODE_GCM, nonce=iv)
        if argv[3] != "-":
            cipher.update(bytes.fromhex(argv[3]))
        ct, tag = cipher.encrypt_and_digest(bytes.fromhex(argv[4]))
        print(ct.hex())
        print(tag.hex())
    elif mode == "ctr":
        cipher = AES.new(key, AES.MODE_CTR, nonce=b"", initial_value=iv)
        print(cipher.encrypt(bytes.fromhex(argv[3])).hex())
    elif mode == "cbc":
        print(AES.new(key, AES.MODE_CBC, iv=iv).encrypt(bytes.fromhex(argv[3])).hex())
    else:
        sys.exit(2)


if __name__ == "__main__":
    main(sys.argv[1:])
