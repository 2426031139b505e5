// The server program (roles S and H): every IA message a trading partner sent
// reaches it from an IAP process and leaves as EDI text for the application,
// a matched receipt or an acted-on status message.
#include "server/ia_server.h"

int main(int argc, char** argv) { server_main(argc, argv); }
