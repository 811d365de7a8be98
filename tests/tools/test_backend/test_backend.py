#!/usr/bin/python3
"""Local test backend of the KIV Lumo Agent (the Dorvale API as the agent sees it).

One process on 127.0.0.1 serves the device API over plain HTTP and over HTTPS (two ports, the
Phoenix-channel websocket on both) and a control API for the tests on a third, plain-HTTP port.
It is written apart from the agent's C++ code on purpose: every signature the agent makes is
checked here by an independent implementation, and every answer the agent verifies is signed here.

Run with Debian's interpreter: /usr/bin/python3 (aiohttp 3.8, cryptography 38).

Command line
    test_backend.py --dir DIR [--serve] [--http-port N] [--https-port N] [--control-port N]
                    [--key-seed HEX64] [--key-id TEXT]
  DIR receives ca.pem (the test CA: give it to the agent as SSL_CERT_FILE), server.pem and
  server-key.pem (a certificate for 127.0.0.1, ::1 and localhost). Ports default to 0 (random).
  At start one JSON line goes to stdout:
    {"http_port", "https_port", "control_port", "http_url", "https_url", "ws_url", "wss_url",
     "control_url", "ca_file", "public_key", "key_id", "pid"}
  public_key is the backend's Ed25519 public key in standard base64 and key_id its key id (the
  agent's settings dorvale_public_key and dorvale_public_key_id). Without --serve the process ends
  when its stdin reaches end of file (so it never outlives the test that started it), on SIGTERM
  or SIGINT, or on POST /__control/shutdown. --serve ignores stdin and also prints the agent
  settings to use on stderr (tests/tools/test_backend/run.sh).

Device API and its default behaviour (a working backend). Paths are matched on their end, so a
base URL with a path prefix (/api/) is served too; every request is recorded.
    POST  .../v1/devices/register            form RegisterBody. Needs a non-empty token (one of
          the configured registration tokens when a list is set), a deviceId and a devicePubkey
          that decodes (URL-safe base64 without padding of a one-line PUBLIC KEY PEM of an
          Ed25519 key). Stores deviceId -> key; 200 {"deviceId": id}; else 400/401 ErrorBody.
    POST  .../v1/devices/tasks               signed; form task_ids[]=... ; 200 {"tasks": [...]}
          with the stored tasks of those ids (unknown ids are left out), signed.
    POST  /v1/devices/receiver/              signed; ReceiverBody (results) or EventsBody
          (events: recorded under the endpoint name "events"); 200 {}.
    POST  /v1/devices/telemetry/             signed; MetricsMessage; 200 {}.
    POST  .../v1/devices/auth-challenge      form device_id; 200 {"challenge", "challengeToken"}.
    GET   /v1/devices/auth-token             X-Auth-Challenge-Token + X-Auth-Challenge-Signature
          (Ed25519 of the challenge text by the device key, hex); 200 {"token": JWT} else 401.
    GET   .../v1/devices/release-channels/<channel>/manifest.json
          404 {"error"} unless a manifest was set for the channel: then 200, signed.
    GET   .../v2/device?device_id=ID         websocket upgrade; needs a fresh challenge token with
          its signature and "Authorization: Bearer <token issued to ID>"; else 401 (400 without
          device_id or without an upgrade).
    GET   /downloads/<name>                  a file put there by the test; else 404.
  A signed request (tasks, receiver, events, telemetry) is verified with the public key of the
  device named by its credential: canonical form, SHA-512 string to sign, Ed25519; the date must be
  within 900 s of the clock and "host" and "x-kiv-date" must be signed. A request that fails is
  refused with 401 {"error": reason} (config enforce_signatures=false only records the verdict).
  Challenges serve once and expire after 300 s. Tokens are JWTs signed EdDSA by the backend key,
  valid 24 h, for the device they were issued to; POST /__control/revoke_tokens revokes them all.

Choices of this backend where the protocol leaves the server free (what a real one would do):
answers are JSON everywhere; a task fetch leaves out ids it does not know rather than failing;
a signed answer signs its content-type and x-kiv-date headers; challenges are 32 random bytes in
hex, single-use, bound to the device that asked; tokens are EdDSA JWTs; an empty or unknown
registration token is refused; the device key at registration is parsed strictly; signing dates
more than 900 s away are refused as replays; agent frames are answered as Phoenix answers them.

Endpoint names (recordings, scripts): register, tasks, receiver, events, telemetry,
auth_challenge, auth_token, manifest, websocket, download, unknown.

Scripted answers. Each endpoint has a FIFO of scripted answers and an optional default answer;
a request takes the FIFO's head, else the default, else the default behaviour above. An answer:
    {"status": 503, "body": "text" | JSON value, "content_type": "...", "headers": {...},
     "sign": MODE, "delay_ms": N, "drop": true}
  status given: that answer is sent instead of the default behaviour (no enforcement). Its body
  text is sent as is, a JSON value compactly; content type application/json unless given.
  status absent: the default behaviour runs, with the delay and sign mode applied.
  sign: good | upper (valid, upper-case hex) | bad (one bit flipped) | wrong_key | short (127 hex
  digits) | no_date (no x-kiv-date header) | tamper (body changed after signing) | none.
  Default: good for tasks and manifest answers with a status below 400, none otherwise.
  delay_ms waits before answering; drop closes the connection without an answer. For the
  websocket endpoint a status refuses the upgrade with that answer.

Phoenix channel. After the upgrade the agent joins "device:<id>" (event phx_join, ref "device1")
and the backend answers {"event":"phx_reply","payload":{"response":{},"status":"ok"},"ref":
"device1","topic":"device:<id>"}; every heartbeat gets the same reply with its own ref. A join
to another topic gets status "error" (reason "unauthorized") and a frame on a topic that was not
joined gets status "error" (reason "unmatched topic"), as a Phoenix server does. task_ack and
signed replies get no answer. Every agent frame is recorded with: its text, event, topic, ref,
payload, whether it is compact with sorted keys, and for signed replies (payload with data, hash,
prefix, signature) the verdict: hash = SHA-512(data), prefix "KIV-ED25519-SHA512\\n<date>\\n
<device id>/dorvale/v1\\n", Ed25519 by the device key over the hex SHA-512 of prefix + data.
Server frames pushed by the tests are signed as the agent expects: payload {data, signature},
signature = Ed25519 of the data text's UTF-8 bytes by the backend key, in hexadecimal.

Control API (plain HTTP on control_port, JSON in and out; errors are 400 {"error"}):
    GET  /__control/info                 the start-up JSON line
    POST /__control/reset                back to the state after start (keys and certs kept;
                                         open websockets are closed abruptly)
    POST /__control/shutdown             ends the process
    POST /__control/config               {"registration_tokens": [..] | null,
                                          "enforce_signatures": bool, "join_reply": "ok"|"error"|
                                          "none", "heartbeat_reply": same, "silent": bool}
                                         (silent: no reply to any frame); returns the config
    POST /__control/script               {"endpoint", "response": {..}, "count": 1,
                                          "default": false}  queue an answer (or set the default)
    POST /__control/script/clear         {"endpoint"} (all endpoints when absent)
    POST /__control/tasks                {"task": {...}} or {"tasks": [...]}: store by "id"
    POST /__control/devices              {"device_id", "public_key_pem" | "device_pubkey" |
                                          "copy_from": other id}: give the backend a device key
    GET  /__control/devices              {id: PEM}
    POST /__control/manifest             {"channel": "stable", "manifest": {..} | "raw text"}
                                         (manifest null removes it)
    POST /__control/files                {"name", "content" | "content_b64"} -> {"path",
                                          "sha256"}: served at /downloads/<name>
    POST /__control/revoke_tokens        every token issued so far stops working
    GET  /__control/requests?endpoint=E&since=SEQ
    GET  /__control/frames?conn=ID&direction=in|out&event=E&since=SEQ
    GET  /__control/connections          upgrade attempts with their verdicts and state
    GET  /__control/received             {"results": [...], "events": [...], "telemetry": [...]}
    POST /__control/wait                 {"what": "requests"|"frames"|"connections",
                                          "filter": {key: value}, "count": 1,
                                          "timeout_ms": 10000} -> {"ok", "items"} (long poll:
                                          returns once count records match, or at the time-out)
    POST /__control/ws/push              {"conn": ID | "device_id": ID (default: every open
                                          websocket), "event",
                                          "data": text | JSON value, "sign": MODE, "topic",
                                          "ref", "payload": {...} (sent unsigned as is),
                                          "raw": "frame text", "binary": false} -> {"frames"}
                                         frame sign modes: good, upper, bad, wrong_key, short,
                                         nonhex, missing (no signature key), tamper
    POST /__control/ws/close             {"conn" | "device_id" (default all), "code": 1000,
                                          "reason": "",
                                          "abrupt": false (true: drop TCP without close frame)}
    POST /__control/sign                 {"data"} -> {"signature"} (backend key, hex)
    POST /__control/debug/canonical      {"method", "path", "query", "host", "headers": [[n, v]],
                                          "body"} -> {"canonical", "signed_headers"}
Records carry "seq" (1, 2, ... per list) and "time" (Unix seconds). A request record: seq,
time, scheme, method, path (raw), query (raw), headers ([[name, value]] in wire order), body
(text; body_b64 when not UTF-8), form (pairs) or json when the body is one, endpoint, signature
(verdict of a signed request), check (verdict of registration, token or upgrade checks) and
response {status, body} once answered.
"""

import argparse
import asyncio
import base64
import collections
import hashlib
import json
import logging
import os
import re
import secrets
import signal
import socket
import ssl
import sys
import tempfile
import time
import urllib.parse
import uuid

from aiohttp import WSMsgType, web
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from multidict import CIMultiDict

sys.dont_write_bytecode = True  # keep the source folder clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import certs  # noqa: E402
import kiv_sig  # noqa: E402

log = logging.getLogger("test_backend")

REGISTER_KEYS = ["token", "deviceId", "machineId", "manufacturer", "model", "name", "os", "osVersion",
                 "osProductType", "serialNumber", "timezone", "devicePubkey", "biosAssetTag"]
SIGNED_REQUEST_ENDPOINTS = {"tasks", "receiver", "events", "telemetry"}
SIGNED_ANSWER_ENDPOINTS = {"tasks", "manifest"}
ENDPOINTS = {"register", "tasks", "receiver", "events", "telemetry", "auth_challenge", "auth_token",
             "manifest", "websocket", "download", "unknown"}
METHODS = {"register": "POST", "tasks": "POST", "receiver": "POST", "events": "POST", "telemetry": "POST",
           "auth_challenge": "POST", "auth_token": "GET", "manifest": "GET", "websocket": "GET",
           "download": "GET"}
HTTP_SIGN_MODES = {"good", "upper", "bad", "wrong_key", "short", "no_date", "tamper", "none"}
FRAME_SIGN_MODES = {"good", "upper", "bad", "wrong_key", "short", "nonhex", "missing", "tamper"}
SCRIPT_KEYS = {"status", "body", "content_type", "headers", "sign", "delay_ms", "drop"}
REPLY_MODES = {"ok", "error", "none"}
CHALLENGE_LIFETIME_S = 300
TOKEN_LIFETIME_S = 24 * 3600
MANIFEST_RE = re.compile(r"/v1/devices/release-channels/(.+)/manifest\.json$")


def compact(value) -> str:
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def b64url_decode(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


class BadInput(Exception):
    """A control request the backend cannot act on; answered with 400."""


def classify(path: str, body: bytes) -> str:
    if path.endswith("/v1/devices/register"):
        return "register"
    if path.endswith("/v1/devices/tasks"):
        return "tasks"
    if path.endswith("/v1/devices/receiver/"):
        try:
            doc = json.loads(body)
            if isinstance(doc, dict) and "events" in doc and "tasks" not in doc:
                return "events"
        except (ValueError, RecursionError):
            pass
        return "receiver"
    if path.endswith("/v1/devices/telemetry/"):
        return "telemetry"
    if path.endswith("/v1/devices/auth-challenge"):
        return "auth_challenge"
    if path.endswith("/v1/devices/auth-token"):
        return "auth_token"
    if MANIFEST_RE.search(path):
        return "manifest"
    if path.endswith("/v2/device"):
        return "websocket"
    if path.startswith("/downloads/"):
        return "download"
    return "unknown"


def check_script(entry):
    if not isinstance(entry, dict):
        raise BadInput("a scripted answer is a JSON object")
    unknown = set(entry) - SCRIPT_KEYS
    if unknown:
        raise BadInput(f"unknown keys in scripted answer: {sorted(unknown)}")
    if "status" in entry and (not isinstance(entry["status"], int) or not 100 <= entry["status"] <= 599):
        raise BadInput("status must be an integer from 100 to 599")
    if "sign" in entry and entry["sign"] not in HTTP_SIGN_MODES:
        raise BadInput(f"sign must be one of {sorted(HTTP_SIGN_MODES)}")
    if "delay_ms" in entry and (not isinstance(entry["delay_ms"], (int, float)) or entry["delay_ms"] < 0):
        raise BadInput("delay_ms must be a non-negative number")
    if "headers" in entry and not isinstance(entry["headers"], (dict, list)):
        raise BadInput("headers must be an object or a list of [name, value]")
    return entry


class Backend:
    def __init__(self, key: Ed25519PrivateKey, key_id: str):
        self.key = key
        self.other_key = Ed25519PrivateKey.generate()
        self.key_id = key_id
        self.info = {}
        self.changed = asyncio.Condition()
        self.live = {}  # connection id -> (request, websocket, record)
        self.close_requests = {}  # connection id -> future of (code, reason)
        self.stop = asyncio.Event()
        self.reset_state()

    # ---- state -------------------------------------------------------------------------------

    def reset_state(self):
        self.requests, self.frames, self.connections = [], [], []
        self.scripts = collections.defaultdict(collections.deque)
        self.defaults = {}
        self.tasks = {}
        self.devices = {}  # device id -> Ed25519PublicKey
        self.device_pems = {}
        self.challenges = {}  # challenge token -> {challenge, device_id, used, issued}
        self.issued_tokens, self.revoked_tokens = [], set()
        self.manifests = {}  # channel -> body text
        self.files = {}  # name -> bytes
        self.results, self.events, self.telemetry = [], [], []
        self.config = {"registration_tokens": None, "enforce_signatures": True, "join_reply": "ok",
                       "heartbeat_reply": "ok", "silent": False}

    async def notify(self):
        async with self.changed:
            self.changed.notify_all()

    def key_for(self, device_id):
        return self.devices.get(device_id)

    def next_script(self, endpoint):
        queue = self.scripts.get(endpoint)
        if queue:
            return queue.popleft()
        return self.defaults.get(endpoint)

    # ---- answers -----------------------------------------------------------------------------

    def answer(self, status, body, content_type="application/json", headers=None, sign="none"):
        if isinstance(body, str):
            body = body.encode("utf-8")
        elif not isinstance(body, bytes):
            body = compact(body).encode("utf-8")
        out = CIMultiDict()
        if content_type:
            out["Content-Type"] = content_type
        if isinstance(headers, dict):
            headers = list(headers.items())
        for name, value in headers or []:
            out.add(str(name), str(value))
        for name, value in kiv_sig.sign_response_headers(self.key, self.key_id, content_type, body, sign,
                                                         self.other_key):
            out.add(name, value)
        if sign == "tamper":
            body = body + b" "
        return web.Response(status=status, body=body, headers=out)

    def error(self, status, text):
        return self.answer(status, {"error": text})

    # ---- device API --------------------------------------------------------------------------

    async def api(self, request: web.Request):
        body = await request.read()
        raw_path = request.raw_path
        path, _, query = raw_path.partition("?")
        endpoint = classify(request.path, body)
        record = {
            "time": time.time(),
            "scheme": "https" if request.secure else "http",
            "method": request.method,
            "path": path,
            "query": query,
            "headers": [[n.decode("latin-1"), v.decode("latin-1")] for n, v in request.raw_headers],
            "endpoint": endpoint,
            "response": None,
        }
        try:
            record["body"] = body.decode("utf-8")
        except UnicodeDecodeError:
            record["body_b64"] = base64.b64encode(body).decode("ascii")
        ctype = request.headers.get("Content-Type", "")
        if ctype.startswith("application/x-www-form-urlencoded"):
            record["form"] = urllib.parse.parse_qsl(body.decode("utf-8", "replace"), keep_blank_values=True)
        elif ctype.startswith("application/json"):
            try:
                record["json"] = json.loads(body)
            except (ValueError, RecursionError):
                pass
        if endpoint in SIGNED_REQUEST_ENDPOINTS:
            record["signature"] = kiv_sig.verify_agent_request(request.method, raw_path, request.raw_headers,
                                                               body, self.key_for, self.key_id)
        record["seq"] = len(self.requests) + 1
        self.requests.append(record)
        await self.notify()

        entry = self.next_script(endpoint)
        if entry and entry.get("delay_ms"):
            await asyncio.sleep(entry["delay_ms"] / 1000.0)
        if entry and entry.get("drop"):
            record["response"] = {"dropped": True}
            await self.notify()
            request.transport.abort()
            raise asyncio.CancelledError()
        if entry and "status" in entry:
            signed = endpoint in SIGNED_ANSWER_ENDPOINTS and entry["status"] < 400
            response = self.answer(entry["status"], entry.get("body", ""),
                                   entry.get("content_type", "application/json"), entry.get("headers"),
                                   entry.get("sign", "good" if signed else "none"))
        elif endpoint in METHODS and request.method != METHODS[endpoint]:
            response = self.error(405, f"method {request.method} not allowed")
        else:
            handler = getattr(self, "on_" + endpoint, None) or self.on_unknown
            response = await handler(request, record, body, (entry or {}).get("sign"))
        if isinstance(response, web.Response):
            sent = response.body if isinstance(response.body, bytes) else b""
            record["response"] = {"status": response.status, "body": sent.decode("utf-8", "replace")}
            if endpoint != "download":
                log.info("%s %s -> %s", request.method, raw_path, response.status)
        await self.notify()
        return response

    async def on_unknown(self, request, record, body, sign):
        return self.error(404, f"no such endpoint: {request.path}")

    def refuse_unsigned(self, record):
        verdict = record["signature"]
        if self.config["enforce_signatures"] and not verdict["valid"]:
            return self.error(401, verdict["error"])
        return None

    async def on_register(self, request, record, body, sign):
        check = {"keys": [k for k, _ in record.get("form", [])]}
        check["keys_in_order"] = check["keys"] == REGISTER_KEYS
        record["check"] = check
        if "form" not in record:
            return self.error(415, "registration is a form (application/x-www-form-urlencoded)")
        form = dict(record["form"])
        token = form.get("token", "")
        allowed = self.config["registration_tokens"]
        if not token:
            check["error"] = "registration token is required"
            return self.error(400, check["error"])
        if allowed is not None and token not in allowed:
            check["error"] = "registration token is not valid"
            return self.error(401, check["error"])
        device_id = form.get("deviceId", "")
        if not device_id:
            check["error"] = "deviceId is required"
            return self.error(400, check["error"])
        try:
            key, pem = kiv_sig.load_device_pubkey_form(form.get("devicePubkey", ""))
        except ValueError as e:
            check["error"] = f"devicePubkey is not valid: {e}"
            return self.error(400, check["error"])
        self.devices[device_id] = key
        self.device_pems[device_id] = pem
        check["registered"] = device_id
        return self.answer(200, {"deviceId": device_id})

    async def on_tasks(self, request, record, body, sign):
        refused = self.refuse_unsigned(record)
        if refused is not None:
            return refused
        ids = [v for k, v in record.get("form", []) if k == "task_ids[]"]
        tasks = [self.tasks[i] for i in ids if i in self.tasks]
        return self.answer(200, {"tasks": tasks}, sign=sign or "good")

    async def _store_body(self, record, key, target, sign):
        refused = self.refuse_unsigned(record)
        if refused is not None:
            return refused
        doc = record.get("json")
        if not isinstance(doc, dict) or not isinstance(doc.get(key), list):
            return self.error(400, f"body must be a JSON object with a list under \"{key}\"")
        record["check"] = {"device_matches": doc.get("deviceId") == record["signature"].get("credential")}
        target.extend(doc[key])
        return self.answer(200, {}, sign=sign or "none")

    async def on_receiver(self, request, record, body, sign):
        return await self._store_body(record, "tasks", self.results, sign)

    async def on_events(self, request, record, body, sign):
        return await self._store_body(record, "events", self.events, sign)

    async def on_telemetry(self, request, record, body, sign):
        refused = self.refuse_unsigned(record)
        if refused is not None:
            return refused
        doc = record.get("json")
        if not isinstance(doc, dict) or not isinstance(doc.get("events"), list):
            return self.error(400, "body must be a MetricsMessage")
        self.telemetry.append(doc)
        return self.answer(200, {}, sign=sign or "none")

    async def on_auth_challenge(self, request, record, body, sign):
        device_id = dict(record.get("form", [])).get("device_id", "")
        if not device_id:
            return self.error(400, "device_id is required")
        challenge, token = secrets.token_hex(32), secrets.token_urlsafe(32)
        self.challenges[token] = {"challenge": challenge, "device_id": device_id, "used": False,
                                  "issued": time.time()}
        record["check"] = {"device_id": device_id, "challengeToken": token}
        return self.answer(200, {"challenge": challenge, "challengeToken": token}, sign=sign or "none")

    def check_challenge(self, request, device_id=None):
        """Consumes the challenge named by the request's headers. Returns (device id, error)."""
        token = request.headers.get("X-Auth-Challenge-Token")
        signature = request.headers.get("X-Auth-Challenge-Signature")
        if not token or not signature:
            return None, "challenge token and signature are required"
        entry = self.challenges.get(token)
        if entry is None:
            return None, "unknown challenge token"
        if entry["used"]:
            return None, "challenge token was used already"
        entry["used"] = True
        if time.time() - entry["issued"] > CHALLENGE_LIFETIME_S:
            return None, "challenge expired"
        if device_id is not None and entry["device_id"] != device_id:
            return None, "challenge was issued to another device"
        key = self.key_for(entry["device_id"])
        if key is None:
            return None, f"unknown device '{entry['device_id']}'"
        if not kiv_sig.verify_challenge_signature(key, entry["challenge"], signature):
            return None, "challenge signature is not valid"
        return entry["device_id"], None

    def issue_token(self, device_id):
        now = int(time.time())
        header = b64url(compact({"alg": "EdDSA", "typ": "JWT"}).encode())
        claims = {"sub": device_id, "iat": now, "exp": now + TOKEN_LIFETIME_S, "jti": str(uuid.uuid4()),
                  "iss": "quarn-test-backend"}
        payload = b64url(compact(claims).encode())
        signature = b64url(self.key.sign(f"{header}.{payload}".encode()))
        self.issued_tokens.append(claims["jti"])
        return f"{header}.{payload}.{signature}"

    def check_token(self, authorization, device_id):
        if not authorization or not authorization.startswith("Bearer "):
            return "bearer token is required"
        parts = authorization[len("Bearer "):].split(".")
        if len(parts) != 3:
            return "bearer token is not a JWT"
        try:
            signature = b64url_decode(parts[2])
            claims = json.loads(b64url_decode(parts[1]))
        except (ValueError, TypeError):
            return "bearer token is not a JWT"
        if not kiv_sig.ed25519_verify(self.key.public_key(), signature, f"{parts[0]}.{parts[1]}".encode()):
            return "bearer token signature is not valid"
        if not isinstance(claims, dict) or claims.get("sub") != device_id:
            return "bearer token was issued to another device"
        if claims.get("jti") in self.revoked_tokens:
            return "bearer token was revoked"
        if not isinstance(claims.get("exp"), int) or claims["exp"] <= time.time():
            return "bearer token expired"
        return None

    async def on_auth_token(self, request, record, body, sign):
        device_id, err = self.check_challenge(request)
        record["check"] = {"device_id": device_id, "error": err,
                           "key_id": request.headers.get("X-KIV-Key-Ids"),
                           "key_id_ok": request.headers.get("X-KIV-Key-Ids") == self.key_id}
        if err:
            return self.error(401, err)
        return self.answer(200, {"token": self.issue_token(device_id)}, sign=sign or "none")

    async def on_manifest(self, request, record, body, sign):
        channel = urllib.parse.unquote(MANIFEST_RE.search(request.path).group(1))
        record["check"] = {"channel": channel, "os": request.query.get("os"),
                           "key_id_ok": request.headers.get("X-KIV-Key-Ids") == self.key_id}
        if channel not in self.manifests:
            return self.error(404, f"no release manifest for channel '{channel}'")
        return self.answer(200, self.manifests[channel], sign=sign or "good")

    async def on_download(self, request, record, body, sign):
        name = urllib.parse.unquote(request.path[len("/downloads/"):])
        if name not in self.files:
            return self.error(404, f"no such file: {name}")
        return self.answer(200, self.files[name], content_type="application/octet-stream", sign=sign or "none")

    # ---- websocket ---------------------------------------------------------------------------

    async def on_websocket(self, request, record, body, sign):
        device_id = request.query.get("device_id", "")
        conn = {"seq": len(self.connections) + 1, "time": time.time(), "request_seq": record["seq"],
                "scheme": record["scheme"], "device_id": device_id, "accepted": False, "error": None,
                "joined": False, "closed_at": None, "close_code": None}
        record["check"] = conn
        self.connections.append(conn)
        upgrade = request.headers.get("Upgrade", "").lower() == "websocket"
        if not upgrade:
            conn["error"] = "expected a websocket upgrade"
            await self.notify()
            return self.error(400, conn["error"])
        if not device_id:
            conn["error"] = "device_id is required"
            await self.notify()
            return self.error(400, conn["error"])
        _, err = self.check_challenge(request, device_id)
        if err is None:
            err = self.check_token(request.headers.get("Authorization"), device_id)
        conn["key_id_ok"] = request.headers.get("X-KIV-Key-Ids") == self.key_id
        if err:
            conn["error"] = err
            await self.notify()
            return self.error(401, err)

        ws = web.WebSocketResponse(autoping=True, heartbeat=None, max_msg_size=256 * 1024 * 1024)
        await ws.prepare(request)
        conn["accepted"] = True
        record["response"] = {"status": 101, "body": ""}
        self.live[conn["seq"]] = (request, ws, conn)
        log.info("websocket %d open for %s", conn["seq"], device_id)
        await self.notify()
        # A close asked for by the control API is carried out by this task, between two reads:
        # aiohttp finishes the close handshake (waits for the agent's close frame) only when no
        # read is pending, and the connection must not be torn down before that.
        close_request = asyncio.get_running_loop().create_future()
        self.close_requests[conn["seq"]] = close_request
        try:
            while True:
                reading = asyncio.ensure_future(ws.receive())
                await asyncio.wait({reading, close_request}, return_when=asyncio.FIRST_COMPLETED)
                msg = None
                if not reading.done():
                    reading.cancel()  # a frame that arrives meanwhile stays buffered
                try:
                    msg = await reading
                except asyncio.CancelledError:
                    if not close_request.done():
                        raise
                if msg is not None:
                    if msg.type == WSMsgType.TEXT:
                        await self.on_agent_frame(conn, ws, msg.data)
                    elif msg.type == WSMsgType.BINARY:
                        await self.record_frame(conn, "in", None, binary=msg.data)
                    elif msg.type in (WSMsgType.CLOSE, WSMsgType.CLOSING, WSMsgType.CLOSED, WSMsgType.ERROR):
                        break
                if close_request.done():
                    code, reason = close_request.result()
                    await ws.close(code=code, message=reason.encode())
                    break
        finally:
            self.close_requests.pop(conn["seq"], None)
            self.live.pop(conn["seq"], None)
            conn["closed_at"] = time.time()
            if close_request.done():
                # Recorded once the handshake is over, so a test can wait for it.
                conn["close_code"], conn["closed_by"] = close_request.result()[0], "backend"
            else:
                conn["close_code"] = ws.close_code
            log.info("websocket %d closed (%s)", conn["seq"], conn["close_code"])
            await self.notify()
        return ws

    async def record_frame(self, conn, direction, text, binary=None, **extra):
        rec = {"seq": len(self.frames) + 1, "time": time.time(), "conn": conn["seq"], "direction": direction}
        if binary is not None:
            rec["binary_b64"] = base64.b64encode(binary).decode("ascii")
        else:
            rec["text"] = text
        rec.update(extra)
        self.frames.append(rec)
        await self.notify()
        return rec

    async def send_frame(self, conn, ws, text, binary=False):
        if binary:
            await ws.send_bytes(text.encode("utf-8"))
        else:
            await ws.send_str(text)
        try:
            event = json.loads(text).get("event")
        except (ValueError, AttributeError):
            event = None
        await self.record_frame(conn, "out", text, event=event)

    async def reply(self, conn, ws, topic, ref, mode, reason):
        if mode == "none":
            return
        payload = {"response": {}, "status": "ok"} if mode == "ok" else \
            {"response": {"reason": reason}, "status": "error"}
        await self.send_frame(conn, ws, compact({"event": "phx_reply", "payload": payload, "ref": ref,
                                                 "topic": topic}))

    async def on_agent_frame(self, conn, ws, text):
        extra = {}
        try:
            frame = json.loads(text)
        except (ValueError, RecursionError) as e:
            frame = None
            extra["error"] = f"not JSON: {e}"
        if isinstance(frame, dict):
            extra.update(event=frame.get("event"), topic=frame.get("topic"), ref=frame.get("ref"),
                         payload=frame.get("payload"))
            extra["compact_sorted"] = text == json.dumps(frame, sort_keys=True, separators=(",", ":"),
                                                         ensure_ascii=False)
            payload = frame.get("payload")
            if isinstance(payload, dict) and "signature" in payload and "prefix" in payload:
                extra["verdict"] = kiv_sig.verify_agent_reply(payload, conn["device_id"],
                                                              self.key_for(conn["device_id"]))
        elif frame is not None:
            extra["error"] = "frame is not a JSON object"
        await self.record_frame(conn, "in", text, **extra)
        if not isinstance(frame, dict) or self.config["silent"]:
            return
        topic, event, ref = frame.get("topic"), frame.get("event"), frame.get("ref")
        own_topic = "device:" + conn["device_id"]
        if event == "phx_join":
            if topic == own_topic:
                conn["joined"] = True
                await self.reply(conn, ws, topic, ref, self.config["join_reply"], "join crashed")
            else:
                await self.reply(conn, ws, topic, ref, "error", "unauthorized")
            return
        if not conn["joined"] or topic != own_topic:
            await self.reply(conn, ws, topic, ref, "error", "unmatched topic")
            return
        if event == "heartbeat":
            await self.reply(conn, ws, topic, ref, self.config["heartbeat_reply"], "heartbeat failed")

    def server_frame(self, conn, params):
        if "raw" in params:
            if not isinstance(params["raw"], str):
                raise BadInput("raw must be a text")
            return params["raw"]
        event = params.get("event")
        if not isinstance(event, str):
            raise BadInput("event (a text) is required")
        topic = params.get("topic", "device:" + conn["device_id"])
        if "payload" in params:
            payload = params["payload"]
        else:
            data = params.get("data", "")
            if not isinstance(data, str):
                data = compact(data)
            mode = params.get("sign", "good")
            if mode not in FRAME_SIGN_MODES:
                raise BadInput(f"sign must be one of {sorted(FRAME_SIGN_MODES)}")
            signature = kiv_sig.sign_frame_data(self.key, data, "good" if mode == "tamper" else mode,
                                                self.other_key)
            if mode == "tamper":
                data = data + " "
            payload = {"data": data}
            if signature is not None:
                payload["signature"] = signature
        return compact({"topic": topic, "event": event, "payload": payload, "ref": params.get("ref")})

    def targets(self, params):
        conn = params.get("conn")
        if conn is not None:
            if conn not in self.live:
                raise BadInput(f"no open websocket {conn}")
            return [self.live[conn]]
        live = list(self.live.values())
        if "device_id" in params:
            live = [entry for entry in live if entry[2]["device_id"] == params["device_id"]]
        return live

    # ---- control API -------------------------------------------------------------------------

    def control_routes(self, app):
        r = app.router
        get = [("info", self.c_info), ("requests", self.c_requests), ("frames", self.c_frames),
               ("connections", self.c_connections), ("received", self.c_received), ("devices", self.c_get_devices)]
        post = [("reset", self.c_reset), ("shutdown", self.c_shutdown), ("config", self.c_config),
                ("script", self.c_script), ("script/clear", self.c_script_clear), ("tasks", self.c_tasks),
                ("devices", self.c_devices), ("manifest", self.c_manifest), ("files", self.c_files),
                ("revoke_tokens", self.c_revoke), ("wait", self.c_wait), ("ws/push", self.c_push),
                ("ws/close", self.c_close), ("sign", self.c_sign), ("debug/canonical", self.c_canonical)]
        for name, fn in get:
            r.add_get("/__control/" + name, self.guard(fn))
        for name, fn in post:
            r.add_post("/__control/" + name, self.guard(fn))

    def guard(self, fn):
        async def handler(request):
            try:
                params = {}
                if request.method == "POST" and request.can_read_body:
                    text = await request.text()
                    params = json.loads(text) if text.strip() else {}
                    if not isinstance(params, dict):
                        raise BadInput("the control body is a JSON object")
                result = await fn(request, params)
                return web.json_response(result, dumps=compact)
            except (BadInput, ValueError, KeyError, TypeError, RecursionError) as e:
                return web.json_response({"error": f"{type(e).__name__}: {e}"}, status=400, dumps=compact)
        return handler

    async def c_info(self, request, params):
        return self.info

    async def c_reset(self, request, params):
        for req, ws, conn in list(self.live.values()):
            req.transport and req.transport.abort()
        self.reset_state()
        await self.notify()
        return {"ok": True}

    async def c_shutdown(self, request, params):
        self.stop.set()
        return {"ok": True}

    async def c_config(self, request, params):
        for key, value in params.items():
            if key not in self.config:
                raise BadInput(f"unknown config key {key}")
            if key in ("join_reply", "heartbeat_reply") and value not in REPLY_MODES:
                raise BadInput(f"{key} must be one of {sorted(REPLY_MODES)}")
            if key in ("enforce_signatures", "silent") and not isinstance(value, bool):
                raise BadInput(f"{key} must be a boolean")
            if key == "registration_tokens" and value is not None and not isinstance(value, list):
                raise BadInput("registration_tokens must be a list or null")
        self.config.update(params)
        return self.config

    async def c_script(self, request, params):
        endpoint = params.get("endpoint")
        if endpoint not in ENDPOINTS:
            raise BadInput(f"endpoint must be one of {sorted(ENDPOINTS)}")
        entry = check_script(params.get("response", {}))
        if params.get("default"):
            self.defaults[endpoint] = entry
        else:
            self.scripts[endpoint].extend([entry] * int(params.get("count", 1)))
        return {"queued": len(self.scripts[endpoint]), "default": self.defaults.get(endpoint)}

    async def c_script_clear(self, request, params):
        endpoint = params.get("endpoint")
        if endpoint is None:
            self.scripts.clear()
            self.defaults.clear()
        else:
            self.scripts.pop(endpoint, None)
            self.defaults.pop(endpoint, None)
        return {"ok": True}

    async def c_tasks(self, request, params):
        tasks = params.get("tasks", [params["task"]] if "task" in params else [])
        for task in tasks:
            if not isinstance(task, dict) or not isinstance(task.get("id"), str):
                raise BadInput("a task is a JSON object with a text id")
            self.tasks[task["id"]] = task
        return {"stored": len(tasks)}

    async def c_devices(self, request, params):
        device_id = params.get("device_id")
        if not isinstance(device_id, str) or not device_id:
            raise BadInput("device_id is required")
        if "copy_from" in params:
            source = params["copy_from"]
            if source not in self.devices:
                raise BadInput(f"unknown device {source}")
            key, pem = self.devices[source], self.device_pems[source]
        elif "device_pubkey" in params:
            key, pem = kiv_sig.load_device_pubkey_form(params["device_pubkey"])
        elif "public_key_pem" in params:
            pem = params["public_key_pem"]
            key = kiv_sig.load_pem_public_key_text(pem)
        else:
            raise BadInput("one of copy_from, device_pubkey, public_key_pem is required")
        self.devices[device_id], self.device_pems[device_id] = key, pem
        return {"ok": True}

    async def c_get_devices(self, request, params):
        return dict(self.device_pems)

    async def c_manifest(self, request, params):
        channel = params.get("channel", "stable")
        manifest = params.get("manifest")
        if manifest is None:
            self.manifests.pop(channel, None)
        else:
            self.manifests[channel] = manifest if isinstance(manifest, str) else compact(manifest)
        return {"ok": True}

    async def c_files(self, request, params):
        name = params.get("name")
        if not isinstance(name, str) or not name or "/" in name:
            raise BadInput("name is a file name without '/'")
        if "content_b64" in params:
            data = base64.b64decode(params["content_b64"], validate=True)
        else:
            data = str(params.get("content", "")).encode("utf-8")
        self.files[name] = data
        return {"path": "/downloads/" + urllib.parse.quote(name), "sha256": hashlib.sha256(data).hexdigest(),
                "size": len(data)}

    async def c_revoke(self, request, params):
        self.revoked_tokens.update(self.issued_tokens)
        return {"revoked": len(self.issued_tokens)}

    @staticmethod
    def filtered(items, query, keys):
        since = int(query.get("since", "0"))
        out = [i for i in items if i["seq"] > since]
        for key in keys:
            if key in query:
                want = query[key]
                out = [i for i in out if str(i.get(key)) == want]
        return out

    async def c_requests(self, request, params):
        return self.filtered(self.requests, request.query, ["endpoint", "method"])

    async def c_frames(self, request, params):
        return self.filtered(self.frames, request.query, ["conn", "direction", "event"])

    async def c_connections(self, request, params):
        return self.filtered(self.connections, request.query, ["device_id", "accepted"])

    async def c_received(self, request, params):
        return {"results": self.results, "events": self.events, "telemetry": self.telemetry}

    async def c_wait(self, request, params):
        lists = {"requests": lambda: self.requests, "frames": lambda: self.frames,
                 "connections": lambda: self.connections}
        what = params.get("what", "requests")
        if what not in lists:
            raise BadInput(f"what must be one of {sorted(lists)}")
        flt = params.get("filter", {})
        if not isinstance(flt, dict):
            raise BadInput("filter is a JSON object")
        count = int(params.get("count", 1))
        deadline = time.monotonic() + float(params.get("timeout_ms", 10000)) / 1000.0

        def matches():
            return [i for i in lists[what]() if all(i.get(k) == v for k, v in flt.items())]

        async with self.changed:
            while True:
                items = matches()
                remaining = deadline - time.monotonic()
                if len(items) >= count or remaining <= 0:
                    return {"ok": len(items) >= count, "items": items}
                try:
                    await asyncio.wait_for(self.changed.wait(), remaining)
                except asyncio.TimeoutError:
                    pass

    async def c_push(self, request, params):
        sent = []
        for _, ws, conn in self.targets(params):
            text = self.server_frame(conn, params)
            await self.send_frame(conn, ws, text, binary=bool(params.get("binary")))
            sent.append({"conn": conn["seq"], "text": text})
        if not sent:
            raise BadInput("no open websocket")
        return {"frames": sent}

    async def c_close(self, request, params):
        closed = []
        for req, ws, conn in self.targets(params):
            if params.get("abrupt"):
                req.transport and req.transport.abort()
            else:
                pending = self.close_requests.get(conn["seq"])
                if pending is not None and not pending.done():
                    pending.set_result((int(params.get("code", 1000)), str(params.get("reason", ""))))
            closed.append(conn["seq"])
        return {"closed": closed}

    async def c_sign(self, request, params):
        data = params.get("data")
        if not isinstance(data, str):
            raise BadInput("data (a text) is required")
        return {"signature": kiv_sig.sign_frame_data(self.key, data, params.get("sign", "good"), self.other_key)}

    async def c_canonical(self, request, params):
        headers = [(str(n), str(v)) for n, v in params.get("headers", [])]
        body = params.get("body")
        canon, names = kiv_sig.canonical_request(headers, params.get("method"), params.get("path"),
                                                 params.get("query"), params.get("host"),
                                                 body.encode("utf-8") if body is not None else None)
        return {"canonical": canon, "signed_headers": names}


def bind(port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", port))
    return sock


def watch_stdin(loop, stop):
    """Ends the server when stdin reaches end of file: the test that started it is gone."""
    fd = sys.stdin.fileno()

    def readable():
        try:
            data = os.read(fd, 4096)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            loop.remove_reader(fd)
            stop.set()

    os.set_blocking(fd, False)
    try:
        loop.add_reader(fd, readable)
    except (OSError, ValueError):
        log.warning("stdin cannot be watched; the server runs until it is stopped")


async def amain(args):
    if args.key_seed:
        key = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(args.key_seed))
    else:
        key = Ed25519PrivateKey.generate()
    backend = Backend(key, args.key_id)
    paths = certs.make_certificates(args.dir)
    tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls.load_cert_chain(paths["cert"], paths["key"])

    api = web.Application(client_max_size=256 * 1024 * 1024)
    api.router.add_route("*", "/{tail:.*}", backend.api)
    api_runner = web.AppRunner(api, access_log=None, handle_signals=False)
    await api_runner.setup()
    http_sock, https_sock = bind(args.http_port), bind(args.https_port)
    await web.SockSite(api_runner, http_sock).start()
    await web.SockSite(api_runner, https_sock, ssl_context=tls).start()

    control = web.Application(client_max_size=256 * 1024 * 1024)
    backend.control_routes(control)
    control_runner = web.AppRunner(control, access_log=None, handle_signals=False)
    await control_runner.setup()
    control_sock = bind(args.control_port)
    await web.SockSite(control_runner, control_sock).start()

    hp, sp, cp = http_sock.getsockname()[1], https_sock.getsockname()[1], control_sock.getsockname()[1]
    backend.info = {
        "http_port": hp, "https_port": sp, "control_port": cp,
        "http_url": f"http://127.0.0.1:{hp}/", "https_url": f"https://127.0.0.1:{sp}/",
        "ws_url": f"ws://127.0.0.1:{hp}/v2/device", "wss_url": f"wss://127.0.0.1:{sp}/v2/device",
        "control_url": f"http://127.0.0.1:{cp}/__control/",
        "ca_file": os.path.abspath(paths["ca"]), "public_key": kiv_sig.public_key_b64(key),
        "key_id": args.key_id, "pid": os.getpid(),
    }
    print(compact(backend.info), flush=True)

    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, backend.stop.set)
    if args.serve:
        info = backend.info
        print(f"test backend running (Ctrl-C stops it)\n"
              f"  API:      {info['https_url']}  (also {info['http_url']})\n"
              f"  websocket {info['wss_url']}  (also {info['ws_url']})\n"
              f"  control:  {info['control_url']}\n"
              f"  agent settings and environment:\n"
              f"    SSL_CERT_FILE={info['ca_file']}\n"
              f"    kiv-lumo-agent set-setting dorvale_url {info['https_url']}\n"
              f"    kiv-lumo-agent set-setting sockets_url {info['wss_url']}\n"
              f"    kiv-lumo-agent set-setting dorvale_public_key {info['public_key']}\n"
              f"    kiv-lumo-agent set-setting dorvale_public_key_id {info['key_id']}\n"
              f"  and a registration token: echo any-token > $KIV_DATA_DIR/token",
              file=sys.stderr, flush=True)
    else:
        watch_stdin(loop, backend.stop)
    await backend.stop.wait()
    for req, ws, conn in list(backend.live.values()):
        req.transport and req.transport.abort()
    await control_runner.cleanup()
    await api_runner.cleanup()


def main():
    parser = argparse.ArgumentParser(description="Local test backend of the KIV Lumo Agent")
    parser.add_argument("--dir", help="folder for the CA and server certificate (default: a new temp folder)")
    parser.add_argument("--serve", action="store_true", help="run by hand: ignore stdin, print the agent settings")
    parser.add_argument("--http-port", type=int, default=0)
    parser.add_argument("--https-port", type=int, default=0)
    parser.add_argument("--control-port", type=int, default=0)
    parser.add_argument("--key-seed", help="64 hex digits: a fixed Ed25519 seed for the backend key")
    parser.add_argument("--key-id", default="quarn-test-backend-key1", help="the backend key id")
    args = parser.parse_args()
    if args.key_seed and not re.fullmatch(r"[0-9a-fA-F]{64}", args.key_seed):
        parser.error("--key-seed takes 64 hexadecimal digits")
    if not args.dir:
        args.dir = tempfile.mkdtemp(prefix="quarn-test-backend-")
    logging.basicConfig(level=logging.INFO, stream=sys.stderr,
                        format="%(asctime)s test_backend %(levelname)s %(message)s")
    logging.getLogger("aiohttp").setLevel(logging.WARNING)
    try:
        asyncio.run(amain(args))
    except OSError as e:
        print(f"test_backend: {e}", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
