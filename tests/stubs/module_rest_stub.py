#!/usr/bin/python3
"""HTTPS stub of the T64 module's REST API, for tests.

    module_rest_stub.py --addr 127.0.0.5 --port 443 --cert c.pem --key k.pem \
                        --scenario scenario.json --record record.jsonl

Listens on a loopback address only. Prints "READY <port>" once it listens.
Each request is recorded as one JSON line: method, path, headers (in order)
and the raw body in hex. The scenario (re-read on every request) maps
"METHOD PATH" to a list of answers used in turn, the last one repeating:
    {"status": 200, "body": "...", "headers": {"X": "y"}, "gzip": false,
     "delay": 0.0, "close": false}
"auth": {"scheme": "Basic"|"Digest", "user": "...", "password": "..."} makes
every route ask for authentication first (401 with a challenge) and accept
only the right answer; any other scheme name is challenged as it is and never
accepted. "body_repeat": n sends the body n times over. A route without an
entry gets 404. --tls 1.0 or --tls 1.1 makes the stub speak that TLS version
alone.
"""
import tls_stub
import base64
import gzip
import hashlib
import http.server
import json
import os
import sys
import threading
import time

LOCK = threading.Lock()
COUNTS = {}
NONCE = "5f0c1d2e3b4a59687766554433221100"


def parse_digest(value):
    params = {}
    rest = value[len("Digest "):]
    i = 0
    while i < len(rest):
        while i < len(rest) and rest[i] in " ,":
            i += 1
        j = rest.find("=", i)
        if j < 0:
            break
        name = rest[i:j].strip().lower()
        i = j + 1
        if i < len(rest) and rest[i] == '"':
            i += 1
            v = ""
            while i < len(rest) and rest[i] != '"':
                if rest[i] == "\\":
                    i += 1
                v += rest[i]
                i += 1
            i += 1
        else:
            k = i
            while i < len(rest) and rest[i] != ",":
                i += 1
            v = rest[k:i].strip()
        params[name] = v
    return params


def authorised(handler, auth):
    value = handler.headers.get("Authorization", "")
    user, password = auth.get("user", ""), auth.get("password", "")
    if auth.get("scheme", "Basic").lower() == "basic":
        want = "Basic " + base64.b64encode((user + ":" + password).encode("utf-8")).decode()
        return value == want
    if not value.startswith("Digest "):
        return False
    p = parse_digest(value)
    h = lambda s: hashlib.md5(s.encode("utf-8")).hexdigest()
    ha1 = h(f"{user}:module:{password}")
    ha2 = h(f"{handler.command}:{p.get('uri', '')}")
    if p.get("qop") == "auth":
        want = h(f"{ha1}:{NONCE}:{p.get('nc', '')}:{p.get('cnonce', '')}:auth:{ha2}")
    else:
        want = h(f"{ha1}:{NONCE}:{ha2}")
    return p.get("username") == user and p.get("nonce") == NONCE and p.get("uri") == handler.path \
        and p.get("response") == want


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        body = self.rfile.read(length) if length else b""
        entry = {"method": self.command, "path": self.path,
                 "headers": [[k, v] for k, v in self.headers.items()], "body": body.hex()}
        with LOCK:
            with open(self.server.record_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")
            try:
                with open(self.server.scenario_path, "rb") as f:
                    sc = json.loads(f.read().decode("utf-8"))
            except (OSError, ValueError):
                sc = {}
            key = self.command + " " + self.path
            auth = sc.get("auth")
            answers = sc.get("routes", {}).get(key)
            if auth and not authorised(self, auth):
                answer = None
            elif answers:
                n = COUNTS.get(key, 0)
                COUNTS[key] = n + 1
                answer = answers[min(n, len(answers) - 1)]
            else:
                answer = {"status": 404, "body": "{\"error\":\"not found\"}"}
        if answer is None:
            scheme = auth.get("scheme", "Basic")
            if scheme.lower() == "basic":
                challenge = 'Basic realm="module"'
            elif scheme.lower() == "digest":
                challenge = f'Digest realm="module", qop="auth", nonce="{NONCE}", opaque="0a1b"'
            else:
                challenge = f'{scheme} realm="module"'
            self.send_answer(401, b"", {"WWW-Authenticate": challenge})
            return
        if answer.get("delay"):
            time.sleep(float(answer["delay"]))
        if answer.get("close"):
            self.close_connection = True
            return
        data = answer.get("body", "").encode("utf-8") * int(answer.get("body_repeat", 1))
        headers = dict(answer.get("headers", {}))
        headers.setdefault("Content-Type", "application/json; charset=utf-8")
        if answer.get("gzip"):
            data = gzip.compress(data)
            headers["Content-Encoding"] = "gzip"
        self.send_answer(int(answer.get("status", 200)), data, headers)

    def send_answer(self, status, data, headers):
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True

    do_GET = do_POST = do_PATCH = do_PUT = do_DELETE = handle_any


def main():
    return tls_stub.serve(Handler)


if __name__ == "__main__":
    sys.exit(main())
