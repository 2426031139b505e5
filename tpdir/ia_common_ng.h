// The partner side of the transport record's conversions: endpoint name to and
// from tp_index, certificate to and from DER, and the partner name shown in
// alert lines and dumps. The runtime calls them as hooks (the empty variant has
// its own), so they are declared with the other hooks; this is the header of
// the tpdir implementation.
#pragma once

#include "common/ia_hooks.h"
