#!/usr/bin/env python3
"""HTTPS stub of the access-control server for the tests, loopback only.

    soap_stub.py --cert C --key K --scenario S.json --record R.jsonl [--port P]

Prints "READY <port>" once it listens on 127.0.0.1. Every request is appended to
the record file as one JSON line {"method", "path", "headers", "body"} before it
is answered. The scenario file is read anew for every request, so a test may
change it between calls. Its form:

    {"rules": [ {"action": "GetAllNets",        # match on the last segment of
                                                 # SOAPAction (or "*" for any)
                 "times": 1,                     # optional: rule used this often
                 "status": 200,                  # optional, default 200
                 "headers": {"X": "y"},          # optional
                 "content_type": "text/xml; charset=utf-8",
                 "body": "<...>",                # answer body (text)
                 "body_repeat": [prefix, chunk, count, suffix],  # large bodies
                 "encoding": "gzip" | "deflate", # optional compression
                 "stall_ms": 0,                  # sleep before answering
                 "hold_until": "/path",          # answer once this file exists
                 "hold_max_ms": 120000,          # (but hold no longer than this)
                 "drip": [bytes, interval_ms]    # send the body slowly
                 }, ...]}

The first rule that matches and has uses left answers; without one the stub
answers 500 with a SOAP fault "no scenario rule".
"""
import tls_stub
import json
import os
import sys
import threading
import time
import zlib
import gzip
from http.server import BaseHTTPRequestHandler

LOCK = threading.Lock()
USES = {}


def fault(text):
    return ('<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>'
            '<s:Fault><faultcode>s:Client</faultcode><faultstring>%s</faultstring></s:Fault>'
            '</s:Body></s:Envelope>' % text)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "stub"

    def log_message(self, fmt, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        entry = {
            "method": self.command,
            "path": self.path,
            "headers": {k: v for k, v in self.headers.items()},
            "body": body.decode("utf-8", "replace"),
        }
        with LOCK:
            with open(self.server.record_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")
                f.flush()
        action = (self.headers.get("SOAPAction") or "").strip('"')
        op = action.rsplit("/", 1)[-1]
        with open(self.server.scenario_path, encoding="utf-8") as f:
            rules = json.load(f).get("rules", [])
        rule = None
        with LOCK:
            for i, r in enumerate(rules):
                if r.get("action", "*") not in ("*", op):
                    continue
                times = r.get("times")
                if times is not None and USES.get(i, 0) >= times:
                    continue
                USES[i] = USES.get(i, 0) + 1
                rule = r
                break
        if rule is None:
            rule = {"status": 500, "body": fault("no scenario rule for " + op)}
        if rule.get("stall_ms"):
            time.sleep(rule["stall_ms"] / 1000.0)
        if rule.get("hold_until"):
            end = time.monotonic() + rule.get("hold_max_ms", 120000) / 1000.0
            while not os.path.exists(rule["hold_until"]) and time.monotonic() < end:
                time.sleep(0.01)
        if "body_repeat" in rule:
            pre, chunk, count, suf = rule["body_repeat"]
            data = (pre + chunk * count + suf).encode("utf-8")
        else:
            data = rule.get("body", "").encode("utf-8")
        enc = rule.get("encoding")
        if enc == "gzip":
            data = gzip.compress(data)
        elif enc == "deflate":
            data = zlib.compress(data)
        self.send_response(rule.get("status", 200))
        self.send_header("Content-Type", rule.get("content_type", "text/xml; charset=utf-8"))
        if enc:
            self.send_header("Content-Encoding", enc)
        for k, v in rule.get("headers", {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        drip = rule.get("drip")
        if drip:
            step, pause = drip
            for i in range(0, len(data), step):
                self.wfile.write(data[i:i + step])
                self.wfile.flush()
                time.sleep(pause / 1000.0)
        else:
            self.wfile.write(data)

    do_POST = handle_any
    do_GET = handle_any
    do_PUT = handle_any
    do_PATCH = handle_any
    do_DELETE = handle_any


def main():
    return tls_stub.serve(Handler)


if __name__ == "__main__":
    sys.exit(main())
