#!/usr/bin/env python3
"""Makes the studio's signing key: an Ed25519 private key in PEM, written to
FILE (readable by its owner only), and prints the public key in the form the
launcher's CMake setting QUELLVAR_PUBLIC_KEY takes (base64 of its 32 bytes).

Usage: make_signing_key.py FILE

Keep FILE where only the publishing machine reads it, never on the server:
whoever holds it can ship any build to every player. A key made with
"openssl genpkey -algorithm ed25519 -out FILE" works the same;
"make_signing_key.py --public FILE" prints the public key of an existing one.
"""
import base64
import os
import sys
from pathlib import Path

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey


def public_key(key):
    raw = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return base64.b64encode(raw).decode()


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--public":
        key = serialization.load_pem_private_key(Path(sys.argv[2]).read_bytes(), password=None)
        if not isinstance(key, Ed25519PrivateKey):
            sys.exit(f"{sys.argv[2]} is not an Ed25519 private key")
        print(public_key(key))
        return
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    target = Path(sys.argv[1])
    if target.exists():
        sys.exit(f"{target} exists; a signing key is never overwritten")
    key = Ed25519PrivateKey.generate()
    pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption())
    fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(pem)
    print(public_key(key))


if __name__ == "__main__":
    main()
