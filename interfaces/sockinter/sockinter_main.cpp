// The socket interface process: outbound documents read from application
// connections on the input socket, inbound documents delivered to the
// application's output socket.
#include "interfaces/inter_framework.h"
#include "interfaces/sockinter/sock_deliver.h"
#include "interfaces/sockinter/sock_listen.h"

namespace {

namespace sock = velmor::sockinter;

constexpr inter_program kSocketInterface = {
    .start_intake = sock::sock_start_intake,
    .stop_intake = sock::sock_stop_intake,
    .from_server = sock::sock_from_server,
    .trans_report = sock::sock_trans_report,
    .is_logger = false,
};

}  // namespace

int main(int argc, char** argv) { run_interface_process(argc, argv, kSocketInterface); }
