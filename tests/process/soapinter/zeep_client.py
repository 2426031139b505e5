#!/usr/bin/env python3
"""An application submitting one message to Velmor's SOAP interface the way an
integrator would: zeep builds the call from the published WSDL alone.

  zeep_client.py WSDL ADDRESS HIPRIORITY PAYLOAD_FILE

Waits for the answer (it comes when the message's transaction has ended) and
prints one JSON line: {"event": "answered", "status": N} or
{"event": "fault", "message": ...}.

zeep 4 cannot return the answer by itself: a document-style output whose only
part is a simple-typed element (nvk1:status, xsd:int) makes its unwrapping
step fail with "object of type 'int' has no len()". So the call is made with
the raw response kept, and the status element is read with the WSDL's own
type for it; a fault still goes through zeep's reply handling.
"""

import json
import sys

import zeep
from lxml import etree
from zeep.exceptions import Fault

REQUEST = "urn:velmor:Velmor3Request"
ENV = "http://www.w3.org/2003/05/soap-envelope"


def main():
    wsdl, address, hipriority, payload_file = sys.argv[1:5]
    with open(payload_file, encoding="utf-8", newline="") as f:
        payload = f.read()
    client = zeep.Client(wsdl)
    service = client.create_service(f"{{{REQUEST}}}Velmor3RequestService", address)
    binding = service._binding
    operation = binding.get("Velmor3Request_svc")
    try:
        with client.settings(raw_response=True):
            response = service.Velmor3Request_svc(hipriority=hipriority == "true", request=payload)
        if response.status_code != 200:
            binding.process_reply(client, operation, response)  # raises the fault
        body = etree.fromstring(response.content).find(f"{{{ENV}}}Body")
        status = operation.output.body.parse(body[0], client.wsdl.types)
    except Fault as e:
        print(json.dumps({"event": "fault", "message": e.message}), flush=True)
        return 0
    print(json.dumps({"event": "answered", "status": status}), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
