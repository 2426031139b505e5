// The SOAP interface process: outbound documents submitted as calls of
// Velmor3Request_svc and answered when their transaction ends, inbound
// documents delivered as calls of the application's Velmor3Response_svc.
#include "interfaces/inter_framework.h"
#include "interfaces/soapinter/soap_delivery.h"
#include "interfaces/soapinter/soap_listen.h"

namespace {

namespace soap = velmor::soapinter;

constexpr inter_program kSoapInterface = {
    .start_intake = soap::soap_start_intake,
    .stop_intake = soap::soap_stop_intake,
    .from_server = soap::soap_from_server,
    .trans_report = soap::soap_trans_report,
    .is_logger = false,
};

}  // namespace

int main(int argc, char** argv) { run_interface_process(argc, argv, kSoapInterface); }
