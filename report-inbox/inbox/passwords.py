"""Password hashes with scrypt (RFC 7914, Python's hashlib), stored as
"scrypt$N$r$p$salt$hash" with salt and hash in base64."""
import base64
import hashlib
import hmac
import os

N, R, P = 1 << 15, 8, 1
_MAXMEM = 128 * R * N * 2


def _b64(data):
    return base64.b64encode(data).decode("ascii")


def hash_password(password):
    salt = os.urandom(16)
    key = hashlib.scrypt(password.encode("utf-8"), salt=salt, n=N, r=R, p=P, maxmem=_MAXMEM, dklen=32)
    return f"scrypt${N}${R}${P}${_b64(salt)}${_b64(key)}"


def verify_password(password, stored):
    try:
        kind, n, r, p, salt, key = stored.split("$")
        n, r, p = int(n), int(r), int(p)
        if kind != "scrypt" or n > 1 << 20 or r > 32 or p > 16:
            return False
        salt, key = base64.b64decode(salt), base64.b64decode(key)
    except ValueError:
        return False
    got = hashlib.scrypt(password.encode("utf-8"), salt=salt, n=n, r=r, p=p, maxmem=128 * r * n * 2,
                         dklen=len(key))
    return hmac.compare_digest(got, key)


# Checked when the account name is unknown, so that the answer takes as long.
DUMMY = hash_password("not a password of anyone")
