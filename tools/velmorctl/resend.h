// resend: a saved failed outbound document text handed back to the client hub
// the way its endpoint's interface hands a new one (the text, its ISA line
// and priority, the interface's address for the reports), then the hub's
// Transaction Report waited for in that interface's transaction log.
//
// A document must not go twice by accident: once the hub has taken the text,
// FILE is renamed FILE.resent, and a path that ends in ".resent" or no longer
// exists is refused. Should the document fail again, the interface keeps a
// new copy in its failed directory as it does for any failure, and that copy
// is the one to resend.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "tools/velmorctl/ctl.h"
#include "tools/velmorctl/installation.h"
#include "tools/velmorctl/track.h"

namespace velmor::ctl {

namespace fs = std::filesystem;

// The suffix a resent file is renamed with.
inline constexpr const char* kResentSuffix = ".resent";

// The text of `file` when it is a saved outbound EDI text: a regular file, no
// encoded message ("asn1-"), not from a directory of inbound messages, text
// without NUL bytes of at most the hub's buffer, starting with a whole ISA
// segment. Throws CtlError(kExitUsage) saying why not.
std::string outbound_text(const fs::path& file);

// The endpoint a text from `isa` goes out on, as the hub looks it up (our ID,
// the partner's, the priority). `priority` chooses when both priorities have
// the pair. Throws CtlError(kExitUsage) when none, or several, fit.
const Endpoint& endpoint_for(const std::vector<Endpoint>& endpoints, const IsaFields& isa,
                             std::optional<int> priority);

// What a resend does, before it is done.
struct ResendPlan {
  fs::path file;
  std::string text;
  IsaFields isa;
  Endpoint endpoint;
  std::string interface_address;  // where its reports go
  fs::path interface_log;         // the interface's client_trans.log
  fs::path interface_failed_dir;  // where the interface keeps a failed text
  std::string hub_address;
};
ResendPlan plan_resend(const Installation& inst, const fs::path& file, std::optional<int> priority);

}  // namespace velmor::ctl
