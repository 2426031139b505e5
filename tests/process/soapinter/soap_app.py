#!/usr/bin/env python3
"""The application's response service in the SOAP interface's process tests.

An HTTP server offering Velmor3Response_svc as the application would, written
with the standard library: each call is parsed with ElementTree and, when a
WSDL is given, once more with zeep against the published response service,
so a call that does not match that WSDL shows up. One JSON object per line on
standard output: {"event": "listening", "port": N}, then per call
{"event": "call", "path", "content_type", "elements" (the Body's children,
space-separated), "hipriority", "response", "wsdl" ("ok" or why not)}.

  soap_app.py --port N [--fault] [--wsdl FILE]

--fault answers every call with a SOAP 1.2 fault (HTTP 500); otherwise the
answer is nvk2:status 0.
"""

import argparse
import json
import sys
import xml.etree.ElementTree as ET
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ENV = "http://www.w3.org/2003/05/soap-envelope"
NVK2 = "urn:velmor:Velmor3Response"

ANSWER = (
    '<?xml version="1.0" encoding="UTF-8"?>'
    f'<env:Envelope xmlns:env="{ENV}" xmlns:nvk2="{NVK2}"><env:Body>'
    "<nvk2:status>0</nvk2:status></env:Body></env:Envelope>"
)
FAULT = (
    '<?xml version="1.0" encoding="UTF-8"?>'
    f'<env:Envelope xmlns:env="{ENV}"><env:Body><env:Fault>'
    "<env:Code><env:Value>env:Receiver</env:Value></env:Code>"
    '<env:Reason><env:Text xml:lang="en">The application refuses the message</env:Text>'
    "</env:Reason></env:Fault></env:Body></env:Envelope>"
)


def emit(**event):
    print(json.dumps(event), flush=True)


def wsdl_verdict(operation, body):
    """'ok' when zeep reads the call as the WSDL's input message, else why."""
    from lxml import etree

    try:
        parts = operation.input.deserialize(etree.fromstring(body))
    except Exception as e:  # what zeep refuses is the finding
        return f"{type(e).__name__}: {e}"
    return "ok" if parts is not None else "no parts"


class Handler(BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        call = {
            "event": "call",
            "path": self.path,
            "content_type": self.headers.get("Content-Type", ""),
        }
        try:
            parts = list(ET.fromstring(body).find(f"{{{ENV}}}Body"))
            call["elements"] = " ".join(part.tag for part in parts)
            call["hipriority"] = parts[0].text or ""
            call["response"] = parts[1].text or ""
        except Exception as e:
            call["error"] = f"{type(e).__name__}: {e}"
        if self.server.operation is not None:
            call["wsdl"] = wsdl_verdict(self.server.operation, body)
        emit(**call)
        answer, status = (FAULT, 500) if self.server.fault else (ANSWER, 200)
        data = answer.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/soap+xml; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--fault", action="store_true")
    parser.add_argument("--wsdl")
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.fault = args.fault
    server.operation = None
    if args.wsdl:
        import zeep

        binding = zeep.Client(args.wsdl).wsdl.bindings[f"{{{NVK2}}}Velmor3ResponseService"]
        server.operation = binding.get("Velmor3Response_svc")
    emit(event="listening", port=server.server_address[1])
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
