// A test-only daemon that starts up like the client hub (run it under a name
// starting with C), so the trading-partner tables and the activity database
// are built and dumped, then idles until SIGTERM and exits the usual way.
#include <cstdlib>

#include "common/ia_log.h"
#include "common/ia_startup.h"
#include "common/supervision.h"
#include "common/thread_registry.h"

int main(int argc, char** argv) {
  if (init_ia_process(argc, argv) != 0) std::exit(-1);
  if (THREAD_setup() != 0) {
    ia_log(-1, "ERROR: Cannot initialize Thread Management\n");
    vIaExit(-1);
  }
  ia_startup_complete();
  ia_supervise();
  vIaExit(0);
}
