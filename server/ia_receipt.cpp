// The pending-receipt store and the receipt log.
#include "server/ia_receipt.h"
