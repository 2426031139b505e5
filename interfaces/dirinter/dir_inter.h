// The directory interface: outbound documents are files the application drops
// into the input directory; a reader thread takes each ".edi" or ".hpr" file,
// hands its text to the client hub and shows the file's progress by a state
// suffix. Inbound documents are written as complete files into the output
// directory. Also started as the raw interface, with the same behaviour.
#pragma once

#include <pthread.h>

#include <string>

#include "common/fd.h"
#include "common/transport.h"

// State suffix words by state index: waiting, taken, failed, sent.
inline constexpr const char* suffix_types[4] = {"", "prepared", "failed", "sent"};
enum FileState : int { kStateWaiting = 0, kStatePrepared = 1, kStateFailed = 2, kStateSent = 3 };

// Largest input file read; a file that fills it has no end in sight and fails.
inline constexpr int kDirInputLimit = 65535;
inline constexpr int kDirBufferSize = 65536;
// Mapping files are numbered modulo this.
inline constexpr int kSeqFileCount = 10000;

// Starts the reader thread on `indir`. 0, or -1 after logging why.
int create_directory_read(const char* indir);
// Asks the reader to stop and waits briefly for it to finish the file in hand.
void stop_directory_read();

// The reader loop over `indir` until shutdown (0), the end of a oneshot run
// (0) or a directory that cannot be opened (-1, after closing a transaction on
// `blank` with 27).
int dir_in_buf(tctl* blank, const char* indir);

// Takes one input file: `file` is open for reading on `path` and is closed
// before the hand-over, or is not open and `open_error` is why (the file is
// taken all the same and fails with 25). 0 when the text was handed to the
// hub, -1 otherwise (the failure is reported or logged; a file whose prepared
// name is still in use is left waiting).
int found_file(velmor::Fd& file, const std::string& path, int priority, int open_error = 0);
int process_file(tctl* rec, velmor::Fd& file, const std::string& path, int open_error = 0);

// Renames path+suffix(from) to path+suffix(to), never over an existing file. A
// final state (sent, failed) whose name is in use takes the first free one of
// "<name>.1", "<name>.2", ... (logged as a warning). 0; kStateNameTaken when
// the prepared name is in use (not logged); -1 otherwise (logged).
inline constexpr int kStateNameTaken = 1;
int update_file_stat(const std::string& path, int from, int to);

// The mapping file "<seqdir>/seq%04d" of sequence number n holds the path of
// the input file. Writing returns 0 or -1 (logged); reading returns the whole
// path and removes the file, or nothing when there is none.
std::string seq_file_name(int n);
int save_name_for_seq(int n, const std::string& path);
bool get_file_for_seq(int n, std::string* path);

// Writes an inbound document into `outdir` as "<prefix><seq_id>-XXXXXX" and
// renames it with ".hpr" or ".edi". 0, or -1 after closing the transaction
// with -12 or -11.
int dir_out_buf(tctl* rec, const char* data, int length, const char* outdir, const char* prefix);
int file_out_buf(tctl* rec, const char* data, int length, const char* absdir, const char* prefix);

// `path` made absolute against the working directory (a leading "./"
// dropped). Ends the process when the working directory is unknown.
std::string absolute_dir(const char* path);

// The framework's hooks.
int dir_start_intake(tctl* blank);
void dir_stop_intake();
int dir_from_server(tctl* rec);
int dir_trans_report(tctl* rec, int iPriority, int seq3);

// The process's sequence counter (for tests that need a particular number).
void set_dir_sequence(int n);
