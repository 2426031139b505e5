// The client hub program (role C): every piece of outbound text reaches it
// over the local transport and leaves as an IA message for an IAP process.
#include "client/ia_client.h"

int main(int argc, char** argv) { client_main(argc, argv); }
