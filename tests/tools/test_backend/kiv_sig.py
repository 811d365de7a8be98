"""KIV-ED25519-SHA512 signing and verification, as the backend side speaks it.

Written from the protocol description alone (no code shared with the agent), so that a signature
the agent makes and one this module checks agree only when both follow the protocol.

Pieces:
- canonical_request / string_to_sign: the canonical form of a request or response;
- verify_agent_request: checks a signed HTTPS request of a device against its public key;
- sign_response_headers: the "x-kiv-date" and "Authorization" headers of a signed answer;
- sign_frame_data: the signature of a websocket payload's data text;
- verify_agent_reply: checks a signed websocket reply of a device;
- challenge and device public-key helpers.
"""

import base64
import binascii
import datetime
import hashlib
import re
import urllib.parse

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey

ALGORITHM = "KIV-ED25519-SHA512"
SCOPE = "dorvale/v1"
DATE_FORMAT = "%Y%m%dT%H%M%SZ"
# How far a signing date may stand from the backend's clock before a request counts as replayed.
MAX_CLOCK_SKEW_SECONDS = 900

_CREDENTIAL_RE = re.compile(r"Credential=(.+?)/dorvale/v1, ")
_SIGNATURE_RE = re.compile(r"Signature=(.+?)$")
_SIGNED_HEADERS_RE = re.compile(r"SignedHeaders=(.+?),")
_DATE_RE = re.compile(r"^\d{8}T\d{6}Z$")
_PUBKEY_PEM_RE = re.compile(r"^-----BEGIN PUBLIC KEY-----\n([A-Za-z0-9+/]+={0,2})\n-----END PUBLIC KEY-----\n$")
_URLSAFE_NOPAD_RE = re.compile(r"^[A-Za-z0-9_-]*$")


def sha512_hex(data: bytes) -> str:
    return hashlib.sha512(data).hexdigest()


def format_date(when: datetime.datetime) -> str:
    return when.astimezone(datetime.timezone.utc).strftime(DATE_FORMAT)


def now_date() -> str:
    return format_date(datetime.datetime.now(datetime.timezone.utc))


def _visible_ascii(value: bytes) -> bool:
    return all(32 <= b <= 126 or b == 9 for b in value)


def canonical_query(raw_query: str) -> str:
    pairs = []
    for piece in raw_query.split("&"):
        if not piece:
            continue
        key, _, value = piece.partition("=")
        key = urllib.parse.unquote_plus(key, errors="replace")
        value = urllib.parse.unquote_plus(value, errors="replace")
        # quote() keeps exactly the unreserved set (letters, digits, "-", ".", "_", "~") and
        # writes every other byte of the UTF-8 form as an upper-case %XX escape.
        pairs.append((urllib.parse.quote(key, safe=""), urllib.parse.quote(value, safe="")))
    pairs.sort(key=lambda kv: (kv[0].encode(), kv[1].encode()))
    return "&".join(f"{k}={v}" for k, v in pairs)


def canonical_request(header_pairs, method=None, path=None, raw_query=None, host=None, body=None):
    """Returns (canonical text, signed header names line).

    header_pairs: (name, value) with value as bytes or str; values that are not visible ASCII are
    left out. host: the URL's host without port, or None when the form has no URL (responses).
    """
    pairs = []
    if host is not None:
        pairs.append(("host", host))
    for name, value in header_pairs:
        raw = value if isinstance(value, bytes) else value.encode("utf-8", "surrogateescape")
        if not _visible_ascii(raw):
            continue
        pairs.append((name.strip().lower(), raw.decode("ascii").strip(" \t")))
    pairs.sort(key=lambda kv: (kv[0].encode(), kv[1].encode()))
    header_lines = "\n".join(f"{n}:{v}" for n, v in pairs)
    names = ";".join(n for n, _ in pairs)
    body_hash = sha512_hex(body or b"")
    if host is not None:
        path_text = path or "/"
        query_text = canonical_query(raw_query or "")
    else:
        path_text = ""
        query_text = ""
    canon = "\n".join([method or "", path_text, query_text, header_lines, names, body_hash])
    return canon, names


def string_to_sign(canonical: str, date: str, credential: str) -> str:
    return f"{ALGORITHM}\n{date}\n{credential}/{SCOPE}\n{sha512_hex(canonical.encode())}"


def decode_signature_hex(text: str):
    """64 signature bytes from hexadecimal in either case, or None."""
    if len(text) != 128 or not re.fullmatch(r"[0-9a-fA-F]*", text):
        return None
    return binascii.unhexlify(text)


def ed25519_verify(public_key: Ed25519PublicKey, signature: bytes, message: bytes) -> bool:
    try:
        public_key.verify(signature, message)
        return True
    except InvalidSignature:
        return False


def host_without_port(host_header: str) -> str:
    if host_header.startswith("["):
        end = host_header.find("]")
        return host_header[: end + 1] if end >= 0 else host_header
    return host_header.rsplit(":", 1)[0] if ":" in host_header else host_header


def date_skew_seconds(date_text: str):
    try:
        when = datetime.datetime.strptime(date_text, DATE_FORMAT).replace(tzinfo=datetime.timezone.utc)
    except ValueError:
        return None
    return abs((datetime.datetime.now(datetime.timezone.utc) - when).total_seconds())


def verify_agent_request(method, raw_path, raw_headers, body, key_lookup, expected_key_id):
    """Checks a signed request of a device. Returns a verdict dict; verdict["valid"] tells.

    raw_headers: [(name bytes, value bytes)] in wire order. key_lookup(device_id) gives the
    device's Ed25519PublicKey or None.
    """
    verdict = {"present": False, "valid": False, "error": None}

    def first(name):
        for n, v in raw_headers:
            if n.decode("latin-1").lower() == name:
                return v
        return None

    auth = first("authorization")
    date = first("x-kiv-date")
    key_ids = first("x-kiv-key-ids")
    if auth is None:
        verdict["error"] = "authorization header is required"
        return verdict
    verdict["present"] = True
    auth = auth.decode("latin-1")
    verdict["authorization"] = auth
    verdict["key_id"] = key_ids.decode("latin-1") if key_ids is not None else None
    verdict["key_id_ok"] = verdict["key_id"] == expected_key_id
    if not auth.startswith(ALGORITHM + " "):
        verdict["error"] = "unknown signing algorithm"
        return verdict
    if date is None:
        verdict["error"] = "x-kiv-date header is required"
        return verdict
    date = date.decode("latin-1")
    verdict["date"] = date
    credential = _CREDENTIAL_RE.search(auth)
    signature = _SIGNATURE_RE.search(auth)
    signed = _SIGNED_HEADERS_RE.search(auth)
    if not credential:
        verdict["error"] = "authorization header's keyId is required"
        return verdict
    if not signature:
        verdict["error"] = "credentials' signature is not valid"
        return verdict
    if not signed:
        verdict["error"] = "authorization header's SignedHeaders is required"
        return verdict
    credential, signature, signed = credential.group(1), signature.group(1), signed.group(1)
    verdict["credential"] = credential
    verdict["signed_headers"] = signed
    names = signed.split(";")
    if "host" not in names or "x-kiv-date" not in names:
        verdict["error"] = "host and x-kiv-date must be signed"
        return verdict
    if not _DATE_RE.match(date):
        verdict["error"] = "x-kiv-date is not a signing date"
        return verdict
    skew = date_skew_seconds(date)
    verdict["clock_skew_seconds"] = skew
    if skew is None or skew > MAX_CLOCK_SKEW_SECONDS:
        verdict["error"] = "x-kiv-date is too far from the current time"
        return verdict

    wanted = set(names)
    pairs = []
    for n, v in raw_headers:
        lname = n.decode("latin-1").strip().lower()
        if lname == "host" or lname not in wanted:
            continue
        pairs.append((lname, v))
    host_value = first("host")
    host = host_without_port(host_value.decode("latin-1")) if host_value is not None else ""
    path, _, query = raw_path.partition("?")
    canon, our_names = canonical_request(pairs, method.upper(), path, query, host, body)
    verdict["canonical_request"] = canon
    if our_names != signed:
        verdict["error"] = f"signed headers do not match the request (request has '{our_names}')"
        return verdict
    sig = decode_signature_hex(signature)
    if sig is None:
        verdict["error"] = "credentials' signature is not valid"
        return verdict
    public_key = key_lookup(credential)
    if public_key is None:
        verdict["error"] = f"unknown device '{credential}'"
        return verdict
    sts = string_to_sign(canon, date, credential)
    if not ed25519_verify(public_key, sig, sts.encode()):
        verdict["error"] = "signature is not valid for the message"
        return verdict
    verdict["valid"] = True
    return verdict


def _signature_hex(private_key: Ed25519PrivateKey, other_key: Ed25519PrivateKey, message: bytes,
                   mode: str) -> str:
    """The hex Ed25519 signature of message, spoiled as the mode asks: wrong_key (signed by
    other_key), bad (one bit flipped), upper (upper-case hex), short (127 hex digits), nonhex (a
    first character that is no hex digit). Any other mode gives the good signature."""
    signer = other_key if mode == "wrong_key" else private_key
    sig = bytearray(signer.sign(message))
    if mode == "bad":
        sig[0] ^= 0x01
    text = sig.hex()
    if mode == "upper":
        text = text.upper()
    if mode == "short":
        text = text[:127]
    if mode == "nonhex":
        text = "g" + text[1:]
    return text


def sign_response_headers(private_key: Ed25519PrivateKey, key_id: str, content_type: str, body: bytes,
                          mode: str = "good", other_key: Ed25519PrivateKey = None):
    """Headers (name, value) that make an answer verify on the device, in the given mode.

    Modes: good, upper (valid, upper-case hex), bad (one bit of the signature flipped), wrong_key
    (signed by another key), short (127 hex digits), no_date (the date header left out), tamper
    (the caller changes the body after signing; signed as good here), none (no headers).
    """
    if mode == "none":
        return []
    date = now_date()
    pairs = [("content-type", content_type), ("x-kiv-date", date)]
    canon, names = canonical_request(pairs, body=body)
    sts = string_to_sign(canon, date, key_id).encode()
    hex_sig = _signature_hex(private_key, other_key, sts, mode)
    auth = f"{ALGORITHM} Credential={key_id}/{SCOPE}, SignedHeaders={names}, Signature={hex_sig}"
    headers = [("Authorization", auth)]
    if mode != "no_date":
        headers.insert(0, ("x-kiv-date", date))
    return headers


def sign_frame_data(private_key: Ed25519PrivateKey, data: str, mode: str = "good",
                    other_key: Ed25519PrivateKey = None):
    """The signature text of a server frame's data, or None (mode "missing")."""
    if mode == "missing":
        return None
    return _signature_hex(private_key, other_key, data.encode("utf-8"), mode)


def verify_agent_reply(payload, device_id: str, public_key):
    """Checks the payload {data, hash, prefix, signature} of a signed reply of the device."""
    verdict = {"valid": False, "error": None}
    if not isinstance(payload, dict):
        verdict["error"] = "payload is not an object"
        return verdict
    for key in ("data", "hash", "prefix", "signature"):
        if not isinstance(payload.get(key), str):
            verdict["error"] = f"payload.{key} is missing or not a string"
            return verdict
    data, prefix = payload["data"], payload["prefix"]
    verdict["hash_ok"] = payload["hash"] == sha512_hex(data.encode("utf-8"))
    m = re.fullmatch(r"KIV-ED25519-SHA512\n(\d{8}T\d{6}Z)\n(.*)/dorvale/v1\n", prefix, re.S)
    verdict["prefix_ok"] = m is not None
    if not verdict["hash_ok"]:
        verdict["error"] = "hash is not the SHA-512 of data"
        return verdict
    if m is None:
        verdict["error"] = "prefix is not a signing prefix"
        return verdict
    verdict["date"], verdict["credential"] = m.group(1), m.group(2)
    if verdict["credential"] != device_id:
        verdict["error"] = f"credential '{verdict['credential']}' is not the connection's device"
        return verdict
    skew = date_skew_seconds(verdict["date"])
    verdict["clock_skew_seconds"] = skew
    if skew is None or skew > MAX_CLOCK_SKEW_SECONDS:
        verdict["error"] = "prefix date is too far from the current time"
        return verdict
    sig = decode_signature_hex(payload["signature"])
    if sig is None:
        verdict["error"] = "credentials' signature is not valid"
        return verdict
    if public_key is None:
        verdict["error"] = f"unknown device '{device_id}'"
        return verdict
    digest_hex = sha512_hex((prefix + data).encode("utf-8"))
    if not ed25519_verify(public_key, sig, digest_hex.encode("ascii")):
        verdict["error"] = "signature is not valid for the message"
        return verdict
    verdict["valid"] = True
    return verdict


def load_device_pubkey_form(text: str):
    """The device's public key from the registration form's devicePubkey (URL-safe base64 without
    padding of a one-line SPKI PEM). Returns (key, pem) or raises ValueError."""
    if not text or not _URLSAFE_NOPAD_RE.match(text):
        raise ValueError("devicePubkey is not URL-safe base64 without padding")
    try:
        pem = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4)).decode("utf-8")
    except (binascii.Error, UnicodeDecodeError) as e:
        raise ValueError(f"devicePubkey does not decode: {e}") from None
    return load_pem_public_key_text(pem), pem


def load_pem_public_key_text(pem: str):
    if not _PUBKEY_PEM_RE.match(pem):
        raise ValueError("public key is not a one-line PUBLIC KEY PEM block")
    try:
        key = serialization.load_pem_public_key(pem.encode("ascii"))
    except ValueError as e:
        raise ValueError(f"public key PEM does not load: {e}") from None
    if not isinstance(key, Ed25519PublicKey):
        raise ValueError("public key is not an Ed25519 key")
    return key


def public_key_b64(private_key: Ed25519PrivateKey) -> str:
    raw = private_key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return base64.b64encode(raw).decode("ascii")


def verify_challenge_signature(public_key, challenge: str, signature_hex: str) -> bool:
    sig = decode_signature_hex(signature_hex or "")
    return sig is not None and ed25519_verify(public_key, sig, challenge.encode("utf-8"))
