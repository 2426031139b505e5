// Diagnostic dumps of the trading-partner tables, one entry per call, written
// through the log at the caller's level. An index outside the tables gets an
// assertion line on standard error and no dump.
#pragma once

void dump_endpointRec(int level, int i);
void dump_remoteCertRec(int level, int i);
void dump_localCertRec(int level, int i);
void dump_interRec(int level, int i);
// The endpoint with its local-certificate, remote-certificate and interface
// entries.
void dump_tradingPartnerRec(int level, int i);
