#!/usr/bin/env python3
"""A TLS peer for tests that is not our code: Python's ssl module.

Prints one JSON object per line on stdout, flushed, so a test can wait for
events. Versions are TLSv1, TLSv1_1, TLSv1_2 (default: TLS 1.2 only); a range
reaching below 1.2 runs at security level 0, as TLS 1.0 needs.

server: listens on 127.0.0.1 and serves each connection on a thread until
killed. Splits what it reads into DER messages by their definite lengths and
writes each to OUT_DIR/msg-<n>.bin (n counts over all connections).
  {"event":"listening","port":N}
  {"event":"accepted","conn":k,"version":..,"cipher":..,"resumed":b,"peer_cn":..}
  {"event":"handshake_failed","conn":k,"reason":..,"code":..}
  {"event":"message","conn":k,"n":n,"length":L}
  {"event":"closed","conn":k,"leftover":bytes,"clean":b}   clean: close_notify seen
  {"event":"dropped_hello","conn":k,"bytes":N}          with --close-during-handshake
--hold: after the handshake read nothing and answer nothing (not even a
close_notify) until killed.

client: connects (--reconnect N: N more times, offering the first session),
runs the actions on each connection, prints {"event":"done"} and exits 0; 1
when a handshake or an action fails.
  send:FILE  send-part:FILE:N  sleep:MS  close (close_notify, then TCP)
  cut (TCP close only)  wait-close:MS (peer_closed or still_open)
  {"event":"connected","conn":k,"version":..,"cipher":..,"resumed":b,"peer_cn":..}
  {"event":"handshake_failed","conn":k,"reason":..,"code":..,"verify":..}
  {"event":"sent","bytes":N}  {"event":"closed","peer_close_notify":b}  {"event":"cut"}
  {"event":"peer_closed","clean":b}  {"event":"still_open"}  {"event":"received","bytes":N}
  {"event":"action_failed","action":..,"reason":..}
--stall-handshake MS: connect, send nothing, and report
  {"event":"peer_closed","after_ms":T} or {"event":"still_open","after_ms":T}.
peer_cn is the peer certificate's CN, verified or not (null without one).
"""

import argparse
import json
import os
import socket
import ssl
import sys
import threading
import time
import warnings

# TLS 1.0 and 1.1 are deprecated in the module; the tests need them anyway.
warnings.filterwarnings("ignore", category=DeprecationWarning)

_print_lock = threading.Lock()


def emit(event, **fields):
    line = json.dumps(dict(event=event, **fields), separators=(",", ":"))
    with _print_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def tls_version(name):
    try:
        return ssl.TLSVersion[name]
    except KeyError:
        raise argparse.ArgumentTypeError("unknown TLS version " + name)


def make_context(args, server_side):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER if server_side else ssl.PROTOCOL_TLS_CLIENT)
    # Set both bounds explicitly: the module's default floor is TLS 1.2.
    ctx.minimum_version = args.min_version
    ctx.maximum_version = args.max_version
    if args.ciphers:
        ctx.set_ciphers(args.ciphers)
    elif args.min_version < ssl.TLSVersion.TLSv1_2:
        # TLS 1.0/1.1 suites (SHA-1 MACs) exist only at security level 0.
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
    if args.cert:
        ctx.load_cert_chain(args.cert, args.key)
    if server_side:
        if args.no_tickets:
            ctx.options |= ssl.OP_NO_TICKET
        if args.ca:
            ctx.load_verify_locations(args.ca)
            ctx.verify_mode = ssl.CERT_REQUIRED if args.require_client_cert else ssl.CERT_OPTIONAL
        else:
            ctx.verify_mode = ssl.CERT_NONE
    else:
        # Partners are reached by address; names are checked by the tests.
        ctx.check_hostname = False
        if args.no_verify:
            ctx.verify_mode = ssl.CERT_NONE
        else:
            ctx.load_verify_locations(args.ca)
            ctx.verify_mode = ssl.CERT_REQUIRED
    return ctx


def failure_fields(exc):
    fields = {"reason": str(exc)}
    code = getattr(exc, "reason", None)
    if code:
        fields["code"] = code
    verify = getattr(exc, "verify_message", None)
    if verify:
        fields["verify"] = verify
    return fields


# ---- DER ---------------------------------------------------------------------


def der_header(buf, pos=0):
    """(tag, content start, content length) of the element at buf[pos]: None
    when more bytes are needed; length -1 for an indefinite length."""
    if pos >= len(buf):
        return None
    tag = buf[pos]
    pos += 1
    if tag & 0x1F == 0x1F:  # high tag number: base-128 octets
        while True:
            if pos >= len(buf):
                return None
            pos += 1
            if not buf[pos - 1] & 0x80:
                break
    if pos >= len(buf):
        return None
    first = buf[pos]
    pos += 1
    if first < 0x80:
        return tag, pos, first
    count = first & 0x7F
    if count == 0:
        return tag, pos, -1
    if pos + count > len(buf):
        return None
    return tag, pos + count, int.from_bytes(buf[pos:pos + count], "big")


def der_message_length(buf):
    """Length of the whole DER message at the start of buf: an int, None when
    more bytes are needed, or -1 when it cannot be framed (indefinite)."""
    header = der_header(buf)
    if header is None:
        return None
    _, start, length = header
    return -1 if length < 0 else start + length


def der_children(buf, start, end):
    while start < end:
        tag, content, length = der_header(buf, start)
        yield tag, content, content + length
        start = content + length


_CN_OID = bytes([0x55, 0x04, 0x03])
_STRING_CODECS = {0x0C: "utf-8", 0x13: "ascii", 0x16: "ascii", 0x14: "latin-1", 0x1E: "utf-16-be"}


def der_cert_cn(der):
    """The first CN of a DER certificate's subject, read without verifying it."""
    _, cert, cert_end = next(der_children(der, 0, len(der)))
    _, tbs, tbs_end = next(der_children(der, cert, cert_end))
    fields = [f for f in der_children(der, tbs, tbs_end) if f[0] != 0xA0]  # skip [0] version
    _, subject, subject_end = fields[4]  # serial, signature, issuer, validity, subject
    for _, rdn, rdn_end in der_children(der, subject, subject_end):
        for _, atv, atv_end in der_children(der, rdn, rdn_end):
            (_, o, o_end), (vtag, v, v_end) = list(der_children(der, atv, atv_end))[:2]
            if der[o:o_end] == _CN_OID:
                return der[v:v_end].decode(_STRING_CODECS.get(vtag, "latin-1"), "replace")
    return None


def peer_cn(sock):
    """The peer certificate's CN, verified or not."""
    try:
        der = sock.getpeercert(binary_form=True)
        return der_cert_cn(der) if der else None
    except (ValueError, IndexError, StopIteration, TypeError, ssl.SSLError):
        return None


def session_fields(sock):
    cipher = sock.cipher()
    return {
        "version": sock.version(),
        "cipher": cipher[0] if cipher else None,
        "resumed": bool(sock.session_reused),
        "peer_cn": peer_cn(sock),
    }


class Server:
    def __init__(self, args):
        self.args = args
        self.ctx = make_context(args, server_side=True)
        self.lock = threading.Lock()  # guards the two counters
        self.next_conn = 0
        self.next_msg = 0
        if args.out_dir:
            os.makedirs(args.out_dir, exist_ok=True)

    def count(self, name):
        with self.lock:
            value = getattr(self, name) + 1
            setattr(self, name, value)
            return value

    def run(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", self.args.port))
        listener.listen(64)
        emit("listening", port=listener.getsockname()[1])
        while True:
            raw, _ = listener.accept()
            conn = self.count("next_conn")
            threading.Thread(target=self.serve, args=(raw, conn), daemon=True).start()

    def serve(self, raw, conn):
        try:
            if self.args.close_during_handshake:
                self.drop_hello(raw, conn)
                return
            try:
                # A TCP close without close_notify must show, not read as EOF.
                sock = self.ctx.wrap_socket(raw, server_side=True, suppress_ragged_eofs=False)
            except (ssl.SSLError, OSError) as exc:
                emit("handshake_failed", conn=conn, **failure_fields(exc))
                return
            emit("accepted", conn=conn, **session_fields(sock))
            if self.args.hold:
                threading.Event().wait()
            self.read_messages(sock, conn)
        finally:
            raw.close()

    def drop_hello(self, raw, conn):
        # One whole TLS record (the ClientHello), then a plain TCP close.
        got = b""
        raw.settimeout(10)
        try:
            while len(got) < 5 or len(got) < 5 + int.from_bytes(got[3:5], "big"):
                chunk = raw.recv(65536)
                if not chunk:
                    break
                got += chunk
            raw.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        emit("dropped_hello", conn=conn, bytes=len(got))

    def read_messages(self, sock, conn):
        buf = bytearray()
        clean = False
        error = None
        framing = True
        while True:
            try:
                chunk = sock.recv(65536)
            except ssl.SSLEOFError:
                break
            except (ssl.SSLError, OSError) as exc:
                error = str(exc)
                break
            if not chunk:
                clean = True
                break
            buf += chunk
            while framing:
                length = der_message_length(buf)
                if length is None or length > len(buf):
                    break
                if length < 0:
                    framing = False
                    break
                self.store(conn, bytes(buf[:length]))
                del buf[:length]
        if clean:
            try:
                sock.unwrap()
            except (ssl.SSLError, OSError):
                pass
        sock.close()
        fields = {"conn": conn, "leftover": len(buf), "clean": clean}
        if error:
            fields["error"] = error
        emit("closed", **fields)

    def store(self, conn, message):
        n = self.count("next_msg")
        if self.args.out_dir:
            with open(os.path.join(self.args.out_dir, "msg-%d.bin" % n), "wb") as f:
                f.write(message)
        emit("message", conn=conn, n=n, length=len(message))


# ---- Client --------------------------------------------------------------------


def wait_for_close(sock, ms):
    """True when the peer closes (or resets) within ms milliseconds."""
    deadline = time.monotonic() + ms / 1000.0
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return False, None
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            return False, None
        except ssl.SSLEOFError:
            return True, False
        except (ssl.SSLError, ConnectionError):
            return True, False
        if not chunk:
            return True, isinstance(sock, ssl.SSLSocket)  # ragged EOFs raise
        emit("received", bytes=len(chunk))


def run_action(sock, action):
    """Runs one action; returns False when the connection is gone."""
    name, _, rest = action.partition(":")
    if name == "send" or name == "send-part":
        path, count = rest, None
        if name == "send-part":
            path, _, count = rest.rpartition(":")
        with open(path, "rb") as f:
            data = f.read()
        if count is not None:
            data = data[:int(count)]
        sock.sendall(data)
        emit("sent", bytes=len(data))
    elif name == "sleep":
        time.sleep(int(rest) / 1000.0)
    elif name == "close":
        sock.settimeout(5)
        clean = True
        try:
            sock = sock.unwrap()
        except (ssl.SSLError, OSError):
            clean = False
        sock.close()
        emit("closed", peer_close_notify=clean)
        return False
    elif name == "cut":
        sock.shutdown(socket.SHUT_RDWR)
        sock.close()
        emit("cut")
        return False
    elif name == "wait-close":
        closed, clean = wait_for_close(sock, int(rest))
        if closed:
            emit("peer_closed", clean=bool(clean))
        else:
            emit("still_open")
        sock.settimeout(None)
    else:
        raise ValueError("unknown action " + action)
    return True


def stall(args):
    host, port = args.connect
    raw = socket.create_connection((host, port), timeout=10)
    start = time.monotonic()
    closed, _ = wait_for_close(raw, args.stall_handshake)
    after_ms = int((time.monotonic() - start) * 1000)
    emit("peer_closed" if closed else "still_open", after_ms=after_ms)
    raw.close()
    return 0


def client(args):
    if args.stall_handshake is not None:
        return stall(args)
    ctx = make_context(args, server_side=False)
    session = None
    for conn in range(1, args.reconnect + 2):
        raw = socket.create_connection(args.connect, timeout=args.timeout)
        try:
            sock = ctx.wrap_socket(raw, session=session, suppress_ragged_eofs=False)
        except (ssl.SSLError, OSError) as exc:
            emit("handshake_failed", conn=conn, **failure_fields(exc))
            raw.close()
            return 1
        if conn == 1:
            session = sock.session
        sock.settimeout(None)
        emit("connected", conn=conn, **session_fields(sock))
        open_ = True
        for action in args.actions:
            try:
                open_ = run_action(sock, action)
            except (ssl.SSLError, OSError) as exc:
                emit("action_failed", action=action, **failure_fields(exc))
                sock.close()
                return 1
            if not open_:
                break
        if open_:
            sock.close()
    emit("done")
    return 0


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mode", choices=("server", "client"))
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--ca", help="trusted CA file")
    parser.add_argument("--min-version", type=tls_version, default=ssl.TLSVersion.TLSv1_2)
    parser.add_argument("--max-version", type=tls_version, default=ssl.TLSVersion.TLSv1_2)
    parser.add_argument("--ciphers", help="cipher list instead of the version's default")
    # Server.
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--require-client-cert", action="store_true")
    parser.add_argument("--no-tickets", action="store_true",
                        help="resume by session id only")
    parser.add_argument("--out-dir")
    parser.add_argument("--close-during-handshake", action="store_true")
    parser.add_argument("--hold", action="store_true",
                        help="after the handshake, read and answer nothing")
    # Client.
    parser.add_argument("--connect", help="host:port")
    parser.add_argument("--no-verify", action="store_true")
    parser.add_argument("--reconnect", type=int, default=0,
                        help="connections after the first, offering its session")
    parser.add_argument("--stall-handshake", type=int, metavar="MS")
    parser.add_argument("--timeout", type=float, default=30.0,
                        help="seconds for the TCP connect and the handshake")
    parser.add_argument("actions", nargs="*",
                        help="send:FILE send-part:FILE:N sleep:MS close cut wait-close:MS")
    args = parser.parse_intermixed_args(argv)
    if args.cert and not args.key:
        parser.error("--cert needs --key")
    if args.mode == "client":
        if not args.connect:
            parser.error("client needs --connect host:port")
        host, _, port = args.connect.rpartition(":")
        args.connect = (host, int(port))
        if not args.ca and not args.no_verify and args.stall_handshake is None:
            parser.error("client needs --ca or --no-verify")
    return args


def main(argv):
    args = parse_args(argv)
    if args.mode == "server":
        Server(args).run()
        return 0
    return client(args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
