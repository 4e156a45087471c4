"""Writes the certificate test PKI into the folder given as the first argument.

A root and an intermediate CA, leaves for every verification case, and the CRLs
of both CAs (the intermediate's revokes two leaves). Each leaf is written as
<name>.pem (certificate) and <name>.key; the CAs as root.pem and inter.pem;
crl/root.crl.pem and crl/inter.crl.pem, and all CRLs in crls.pem. The NUL in a
common name needs an encoder that writes names as given, hence this library
rather than the openssl tool.
"""
import datetime
import ipaddress
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import AuthorityInformationAccessOID, ExtendedKeyUsageOID, NameOID

out = sys.argv[1]
os.makedirs(os.path.join(out, "crl"), exist_ok=True)
now = datetime.datetime.utcnow().replace(microsecond=0)
day = datetime.timedelta(days=1)


def key():
    return ec.generate_private_key(ec.SECP256R1())


def name(cn, org=None):
    attrs = []
    if org:
        attrs.append(x509.NameAttribute(NameOID.ORGANIZATION_NAME, org))
    attrs.append(x509.NameAttribute(NameOID.COMMON_NAME, cn))
    return x509.Name(attrs)


def save(stem, cert, k):
    with open(os.path.join(out, stem + ".pem"), "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(os.path.join(out, stem + ".key"), "wb") as f:
        f.write(k.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption()))


def ca(stem, subject, issuer_name, issuer_key, k, serial):
    b = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer_name)
         .public_key(k.public_key()).serial_number(serial)
         .not_valid_before(now - 30 * day).not_valid_after(now + 3650 * day)
         .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
         .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True)
         .add_extension(x509.SubjectKeyIdentifier.from_public_key(k.public_key()), critical=False))
    cert = b.sign(issuer_key, hashes.SHA256())
    save(stem, cert, k)
    return cert


root_key = key()
root_name = name("Test Root CA", "Test Trust Org")
root = ca("root", root_name, root_name, root_key, root_key, 1)
inter_key = key()
inter = ca("inter", name("Test Intermediate CA", "Test Trust Org"), root_name, root_key, inter_key, 2)

OCSP = "http://127.0.0.1:9/ocsp"


def leaf(stem, cn, serial, dns=(), ips=(), eku=(ExtendedKeyUsageOID.SERVER_AUTH,), ocsp=OCSP,
         before=None, after=None, org="Leaf Org", raw_subject=None):
    k = key()
    subject = raw_subject if raw_subject is not None else name(cn, org)
    b = (x509.CertificateBuilder().subject_name(subject).issuer_name(inter.subject)
         .public_key(k.public_key()).serial_number(serial)
         .not_valid_before(before or now - 2 * day).not_valid_after(after or now + 365 * day)
         .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True))
    sans = [x509.DNSName(d) for d in dns] + [x509.IPAddress(ipaddress.ip_address(i)) for i in ips]
    if sans:
        b = b.add_extension(x509.SubjectAlternativeName(sans), critical=False)
    if eku:
        b = b.add_extension(x509.ExtendedKeyUsage(list(eku)), critical=False)
    if ocsp:
        b = b.add_extension(x509.AuthorityInformationAccess([
            x509.AccessDescription(AuthorityInformationAccessOID.CA_ISSUERS,
                                   x509.UniformResourceIdentifier("http://127.0.0.1:9/ca.der")),
            x509.AccessDescription(AuthorityInformationAccessOID.OCSP, x509.UniformResourceIdentifier(ocsp)),
        ]), critical=False)
    save(stem, b.sign(inter_key, hashes.SHA256()), k)


leaf("good", "good.test", 0x010A, dns=("good.test", "www.good.test"))
leaf("good_no_ocsp", "plain.test", 0x1001, dns=("plain.test",), ocsp=None, org=None)
leaf("expired", "expired.test", 0x1002, dns=("expired.test",), before=now - 400 * day, after=now - 10 * day)
leaf("not_yet", "future.test", 0x1003, dns=("future.test",), before=now + 10 * day, after=now + 400 * day)
leaf("client_only", "client.test", 0x1004, dns=("client.test",), eku=(ExtendedKeyUsageOID.CLIENT_AUTH,))
leaf("revoked", "revoked.test", 0x1005, dns=("revoked.test",))
leaf("revoked_no_ocsp", "revoked2.test", 0x1006, dns=("revoked2.test",), ocsp=None)
leaf("ip_only", "127.0.0.1", 0x1007, ips=("127.0.0.1",))
leaf("wildcard", "wild.test", 0x1008, dns=("*.wild.test", "*.test", "*.0.0.1", "xn--*.idn.test"))
leaf("cn_only", "cn.test", 0x1009)
leaf("far_future", "far.test", 0x100A, dns=("far.test",),
     after=datetime.datetime(2051, 3, 4, 5, 6, 7))
# A common name with an embedded NUL: "evil.test\0.good.test".
nul_subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "evil.test\x00.good.test")])
leaf("nul_cn", "", 0x100B, raw_subject=nul_subject)


def crl(stem, issuer_cert, issuer_key, revoked_serials):
    b = (x509.CertificateRevocationListBuilder().issuer_name(issuer_cert.subject)
         .last_update(now - day).next_update(now + 30 * day))
    for s in revoked_serials:
        b = b.add_revoked_certificate(x509.RevokedCertificateBuilder().serial_number(s)
                                      .revocation_date(now - day).build())
    c = b.sign(issuer_key, hashes.SHA256())
    data = c.public_bytes(serialization.Encoding.PEM)
    with open(os.path.join(out, "crl", stem + ".crl.pem"), "wb") as f:
        f.write(data)
    return data


all_crls = crl("root", root, root_key, []) + crl("inter", inter, inter_key, [0x1005, 0x1006])
with open(os.path.join(out, "crls.pem"), "wb") as f:
    f.write(all_crls)
