// The directory interface process (also the raw interface): outbound
// documents taken from files in the input directory, inbound documents
// written as files into the output directory.
#include "interfaces/dirinter/dir_inter.h"
#include "interfaces/inter_framework.h"

namespace {

constexpr inter_program kDirectoryInterface = {
    .start_intake = dir_start_intake,
    .stop_intake = dir_stop_intake,
    .from_server = dir_from_server,
    .trans_report = dir_trans_report,
    .is_logger = false,
};

}  // namespace

int main(int argc, char** argv) { run_interface_process(argc, argv, kDirectoryInterface); }
