// The receipt module: the pending-receipt store ("./pending_receipts") and the
// receipt log ("./receipts"), shared by the IAP process (which records what it
// sends) and the server processes (which match what comes back).
#pragma once
