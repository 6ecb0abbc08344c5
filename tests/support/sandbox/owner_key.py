#!/usr/bin/python3
"""The owner's side of the agent's authentication, with python3-cryptography:

    owner_key.py new KEYFILE     makes a secp256k1 key (PEM in KEYFILE), prints the compressed
                                 public key as 66 hexadecimal digits
    owner_key.py pub KEYFILE     prints the compressed public key of KEYFILE
    owner_key.py token KEYFILE [SECONDS]
                                 prints a compact JWS (ES256K) whose claims are "iat" = now - 5 and
                                 "exp" = now + SECONDS (default 300), for "Authorization: Bearer ..."
"""
import base64
import json
import sys
import time

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def load(path):
    with open(path, "rb") as f:
        return serialization.load_pem_private_key(f.read(), password=None)


def compressed(key) -> str:
    return key.public_key().public_bytes(
        serialization.Encoding.X962, serialization.PublicFormat.CompressedPoint).hex()


def token(key, seconds: int) -> str:
    now = int(time.time())
    header = b64url(json.dumps({"alg": "ES256K", "typ": "JWT"}, separators=(",", ":")).encode())
    payload = b64url(json.dumps({"iat": now - 5, "exp": now + seconds}, separators=(",", ":")).encode())
    signing_input = f"{header}.{payload}".encode()
    r, s = decode_dss_signature(key.sign(signing_input, ec.ECDSA(hashes.SHA256())))
    return f"{header}.{payload}.{b64url(r.to_bytes(32, 'big') + s.to_bytes(32, 'big'))}"


def main():
    cmd, path = sys.argv[1], sys.argv[2]
    if cmd == "new":
        key = ec.generate_private_key(ec.SECP256K1())
        with open(path, "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM,
                                      serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
        print(compressed(key))
    elif cmd == "pub":
        print(compressed(load(path)))
    elif cmd == "token":
        print(token(load(path), int(sys.argv[3]) if len(sys.argv) > 3 else 300))
    else:
        sys.exit(f"unknown command {cmd}")


if __name__ == "__main__":
    main()
