"""Writes seeds for x509_certificate_fuzz: certificates with alternative names,
an OCSP responder and both time forms, and a few validity-date texts."""
import datetime
import ipaddress
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import AuthorityInformationAccessOID, NameOID

out = sys.argv[1]
k = ec.generate_private_key(ec.SECP256R1())
for i, after in enumerate([datetime.datetime(2030, 1, 2), datetime.datetime(2060, 5, 6)]):
    name = x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Seed Org"),
                      x509.NameAttribute(NameOID.COMMON_NAME, "seed%d.test" % i)])
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(k.public_key())
            .serial_number(0x010A + i).not_valid_before(datetime.datetime(2020, 1, 1)).not_valid_after(after)
            .add_extension(x509.SubjectAlternativeName([x509.DNSName("*.seed.test"),
                                                        x509.IPAddress(ipaddress.ip_address("::1"))]), False)
            .add_extension(x509.AuthorityInformationAccess([x509.AccessDescription(
                AuthorityInformationAccessOID.OCSP, x509.UniformResourceIdentifier("http://127.0.0.1/ocsp"))]), False)
            .sign(k, hashes.SHA256()))
    with open(os.path.join(out, "cert%d" % i), "wb") as f:
        f.write(b"\x00" + cert.public_bytes(serialization.Encoding.DER))
for i, (mode, text) in enumerate([(1, b"260304050607Z"), (2, b"20510304050607Z"), (1, b"2613"), (2, b"99")]):
    with open(os.path.join(out, "time%d" % i), "wb") as f:
        f.write(bytes([mode]) + text)
