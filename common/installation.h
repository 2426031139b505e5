// The transport addresses of this installation's processes, as the system
// configuration file gives them: the logger, the client hub, both servers, and
// the listen address of every IAP and interface section. A Transaction Report
// goes only to one of them.
#pragma once

// Forgets the IAP and interface addresses (the walk starts again).
void ia_clear_installation_addresses();
// Adds the listen address of an IAP or interface section; the walk calls it.
void ia_add_installation_address(const char* address);
// Whether `address` is, letter for letter, the transport address of the
// logger, the hub, a server (as the process's settings say now) or of a
// section added above.
bool ia_is_installation_address(const char* address);
