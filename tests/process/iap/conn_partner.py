#!/usr/bin/env python3
"""A partner's TLS server for the IAP's connection-life tests: Python's ssl
module, asking for a client certificate of the CA.

Prints "port N" once it listens, then one line per event, flushed:
  accepted K           the handshake of connection K finished
  message K LENGTH     a whole DER message arrived on K
  closed K             K ended (by us or by the IAP)

What it does on each connection after the handshake:
  --talk FILE          writes FILE's bytes to the IAP at once, then reads
  --talk-part N        writes only the first N bytes of FILE (a message the
                       IAP waits for the rest of)
  --delay-ms MS        waits MS before writing, and again before reading
  --stall              reads nothing and keeps the connection open, with a
                       small receive window
  --close-idle-ms MS   reads; closes (close_notify, then TCP) after MS ms
                       without data
Otherwise it reads until the IAP closes.
"""

import argparse
import socket
import ssl
import sys
import threading
import time
import warnings

warnings.filterwarnings("ignore", category=DeprecationWarning)

_lock = threading.Lock()


def say(*words):
    with _lock:
        sys.stdout.write(" ".join(str(w) for w in words) + "\n")
        sys.stdout.flush()


def message_length(buf):
    """Length of the DER message at the start of buf, or None for more."""
    if len(buf) < 2:
        return None
    first = buf[1]
    if first < 0x80:
        return 2 + first
    count = first & 0x7F
    if len(buf) < 2 + count:
        return None
    return 2 + count + int.from_bytes(buf[2:2 + count], "big")


def serve(ctx, raw, conn, args):
    try:
        sock = ctx.wrap_socket(raw, server_side=True)
    except (ssl.SSLError, OSError):
        raw.close()
        return
    say("accepted", conn)
    if args.stall:
        time.sleep(3600)
        return
    if args.talk:
        with open(args.talk, "rb") as f:
            data = f.read()
        if args.talk_part:
            data = data[:args.talk_part]
        time.sleep(args.delay_ms / 1000.0)
        sock.sendall(data)
        time.sleep(args.delay_ms / 1000.0)
    if args.close_idle_ms:
        sock.settimeout(args.close_idle_ms / 1000.0)
    buf = b""
    try:
        while True:
            try:
                chunk = sock.recv(65536)
            except socket.timeout:
                try:
                    sock.settimeout(2)
                    sock = sock.unwrap()
                except (ssl.SSLError, OSError):
                    pass
                break
            if not chunk:
                break
            buf += chunk
            while (n := message_length(buf)) is not None and n <= len(buf):
                say("message", conn, n)
                buf = buf[n:]
    except (ssl.SSLError, OSError):
        pass
    sock.close()
    say("closed", conn)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--ca", required=True)
    parser.add_argument("--tls1", action="store_true", help="TLS 1.0 only (Issue 3)")
    parser.add_argument("--talk")
    parser.add_argument("--talk-part", type=int, default=0)
    parser.add_argument("--delay-ms", type=int, default=0)
    parser.add_argument("--stall", action="store_true")
    parser.add_argument("--close-idle-ms", type=int, default=0)
    args = parser.parse_args()

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    if args.tls1:
        ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
    else:
        ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(args.cert, args.key)
    ctx.load_verify_locations(args.ca)
    ctx.verify_mode = ssl.CERT_REQUIRED

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if args.stall:
        # A small fixed window (inherited by accepted sockets): a writer that
        # is not read from fills it soon.
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    say("port", listener.getsockname()[1])
    conn = 0
    while True:
        raw, _ = listener.accept()
        conn += 1
        threading.Thread(target=serve, args=(ctx, raw, conn, args), daemon=True).start()


if __name__ == "__main__":
    main()
