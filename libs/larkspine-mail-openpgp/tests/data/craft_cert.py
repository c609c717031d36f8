#!/usr/bin/python3
"""Writes OpenPGP v4 certificates that the usual tools will not make on request:
exact key flags, fixed creation times, many user IDs or subkeys, SHA-1 self-signatures.
Keys are Ed25519 (primary) and Curve25519 (subkeys), signatures made with python3-cryptography."""
import argparse, hashlib, struct, sys
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
from cryptography.hazmat.primitives import serialization

ED25519_OID = bytes([0x2B, 0x06, 0x01, 0x04, 0x01, 0xDA, 0x47, 0x0F, 0x01])
CV25519_OID = bytes([0x2B, 0x06, 0x01, 0x04, 0x01, 0x97, 0x55, 0x01, 0x05, 0x01])
HASHES = {"sha256": (8, hashlib.sha256), "sha1": (2, hashlib.sha1)}


def packet(tag, body):
    n = len(body)
    if n < 192:
        head = bytes([n])
    elif n < 8384:
        n -= 192
        head = bytes([(n >> 8) + 192, n & 0xFF])
    else:
        head = b"\xff" + struct.pack(">I", n)
    return bytes([0xC0 | tag]) + head + body


def mpi(data):
    data = data.lstrip(b"\x00")
    bits = 0 if not data else (len(data) - 1) * 8 + data[0].bit_length()
    return struct.pack(">H", bits) + data


def raw(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def primary_body(key, created):
    return bytes([4]) + struct.pack(">I", created) + bytes([22, len(ED25519_OID)]) + ED25519_OID + mpi(b"\x40" + raw(key))


def subkey_body(key, created):
    kdf = bytes([3, 1, 8, 9])
    return bytes([4]) + struct.pack(">I", created) + bytes([18, len(CV25519_OID)]) + CV25519_OID + mpi(b"\x40" + raw(key)) + kdf


def fingerprint(body):
    return hashlib.sha1(b"\x99" + struct.pack(">H", len(body)) + body).digest()


def subpacket(kind, data):
    return bytes([len(data) + 1, kind]) + data


def signature(signer, signer_fpr, sig_type, hashed_prefix, created, flags, hash_name, expires=None, extra=b""):
    hash_id, hash_fn = HASHES[hash_name]
    hashed = subpacket(2, struct.pack(">I", created)) + subpacket(33, b"\x04" + signer_fpr)
    if flags is not None:
        hashed += subpacket(27, bytes([flags]))
    if expires is not None:
        hashed += subpacket(9, struct.pack(">I", expires))
    hashed += extra
    head = bytes([4, sig_type, 22, hash_id]) + struct.pack(">H", len(hashed)) + hashed
    digest = hash_fn(hashed_prefix + head + b"\x04\xff" + struct.pack(">I", len(head))).digest()
    sig = signer.sign(digest)
    unhashed = subpacket(16, signer_fpr[-8:])
    body = head + struct.pack(">H", len(unhashed)) + unhashed + digest[:2] + mpi(sig[:32]) + mpi(sig[32:])
    return packet(2, body)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--uid", action="append", default=[])
    p.add_argument("--uids", type=int, default=0, help="add N numbered user IDs")
    p.add_argument("--subkey", action="append", default=[], help="flags[@created]")
    p.add_argument("--subkeys", type=int, default=0, help="add N encryption subkeys")
    p.add_argument("--created", type=int, default=1700000000)
    p.add_argument("--hash", default="sha256", choices=sorted(HASHES))
    p.add_argument("--out", required=True)
    a = p.parse_args()

    primary = ed25519.Ed25519PrivateKey.generate()
    pbody = primary_body(primary, a.created)
    pfpr = fingerprint(pbody)
    framed = b"\x99" + struct.pack(">H", len(pbody)) + pbody
    out = packet(6, pbody)
    uids = list(a.uid) + ["User %d <user%d@example.org>" % (i, i) for i in range(a.uids)]
    for uid in uids:
        data = uid.encode()
        prefix = framed + b"\xb4" + struct.pack(">I", len(data)) + data
        out += packet(13, data)
        out += signature(primary, pfpr, 0x13, prefix, a.created, 0x03, a.hash)
    subkey_args = list(a.subkey) + ["4"] * a.subkeys
    for subkey_arg in subkey_args:
        flags, _, created = subkey_arg.partition("@")
        created = int(created) if created else a.created
        sub = x25519.X25519PrivateKey.generate()
        sbody = subkey_body(sub, created)
        prefix = framed + b"\x99" + struct.pack(">H", len(sbody)) + sbody
        out += packet(14, sbody)
        out += signature(primary, pfpr, 0x18, prefix, created, int(flags, 0), a.hash)
    with open(a.out, "wb") as f:
        f.write(out)
    print(pfpr.hex().upper())


if __name__ == "__main__":
    sys.exit(main())
