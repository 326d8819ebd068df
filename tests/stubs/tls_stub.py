"""Common start of the HTTPS test stubs: arguments, a TLS listener on loopback
only, and the ready line the tests wait for ("READY <port>")."""
import argparse
import warnings
import http.server
import ipaddress
import ssl
import sys


warnings.filterwarnings("ignore", category=DeprecationWarning)


def serve(handler):
    ap = argparse.ArgumentParser()
    ap.add_argument("--addr", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--scenario", required=True)
    ap.add_argument("--record", required=True)
    ap.add_argument("--tls", choices=["1.0", "1.1"], help="speak only this old TLS version")
    a = ap.parse_args()
    if not ipaddress.ip_address(a.addr).is_loopback:
        print("refusing a non-loopback address", file=sys.stderr)
        return 2
    srv = http.server.ThreadingHTTPServer((a.addr, a.port), handler)
    srv.daemon_threads = True
    srv.scenario_path = a.scenario
    srv.record_path = a.record
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    if a.tls:
        # A peer that speaks nothing newer; SHA-1 handshakes need level 0.
        version = ssl.TLSVersion.TLSv1 if a.tls == "1.0" else ssl.TLSVersion.TLSv1_1
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
        ctx.minimum_version = version
        ctx.maximum_version = version
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print("READY %d" % srv.server_address[1], flush=True)
    srv.serve_forever()
    return 0
