// The option table shared by every program: one row per option, which is also
// the key of the system configuration file, plus the five extra long names.
// The command line, the configuration file and the usage text all read it.
#include "common/ia_switches.h"

#include <getopt.h>

#include <cstring>

#include "common/ia_config.h"
#include "common/ia_globals.h"

namespace {

// Builds the row for an option that takes no argument: no default text, default value 0, an
// int-sized target and arg_required 0, so usage shows no placeholder. Every row starts with source
// CFG_DEFAULT.
constexpr ia_switch Flag(char letter, const char* long_name, int* value, const char* description) {
  return {letter,      kOptFlag,  nullptr, 0,           value, sizeof(int),
          CFG_DEFAULT, long_name, nullptr, description, 0};
}

// Builds the row for an integer option. The default goes in default_value, the target is an int,
// and arg_required is 1, so the option always needs a value.
constexpr ia_switch Int(char letter, const char* long_name, int default_value, int* value,
                        const char* arg_name, const char* description) {
  return {letter,      kOptInt,   nullptr,  default_value, value, sizeof(int),
          CFG_DEFAULT, long_name, arg_name, description,   1};
}

// The target is taken as a reference to a char array, so N is deduced from the global's own
// declaration and stored as the row's size. A global declared char[64] would give size 64, so the
// recorded capacity can never drift from the buffer it names.
template <int N>
constexpr ia_switch Str(char letter, const char* long_name, const char* default_text,
                        char (&value)[N], const char* arg_name, const char* description) {
  return {letter,      kOptString, default_text, 0,           value, N,
          CFG_DEFAULT, long_name,  arg_name,     description, 1};
}

// Placeholder address that start-up replaces with a computed one.
constexpr const char* kNoAddr = "1.2.3.4:0";
// Shared usage placeholder for every address-and-port option.
constexpr const char* kSocArg = "SOCKETADDRESS:PORT";

}  // namespace

// The rows are searched in this order, and the last row, with letter 0 and a null long name, ends
// every walk over the table. Its letter must stay 0, because the loops in find_switch and
// find_switch_by_letter test the letter before they read long_name. Every letter here is distinct
// and case matters: 'V' is version while 'v' is verbose. Each long name is also the configuration
// key, so renaming one changes both the command-line option and the key the configuration file
// must use.
ia_switch ia_switches[] = {
    Flag('A', "sloppyallow", &ia_sloppy_allow_flag,
         "Flag to allow receipt of any type of messages from\n\t\tactive trading partners (for "
         "testing purposes only)"),
    Flag('B', "sloppyinactive", &ia_sloppy_inactive_flag,
         "Flag to allow receipt of message from inactive trading\n\t\tpartners (for testing "
         "purposes only)"),
    Int('C', "cachesize", 128, &ia_cache_size, "ENTRIES",
        "Server session cache size (in session entries)"),
    Str('D', "outdir", "out_dir", ia_dirpath, "PATH",
        "Output directory name (for Directory and Raw interfaces only)"),
    Str('F', "file", "test_file", ia_filename, "FILENAME",
        "Input or output file name (for File interface only)"),
    Int('G', "messagetimeout", 60, &ia_message_timeout, "SECONDS",
        "Time limit for receiving an inbound IA message once it has begun\n\t\t(in seconds, IAP "
        "only)"),
    Int('H', "hellotimeout", 5, &ia_hello_timeout, "SECONDS",
        "Time a new partner connection may send nothing before it is closed\n\t\t(in seconds, "
        "IAP only)"),
    Flag('I', "ignoredupreceipts", &ia_ignoreDupeReceipts_flag,
         "Flag to allow duplicate receipts without triggering errors\n\t\t(for testing purposes "
         "only)"),
    Int('J', "maxhandshakes", 200, &ia_max_handshakes, "CONNECTIONS",
        "Partner connections that may be in their SSL handshake at once\n\t\t(IAP only)"),
    Int('K', "closetimeout", 10, &ia_close_timeout, "SECONDS",
        "Time limit for closing a partner connection (in seconds, IAP only)"),
    Str('L', "logger_transport_port", kNoAddr, ia_logger_socaddr, kSocArg,
        "Logger socket address and port (for all processes)"),
    Int('M', "interface_delay", 0, &ia_interface_delay, "MILLISECONDS",
        "Interface Process pacing delay (in milliseconds)"),
    Str('N', "server_transport_port", kNoAddr, ia_server_socaddr, kSocArg,
        "Standard Server socket address and port"),
    Flag('O', "oneshot", &oneshot_flag, "Flag to force processing of only a single transaction"),
    Str('P', "seqdir", "seq_dir", ia_seqpath, "PATH",
        "Sequence Mapping directory name (for Directory and Raw interfaces only)"),
    Str('Q', "hipri_transport_port", kNoAddr, ia_hpserver_socaddr, kSocArg,
        "Hi Priority Server socket address and port"),
    Str('R', "receiptmode", "internal", ia_rec_mode, "MODE",
        "Receipt mode supported. May be either internal or external"),
    Str('S', "outsocket_port", kNoAddr, ia_socaddr, kSocArg,
        "Output socket address and port (for Socket and Soap interfaces)"),
    Int('T', "handshaketimeout", 60, &ia_handshake_timeout, "SECONDS",
        "SSL handshake time limit, connect included (in seconds, IAP only)"),
    Str('U', "client_transport_port", kNoAddr, ia_client_socaddr, kSocArg,
        "Client Hub socket address and port (for interface processes)"),
    Flag('V', "version", &print_version_flag, "Prints the Velmor product version - then exits"),
    Int('W', "writetimeout", 60, &ia_write_timeout, "SECONDS",
        "Time limit for writing one outbound item to a partner (in seconds, IAP only)"),
    Str('X', "failover_path", "/opt/velmor3/data", ia_failover_dir_path, "PATH",
        "Failover data directory path (/opt/velmor3/data is the default)"),
    Flag('Y', "savereceipts", &ia_save_receipt_flag,
         "Flag to force storage of all inbound and outbound receipts"),
    Flag('Z', "packetmode", &ia_packet_mode_flag, "Forces IA Input packet format support only"),
    Str('a', "indir", "in_dir", ia_dirpath2, "PATH",
        "Input directory name (for Directory and Raw interfaces only)"),
    Str('c', "config", "velmor.conf", configFileName, "FILENAME",
        "Velmor configuration file name - default is velmor.conf"),
    Int('d', "debug", 0, &debug_level, "DEPTH", "Debug display depth (for testing purposes only)"),
    Str('e', "entropy", "/tmp/entropy", ia_entropySource, "FILENAME",
        "Entropy source (file) required for cryptographic calculations"),
    Str('g', "insocket_port", kNoAddr, ia_socaddr2, kSocArg,
        "Input socket address and port (for Socket and Soap interfaces)"),
    Str('h', "hipriport", "0.0.0.0:6998", hipri_socaddr, kSocArg,
        "High priority server port (for Hipri Server process only)"),
    Int('l', "clusternum", 0, &ia_cluster_num, "CLUSTERNUM", "Set cluster number for operations"),
    Str('m', "metricsfile", "", ia_metrics_file, "FILENAME",
        "OpenMetrics text file the logger writes every 15 seconds (off when empty,\n\t\tthe "
        "default)"),
    Int('n', "dirpolldelay", 1, &dir_poll_delay, "SECONDS",
        "Directory poll delay in seconds\n\t\t(for Directory and Raw interfaces only)"),
    Str('p', "stdport", "0.0.0.0:6999", std_socaddr, kSocArg,
        "Standard server port (for Std Server process only)"),
    Flag('q', "vhack", &verify_hack_flag, "Self-signed issuer certificate verify hack flag"),
    Flag('r', "raw", &rawMessage_flag, "Flag to force RAW text (not ASN1 message) transfer"),
    Int('s', "sslversion", 0, &ssl_version, "VERSION",
        "SSL/TLS Version as default (for Corvane partners only)"),
    Str('t', "TPconfig", "tpartner.conf", tpartnerFileName, "FILENAME",
        "Velmor trading partner configuration file name -\n\t\tdefault is tpartner.conf"),
    Flag('u', "usage", &usage_flag, "Displays this usage page"),
    Flag('v', "verbose", &verbose_flag, "Flag to force A LOT of logging to stdout and log files"),
    Str('z', "CAfile", "ca_cert.pem", CAfileName, "FILENAME",
        "Certificate Authority (CA) file (in PEM format)"),
    {0, kOptEnd, nullptr, 0, nullptr, 0, CFG_DEFAULT, nullptr, nullptr, nullptr, 0},
};

// Each alias gives an extra long name for a letter already in the table, with getopt_long's
// has_arg constants. For example, "--help" acts as 'u' and "--port" as 'p'. An alias letter with
// no row in the table would have nothing to resolve to.
const ia_alias long_option_aliases[kAliasCount] = {
    {"port", required_argument, 'p'},        {"help", no_argument, 'u'},
    {"config-file", required_argument, 'c'}, {"tpartner", required_argument, 't'},
    {"debuglevel", optional_argument, 'd'},
};

// Returns null for a null key.
ia_switch* find_switch(const char* key) {
  if (key == nullptr) return nullptr;
  // A long name must match exactly, case included. The loop stops on the terminator's letter
  // before strcmp can reach its null long name.
  for (ia_switch* sw = ia_switches; sw->letter != 0; ++sw) {
    if (std::strcmp(sw->long_name, key) == 0) return sw;
  }
  // Only when no long name matches is a one-character key tried as a letter. "v" matches no long
  // name, so it finds the 'v' row (verbose), while "version" matches its long name directly. An
  // empty key matches no long name, fails this test and returns null.
  if (key[0] != '\0' && key[1] == '\0') return find_switch_by_letter(key[0]);
  return nullptr;
}

// Letter 0 is refused at once, since it marks the end of the table and not an option. Otherwise
// the first row with that letter wins.
ia_switch* find_switch_by_letter(char letter) {
  if (letter == 0) return nullptr;
  for (ia_switch* sw = ia_switches; sw->letter != 0; ++sw) {
    if (sw->letter == letter) return sw;
  }
  return nullptr;
}
