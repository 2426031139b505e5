// Reading values out of a parsed OpenSSL CONF file and copying text into the
// fixed-size fields that hold them. Shared by the system configuration and the
// trading-partner file; nothing here knows what a key means.
#pragma once

#include <openssl/conf.h>

#include <string>
#include <vector>

namespace velmor {

// A key of `section`, or of [default] when the section lacks it (NCONF's own
// fall-back); null when there is no parsed file or the key is missing or
// empty. A miss leaves nothing on the OpenSSL error queue.
const char* conf_text(const CONF* conf, const char* section, const char* key);

// Separators of a list value. The system file's process_names has always split
// at commas, spaces and tabs only; the trading-partner lists at any white space.
inline constexpr char kCommaOrBlank[] = ", \t";
inline constexpr char kCommaOrSpace[] = ", \t\n\v\f\r";

// The names of a list value, split at any character of `separators`; runs of
// separators give no empty names. Null text gives no names.
std::vector<std::string> split_list(const char* text, const char* separators);

// Copies `text` into a field of `size` bytes, cut to fit and always
// terminated; nothing is written when `size` is 0 or less.
void copy_cut(char* target, int size, const char* text);

}  // namespace velmor
