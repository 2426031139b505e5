// velmorctl: the operators' look at an installation's processes, documents,
// receipts and certificates. Everything is in the velmor_ctl library.
#include <iostream>
#include <string>
#include <vector>

#include "tools/velmorctl/commands.h"

int main(int argc, char** argv) {
  return velmor::ctl::velmorctl_main(std::vector<std::string>(argv + 1, argv + argc), std::cout,
                                     std::cerr);
}
