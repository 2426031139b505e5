// The IAP program (role I): holds the TLS links with trading partners for one
// local certificate and IA issue, writing the hub's outbound items to them and
// handing what they send to the servers.
#include "iap/ia_iap.h"

int main(int argc, char** argv) { iap_main(argc, argv); }
