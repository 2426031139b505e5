// Tests of the receipt module: store file names (escaped so they stay in
// their directory), the record file format, records synced to the disk before
// they are named, storing pending receipts and receipt-log entries with their
// duplicate rules, matching receipts by their kind and proof, removal, and two
// writers racing for one name.
#include "server/ia_receipt.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/ia_globals.h"
#include "common/tctl.h"
#include "tests/common/common_test_support.h"
#include "tests/tpdir/tpdir_test_support.h"
#include "tpdir/ia_tpdbsup_ng.h"

namespace {

namespace fs = std::filesystem;
using velmor_test::read_file;
using velmor_test::write_file;

// What each fsync of the process saw while a test watches: the descriptor's
// kind and size, and whether the watched name existed at that moment.
struct SyncSeen {
  // True when the synced descriptor is a directory.
  bool directory = false;
  // Size of the synced file at the moment of the call, compared with the final record's size to
  // find the sync of the whole record.
  off_t size = 0;
  // Whether g_watched already existed when this fsync ran.
  bool named = false;
};
// Recording happens only while this is non-null; tests set it just around the call they watch.
std::vector<SyncSeen>* g_syncs = nullptr;
// Path checked with access() at each recorded fsync.
const char* g_watched = nullptr;

}  // namespace

// Stands in for the C library's fsync in this program (the receipt module's
// calls land here), noting each call before making it.
extern "C" int fsync(int fd) {
  using Real = int (*)(int);
  // RTLD_NEXT finds the next fsync in symbol lookup order, the C library's, and the static keeps
  // that lookup to the first call.
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fsync"));
  if (g_syncs != nullptr) {
    struct stat st {};
    ::fstat(fd, &st);
    // fstat runs before the real sync, so the size is what the record holds when it is synced.
    g_syncs->push_back({S_ISDIR(st.st_mode), st.st_size, ::access(g_watched, F_OK) == 0});
  }
  return real(fd);
}

namespace {

// A 105-character ISA line with the given receiver ID (blank-padded to 15)
// and control number (9 characters), elements separated by `sep`.
std::string isa_line(const std::string& receiver, const std::string& control, char sep = '*') {
  // Template with a blank 15-character receiver ID and control 000000000; receiver and control are
  // spliced in at fixed offsets below.
  std::string isa =
      "ISA*00*          *00*          *ZZ*OURID          *ZZ*               "
      "*240102*0304*U*00401*000000000*0*P*>";
  // Only the element separators change; the final '>' is left as it is.
  for (char& c : isa) {
    if (c == '*') c = sep;
  }
  // Receiver ID starts at offset 54. Padding with 15 blanks and then taking 15 characters both
  // pads short IDs and cuts long ones, e.g. "AB" becomes "AB" plus 13 blanks.
  isa.replace(54, 15, (receiver + std::string(15, ' ')).substr(0, 15));
  // Control number occupies offsets 90 to 98; every caller passes exactly nine characters, which
  // keeps the line at its fixed length.
  isa.replace(90, 9, control);
  return isa;
}

// The hex of 128 bytes (a 1024-bit signature) and the bytes themselves.
std::vector<unsigned char> signature_bytes() {
  std::vector<unsigned char> sig(128);
  // Products above 255 wrap when cast, e.g. i = 7 gives 264, which wraps to 8, so the bytes cover
  // a spread of values rather than a plain count.
  for (size_t i = 0; i < sig.size(); ++i) sig[i] = static_cast<unsigned char>(i * 37 + 5);
  return sig;
}
std::string hex_of(const std::vector<unsigned char>& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High nibble first, then low, so byte 0x2a becomes "2a"; 128 bytes give 256 hex characters.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// A 40-character hex text used as the proof for integrity-receipt records and outbound messages.
constexpr const char kDigest[] = "a9993e364706816aba3e25717850c26c9cd0d89d";

// Runs in a scratch directory holding both stores; the partner table's first
// endpoint is the one records go to. Level 1 and NOTE lines reach the error log.
class Receipt : public tpdir_test::LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    // Level 1 lets DEBUG lines reach the error log; the round-trip test looks for the DEBUG record
    // line.
    debug_level = 1;
    old_cwd_ = fs::current_path();
    // Store paths are relative ("./pending_receipts", "./receipts"), so each test runs inside its
    // scratch directory; TearDown restores the old directory.
    fs::current_path(dir_.path());
    fs::create_directory("pending_receipts");
    fs::create_directory("receipts");
    std::strcpy(ia_pending_dir, "./pending_receipts");
    // Defaults each test starts from: duplicates are refused and incoming receipts are not logged;
    // individual tests turn these on.
    ia_ignoreDupeReceipts_flag = 0;
    ia_save_receipt_flag = 0;
    // Each test gets a fresh partner[0] (ISA ID ACME, expecting signed receipts), which every
    // record reaches through tp_index 0.
    partner[0] = endpointRec{};
    std::strcpy(partner[0].isaid, "ACME");
    partner[0].ia_receipt_from_tp = kSignedReceipt;
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    LogFixture::TearDown();
  }

  // An EDI message on its way to the partner, as the IAP holds it.
  static void outbound(tctl* rec, const std::string& isa, const std::string& proof) {
    rec->tctl_type = kTctlSslClient;
    rec->msg_type = kMsgSignedEdi;
    // tp_index 0 picks partner[0], whose ia_receipt_from_tp decides whether a pending record is
    // written and which kind it expects.
    rec->tp_index = 0;
    // Copies the ISA bytes without a terminator; callers pass a zero-initialised record, so the
    // bytes after the line are already zero.
    std::memcpy(rec->isa_line, isa.data(), isa.size());
    std::strcpy(rec->dest_ip_port.ip, "10.1.2.3");
    rec->dest_ip_port.port = 6999;
    // The proof is stored as given (text, not decoded), with its length alongside.
    std::memcpy(rec->digest, proof.data(), proof.size());
    rec->digest_length = static_cast<int>(proof.size());
  }

  // Writes a pending record expecting `kind` with `proof` for `isa`.
  static void pend(const std::string& isa, int kind, const std::string& proof) {
    pending_rec r{};
    r.tctl_type = kTctlSslClient;
    // In a pending record, msg_type holds the kind of receipt expected back.
    r.msg_type = kind;
    std::memcpy(r.isa_line, isa.data(), isa.size());
    std::strcpy(r.ip, "10.1.2.3");
    r.port = 6999;
    r.time = 1700000000;
    r.digest_length = static_cast<int>(proof.size());
    std::memcpy(r.digest, proof.data(), proof.size());
    char path[velmor::kPathSize];
    // Names the file after the ISA line's receiver and control, then writes the record under that
    // name.
    ASSERT_EQ(iGenerateFilename(path, isa.c_str(), "recpt", "./pending_receipts"), 0);
    ASSERT_EQ(iPend2file(&r, path), 0);
  }

  static std::vector<std::string> files(const std::string& dir) {
    std::vector<std::string> names;
    // Names only, in the directory's own order, so tests compare counts or check each name rather
    // than a sequence.
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    return names;
  }

  fs::path old_cwd_;
};

// ---- Names --------------------------------------------------------------------------

TEST_F(Receipt, FileNamesKeepOrdinaryIdsAndEscapeTheRest) {
  struct Case {
    const char* what;
    std::string receiver;
    std::string control;
    const char* name;
  };
  // Expected names: receiver with trailing blanks dropped (all blanks keep one), '_', control,
  // ".recpt". Letters, digits, inner blanks and '.', '-', '_' stay, except a leading dot.
  // Everything else becomes %XX in upper-case hex: "../../etc/x" gives "%2E.%2F..%2Fetc%2Fx", '%'
  // gives %25 and a NUL gives %00.
  const Case cases[] = {
      {"padded ID", "AB", "000000001", "AB_000000001.recpt"},
      {"longer ID", "PARTNER", "000000123", "PARTNER_000000123.recpt"},
      {"full width", "ABCDEFGHIJKLMNO", "000000001", "ABCDEFGHIJKLMNO_000000001.recpt"},
      {"inner blank kept", "ACME CORP", "000000001", "ACME CORP_000000001.recpt"},
      {"all blanks keep the first", "", "000000001", " _000000001.recpt"},
      {"dot, dash, underscore", "a.b-c_d", "0000.0001", "a.b-c_d_0000.0001.recpt"},
      {"leading dot", ".hidden", "000000001", "%2Ehidden_000000001.recpt"},
      {"climbing out", "../../etc/x", "000000001", "%2E.%2F..%2Fetc%2Fx_000000001.recpt"},
      {"slash in control", "AB", "12/45/789", "AB_12%2F45%2F789.recpt"},
      {"percent itself", "100%", "000000001", "100%25_000000001.recpt"},
      {"control bytes", std::string("A\nB\x01", 4), std::string("00000\0\t\x7f\xff", 9),
       "A%0AB%01_00000%00%09%7F%FF.recpt"},
      {"separator inside", "A*B|C", "000000001", "A%2AB%7CC_000000001.recpt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string isa = isa_line(c.receiver, c.control);
    char path[velmor::kPathSize];
    ASSERT_EQ(iGenerateFilename(path, isa.c_str(), "recpt", "./pending_receipts"), 0);
    EXPECT_EQ(std::string(path), std::string("./pending_receipts/") + c.name);
  }
}

// iFindFile returns 2 with an empty path when the name is free and 1 with the path when it exists;
// iGenerateFile returns 0 with the path when free and -1 with an empty path when taken.
TEST_F(Receipt, GenerateAndFindFileTellWhetherTheNameIsTaken) {
  const std::string isa = isa_line("AB", "000000001");
  char path[velmor::kPathSize] = "junk";
  EXPECT_EQ(iFindFile(isa.c_str(), "recpt", "./pending_receipts", path), 2);
  EXPECT_STREQ(path, "");
  EXPECT_EQ(iGenerateFile(path, isa.c_str(), "recpt", "./pending_receipts"), 0);
  EXPECT_STREQ(path, "./pending_receipts/AB_000000001.recpt");

  write_file("pending_receipts/AB_000000001.recpt", "x");
  EXPECT_EQ(iGenerateFile(path, isa.c_str(), "recpt", "./pending_receipts"), -1);
  EXPECT_STREQ(path, "");
  EXPECT_EQ(iFindFile(isa.c_str(), "recpt", "./pending_receipts", path), 1);
  EXPECT_STREQ(path, "./pending_receipts/AB_000000001.recpt");
}

// ---- Record files -------------------------------------------------------------------

TEST_F(Receipt, RecordFileRoundTripsWithBarSeparatorsAndLongProof) {
  // The ISA line uses '|', the record file's own separator, so reading the record back must not
  // split the ISA line at its bars.
  const std::string isa = isa_line("AB", "000000007", '|');
  const std::string proof = hex_of(signature_bytes());
  ASSERT_EQ(proof.size(), 256u);
  pend(isa, kMsgSignedReceipt, proof);

  const std::string bytes = read_file("pending_receipts/AB_000000007.recpt");
  // Record layout: two-digit tctl_type, two-digit kind, ISA line, IP, port, time, proof length,
  // proof, then a NUL and a newline, with '|' between fields.
  EXPECT_EQ(bytes, "04|06|" + isa + "|10.1.2.3|6999|1700000000|256|" + proof +
                       std::string(1, '\0') + "\n");
  pending_rec back{};
  ASSERT_EQ(iFile2Pend(&back, "./pending_receipts/AB_000000007.recpt"), 0);
  // kTctlSslClient and kMsgSignedReceipt are written as "04" and "06" and read back as 4 and 6.
  EXPECT_EQ(back.tctl_type, 4);
  EXPECT_EQ(back.msg_type, 6);
  EXPECT_EQ(std::string(back.isa_line), isa);
  EXPECT_STREQ(back.ip, "10.1.2.3");
  EXPECT_EQ(back.port, 6999);
  EXPECT_EQ(back.time, 1700000000);
  EXPECT_EQ(back.digest_length, 256);
  EXPECT_EQ(std::string(back.digest), proof);
  EXPECT_NE(take_err().find("DEBUG: pending receipt record = 04|06|"), std::string::npos);
}

// After a power loss the store holds whole records or none: the record's
// bytes are synced before the name appears, and the directory after.
TEST_F(Receipt, RecordReachesTheDiskBeforeItsNameAndTheNameAfter) {
  partner[0].ia_receipt_from_tp = kSignedReceipt;
  const std::string file = "./pending_receipts/AB_000000005.recpt";
  std::vector<SyncSeen> syncs;
  // Turns on fsync recording for this store_pending call only; it is turned off again before any
  // assertion, while `syncs` is still in scope.
  g_syncs = &syncs;
  g_watched = file.c_str();
  tctl rec{};
  outbound(&rec, isa_line("AB", "000000005"), kDigest);
  char path[velmor::kPathSize];
  const int stored = store_pending(&rec, path);
  g_syncs = nullptr;
  ASSERT_EQ(stored, 0);
  ASSERT_EQ(std::string(path), file);
  // The final size identifies the record's data sync: the first non-directory fsync at exactly
  // this size.
  const auto size = static_cast<off_t>(fs::file_size(file));

  // syncs.size() serves as "not found" for both searches.
  size_t record_sync = syncs.size();
  size_t directory_sync = syncs.size();
  for (size_t i = 0; i < syncs.size(); ++i) {
    // That sync must come while the final name does not yet exist, i.e. the bytes are written and
    // synced under another name first.
    if (!syncs[i].directory && syncs[i].size == size && record_sync == syncs.size()) {
      record_sync = i;
      EXPECT_FALSE(syncs[i].named) << "the record was named before it was synced";
    }
    // Keeps the last directory sync seen after the name appeared, which is what makes the new name
    // itself durable.
    if (syncs[i].directory && syncs[i].named) directory_sync = i;
  }
  ASSERT_LT(record_sync, syncs.size()) << "the record's bytes were never synced";
  ASSERT_LT(directory_sync, syncs.size()) << "the directory was never synced once named";
  EXPECT_LT(record_sync, directory_sync);
  // The bytes on disk are the format's, whatever the way they got there.
  EXPECT_EQ(read_file(file).substr(0, 6), "04|06|");
  // Only the named record remains, so whatever name the bytes were first written under is gone.
  EXPECT_EQ(files("pending_receipts").size(), 1u);
}

TEST_F(Receipt, WritingNeverReplacesAFileAndLeavesNoTemporary) {
  write_file("pending_receipts/AB_000000001.recpt", "older");
  pending_rec r{};
  r.tctl_type = 4;
  r.msg_type = 4;
  // 105 bytes is the full ISA line isa_line builds.
  std::memcpy(r.isa_line, isa_line("AB", "000000001").data(), 105);
  // An existing name is never overwritten: kPendNameTaken, and the old contents stay.
  EXPECT_EQ(iPend2file(&r, "./pending_receipts/AB_000000001.recpt"), kPendNameTaken);
  EXPECT_EQ(read_file("pending_receipts/AB_000000001.recpt"), "older");
  EXPECT_EQ(files("pending_receipts").size(), 1u);

  EXPECT_EQ(iPend2file(&r, "./no_such_dir/AB_000000001.recpt"), -1);
  EXPECT_NE(take_err().find("Cannot open ./no_such_dir/AB_000000001.recpt for writing"),
            std::string::npos);
}

TEST_F(Receipt, UnreadableOrMalformedRecordFilesAreRefused) {
  const std::string isa = isa_line("AB", "000000001");
  const std::string head = "04|05|" + isa + "|10.1.2.3|6999|1700000000|";
  struct Case {
    const char* what;
    std::string bytes;
    const char* log;
  };
  // Each case breaks one field: proof shorter than its length, a length that is not a number,
  // negative or too large (2049), a truncated ISA line, a missing bar, a non-numeric kind or an
  // address too long for its field. Every one gives -1 and a Malformed error, except the empty
  // file, which reports EOF.
  const Case cases[] = {
      {"empty file", "", "ERROR: EOF encountered reading"},
      {"proof cut short", head + "40|a9993e", "ERROR: Malformed"},
      {"length not a number", head + "4x|" + kDigest, "ERROR: Malformed"},
      {"length too large", head + "2049|" + kDigest, "ERROR: Malformed"},
      {"negative length", head + "-1|", "ERROR: Malformed"},
      {"ISA line cut short", "04|05|ISA*00*", "ERROR: Malformed"},
      {"no bar after the ISA line", "04|05|" + isa + "10.1.2.3|6999|1|0|", "ERROR: Malformed"},
      {"kind not a number", "0x|05|" + isa + "|10.1.2.3|6999|1|0|", "ERROR: Malformed"},
      {"address too long", "04|05|" + isa + "|10.100.200.100.12345|6999|1|0|", "ERROR: Malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file("pending_receipts/bad.recpt", c.bytes);
    pending_rec r{};
    EXPECT_EQ(iFile2Pend(&r, "./pending_receipts/bad.recpt"), -1);
    EXPECT_NE(take_err().find(c.log), std::string::npos);
  }
  pending_rec r{};
  EXPECT_EQ(iFile2Pend(&r, "./pending_receipts/none.recpt"), -1);
  EXPECT_NE(take_err().find("Cannot open ./pending_receipts/none.recpt for reading"),
            std::string::npos);
}

// ---- Storing pending receipts -------------------------------------------------------

TEST_F(Receipt, StorePendingSkipsWhatNeedsNoReceipt) {
  struct Case {
    const char* what;
    int tctl_type;
    int msg_type;
    int receipt_from_tp;
  };
  // Nothing is stored for a record that is not an outbound client message, for any receipt or
  // status message, or when the partner sends no receipts. Each returns 0 with an empty path.
  const Case cases[] = {
      {"not an outbound message", kTctlSslReceiptClient, kMsgSignedEdi, kSignedReceipt},
      {"basic receipt", kTctlSslClient, kMsgBasicReceipt, kSignedReceipt},
      {"integrity receipt", kTctlSslClient, kMsgIntegrityReceipt, kSignedReceipt},
      {"signed receipt", kTctlSslClient, kMsgSignedReceipt, kSignedReceipt},
      {"status message", kTctlSslClient, kMsgIaStatus, kSignedReceipt},
      {"partner sends no receipts", kTctlSslClient, kMsgSignedEdi, kNoReceipt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    partner[0].ia_receipt_from_tp = c.receipt_from_tp;
    tctl rec{};
    outbound(&rec, isa_line("AB", "000000001"), kDigest);
    rec.tctl_type = c.tctl_type;
    rec.msg_type = c.msg_type;
    char path[velmor::kPathSize] = "junk";
    EXPECT_EQ(store_pending(&rec, path), 0);
    EXPECT_STREQ(path, "");
    EXPECT_TRUE(files("pending_receipts").empty());
  }
}

TEST_F(Receipt, StorePendingWritesTheExpectedKindAndReturnsThePath) {
  const struct {
    int receipt_from_tp;
    const char* kind;
  } cases[] = {{kBasicReceipt, "04"}, {kIntegrityReceipt, "05"}, {kSignedReceipt, "06"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    partner[0].ia_receipt_from_tp = c.receipt_from_tp;
    // Gives 000000001, 000000002, 000000003, a separate file per case.
    const std::string control = "00000000" + std::to_string(++n);
    const std::string isa = isa_line("AB", control);
    tctl rec{};
    outbound(&rec, isa, kDigest);
    char path[velmor::kPathSize];
    // The stored time must lie between this moment and the check after the call.
    const time_t before = time(nullptr);
    ASSERT_EQ(store_pending(&rec, path), 0);
    const std::string want = "./pending_receipts/AB_" + control + ".recpt";
    EXPECT_EQ(std::string(path), want);
    pending_rec back{};
    ASSERT_EQ(iFile2Pend(&back, path), 0);
    EXPECT_EQ(read_file(want).substr(0, 6), std::string("04|") + c.kind + "|");
    EXPECT_EQ(std::string(back.isa_line), isa);
    EXPECT_GE(back.time, before);
    EXPECT_LE(back.time, time(nullptr));
    EXPECT_STREQ(back.digest, kDigest);
    // The store logs the proof's length, its first byte and the proof text at debug level.
    EXPECT_NE(take_err().find(std::string("store_pending: digest_length = 40, digest[0] = 61, "
                                          "digest = ") +
                              kDigest),
              std::string::npos);
  }
}

TEST_F(Receipt, StorePendingDuplicatesFollowIgnoredupreceipts) {
  const std::string isa = isa_line("AB", "000000001");
  tctl first{};
  outbound(&first, isa, kDigest);
  char path[velmor::kPathSize];
  ASSERT_EQ(store_pending(&first, path), 0);
  const std::string original = read_file(path);
  take_err();

  tctl again{};
  // Same ISA line, hence the same file name, but a different proof, which lets the test show the
  // original record is kept.
  outbound(&again, isa, "0000000000000000000000000000000000000000");
  EXPECT_EQ(store_pending(&again, path), -1);
  EXPECT_STREQ(path, "");
  EXPECT_NE(take_err().find("ERROR: Cannot add pending receipt - Duplicate record found in the "
                            "Pending Receipt DB\n"),
            std::string::npos);

  // With duplicates ignored the call succeeds, yet still writes nothing and returns no path; the
  // log line drops from ERROR to NOTE.
  ia_ignoreDupeReceipts_flag = 1;
  EXPECT_EQ(store_pending(&again, path), 0);
  EXPECT_STREQ(path, "");
  EXPECT_NE(take_err().find("NOTE: Cannot add pending receipt - Duplicate record found in the "
                            "Pending Receipt DB\n"),
            std::string::npos);
  EXPECT_EQ(read_file("pending_receipts/AB_000000001.recpt"), original);
  EXPECT_EQ(files("pending_receipts").size(), 1u);
}

TEST_F(Receipt, StorePendingFailsWithoutItsDirectory) {
  // A missing store directory makes the write fail; store_pending reports -1 and clears the path.
  std::strcpy(ia_pending_dir, "./gone");
  tctl rec{};
  outbound(&rec, isa_line("AB", "000000001"), kDigest);
  char path[velmor::kPathSize];
  EXPECT_EQ(store_pending(&rec, path), -1);
  EXPECT_STREQ(path, "");
  EXPECT_NE(take_err().find("ERROR: Cannot add pending receipt - error writing record to the "
                            "Pending Receipt DB\n"),
            std::string::npos);
}

// Two sends of one interchange at the same moment: one file, one success.
TEST_F(Receipt, RacingStoresOfOneKeyMakeOneFile) {
  for (int round = 0; round < 200; ++round) {
    char control[10];
    // A new control number each round, so every round races for a name nobody holds yet.
    std::snprintf(control, sizeof control, "%09d", round);
    const std::string isa = isa_line("RACE", control);
    // Starts at 1, neither success (0) nor failure (-1), so a thread that never stored fails both
    // count checks below.
    int results[2] = {1, 1};
    char paths[2][velmor::kPathSize];
    // Both threads wait here and then call store_pending together, so the name check and the write
    // can overlap.
    std::barrier start(2);
    auto send = [&](int i) {
      tctl rec{};
      outbound(&rec, isa, i == 0 ? kDigest : "ffffffffffffffffffffffffffffffffffffffff");
      start.arrive_and_wait();
      results[i] = store_pending(&rec, paths[i]);
    };
    std::thread a(send, 0);
    std::thread b(send, 1);
    a.join();
    b.join();
    // Exactly one store wins and the other sees a duplicate.
    ASSERT_EQ((results[0] == 0) + (results[1] == 0), 1) << "round " << round;
    ASSERT_EQ((results[0] == -1) + (results[1] == -1), 1) << "round " << round;
    const int winner = results[0] == 0 ? 0 : 1;
    pending_rec back{};
    ASSERT_EQ(iFile2Pend(&back, paths[winner]), 0);
    // The file holds the winner's proof, so the loser never overwrote it.
    EXPECT_STREQ(back.digest, winner == 0 ? kDigest : "ffffffffffffffffffffffffffffffffffffffff");
  }
  // One file per round and no temporary left behind.
  const std::vector<std::string> names = files("pending_receipts");
  // 200 rounds give 200 files; any temporary name left over would break the count or the RACE_
  // prefix check.
  EXPECT_EQ(names.size(), 200u);
  for (const std::string& name : names) EXPECT_EQ(name.rfind("RACE_", 0), 0u) << name;
}

// ---- The receipt log ----------------------------------------------------------------

TEST_F(Receipt, ReceiptLogIsWrittenOnlyWithSavereceipts) {
  tctl rec{};
  outbound(&rec, isa_line("AB", "000000001"), kDigest);
  rec.tctl_type = kTctlReceiptIncoming;
  rec.msg_type = kMsgIntegrityReceipt;
  // With ia_save_receipt_flag off, store_receipt returns 0 and writes nothing.
  EXPECT_EQ(store_receipt(&rec), 0);
  EXPECT_TRUE(files("receipts").empty());

  ia_save_receipt_flag = 1;
  ASSERT_EQ(store_receipt(&rec), 0);
  pending_rec back{};
  ASSERT_EQ(iFile2Pend(&back, "./receipts/AB_000000001.recpt"), 0);
  EXPECT_EQ(back.tctl_type, kTctlReceiptIncoming);
  EXPECT_EQ(back.msg_type, kMsgIntegrityReceipt);
  EXPECT_STREQ(back.digest, kDigest);
  const std::string original = read_file("receipts/AB_000000001.recpt");
  take_err();

  // A different tctl_type with the same ISA line maps to the same file name, so it counts as a
  // duplicate.
  rec.tctl_type = kTctlHipriReceiptIncoming;
  EXPECT_EQ(store_receipt(&rec), -1);
  EXPECT_NE(
      take_err().find("ERROR: Cannot save receipt - Duplicate receipt found in the Receipt Log\n"),
      std::string::npos);
  ia_ignoreDupeReceipts_flag = 1;
  EXPECT_EQ(store_receipt(&rec), 0);
  EXPECT_NE(
      take_err().find("NOTE: Cannot save receipt - Duplicate receipt found in the Receipt Log\n"),
      std::string::npos);
  EXPECT_EQ(read_file("receipts/AB_000000001.recpt"), original);

  // Without the receipts directory the write fails, and with duplicates no longer ignored the call
  // returns -1.
  fs::remove_all("receipts");
  ia_ignoreDupeReceipts_flag = 0;
  EXPECT_EQ(store_receipt(&rec), -1);
  EXPECT_NE(
      take_err().find("ERROR: Cannot store receipt - error writing record to the Receipt Log\n"),
      std::string::npos);
}

// ---- Matching receipts --------------------------------------------------------------

TEST_F(Receipt, LookupComparesTheProofTheRecordExpects) {
  const std::vector<unsigned char> sig = signature_bytes();
  std::vector<unsigned char> other_sig = sig;
  // Flips the lowest bit of the last byte, so the signature differs only at its end.
  other_sig[127] ^= 1;
  const std::string digest = kDigest;
  const std::string other_digest = "b9993e364706816aba3e25717850c26c9cd0d89d";
  const auto bytes = [](const std::string& s) {
    return std::vector<unsigned char>(s.begin(), s.end());
  };
  struct Case {
    const char* what;
    int kind;
    std::string stored;
    std::vector<unsigned char> proof;
    int result;
    std::string log;  // expected in the error log, or ""
  };
  // Results: 1 for a match, -1 for a proof mismatch, 2 when no usable record is found. Signed
  // records store the hex of the signature and are checked against the raw bytes, while integrity
  // records store the digest text and are checked against that text. A missing, shortened or
  // NUL-broken proof never matches, and a basic record accepts any proof.
  const Case cases[] = {
      {"signature of 128 bytes", kMsgSignedReceipt, hex_of(sig), sig, 1,
       "Message signature = [" + hex_of(sig) + "]\n"},
      {"other signature", kMsgSignedReceipt, hex_of(sig), other_sig, -1,
       "ERROR: Signitures do not match for receipt\n"},
      {"digest", kMsgIntegrityReceipt, digest, bytes(digest), 1,
       "Message digest = [" + digest + "]\n"},
      {"other digest", kMsgIntegrityReceipt, digest, bytes(other_digest), -1,
       "ERROR: Digests do not match for receipt\n"},
      {"basic takes any proof", kMsgBasicReceipt, "", bytes(other_digest), 1, ""},
      // A proof that is missing or cut short proves nothing.
      {"no proof against a signed record",
       kMsgSignedReceipt,
       hex_of(sig),
       {},
       -1,
       "ERROR: Signitures do not match for receipt\n"},
      {"no proof against a digest record",
       kMsgIntegrityReceipt,
       digest,
       {},
       -1,
       "ERROR: Digests do not match for receipt\n"},
      {"first half of the signature", kMsgSignedReceipt, hex_of(sig),
       std::vector<unsigned char>(sig.begin(), sig.begin() + 64), -1,
       "ERROR: Signitures do not match for receipt\n"},
      {"digest cut short", kMsgIntegrityReceipt, digest, bytes(digest.substr(0, 39)), -1,
       "ERROR: Digests do not match for receipt\n"},
      {"digest with a NUL inside", kMsgIntegrityReceipt, digest,
       bytes(digest.substr(0, 10) + std::string(1, '\0') + digest.substr(11)), -1,
       "ERROR: Digests do not match for receipt\n"},
      {"kind 2", 2, digest, bytes(digest), 2, "No receipt found\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string control = std::to_string(++n);
    // A control number per case, e.g. case 3 gives "000000003", so each record has its own file.
    const std::string isa = isa_line("AB", std::string(9 - control.size(), '0') + control);
    pend(isa, c.kind, c.stored);
    take_err();
    // Lookup takes the message text and reads the ISA line from its start.
    const std::string text = isa + "~GS*...";
    char path[velmor::kPathSize];
    EXPECT_EQ(iPendingReceiptLookup(text.c_str(), static_cast<int>(text.size()),
                                    c.proof.empty() ? nullptr : c.proof.data(),
                                    static_cast<int>(c.proof.size()), path),
              c.result);
    // A result of 2 leaves the path unchecked; every other result names the record file.
    if (c.result != 2) {
      EXPECT_EQ(std::string(path), "./pending_receipts/AB_" + std::string(9 - control.size(), '0') +
                                       control + ".recpt");
    }
    // For cases with an empty expected log, find("") returns 0 and the check always holds.
    EXPECT_NE(take_err().find(c.log), std::string::npos);
  }
}

// A receipt answers its pending record only when it is the kind the record
// expects; another kind is told apart without its proof being looked at.
TEST_F(Receipt, MatchTellsAReceiptOfAnotherKindApartWithoutLookingAtItsProof) {
  const std::vector<unsigned char> sig = signature_bytes();
  const std::string digest = kDigest;
  const std::vector<unsigned char> digest_bytes(digest.begin(), digest.end());
  struct Case {
    const char* what;
    int expected;  // the pending record's kind
    std::string stored;
    int receipt;  // the receipt's kind
    std::vector<unsigned char> proof;
    int result;
  };
  const Case cases[] = {
      {"basic receipt for a digest record",
       kMsgIntegrityReceipt,
       digest,
       kMsgBasicReceipt,
       {},
       kPendingKindDiffers},
      {"digest receipt for a signed record", kMsgSignedReceipt, hex_of(sig), kMsgIntegrityReceipt,
       digest_bytes, kPendingKindDiffers},
      {"digest receipt for a basic record", kMsgBasicReceipt, "", kMsgIntegrityReceipt,
       digest_bytes, kPendingKindDiffers},
      {"signed receipt for a digest record", kMsgIntegrityReceipt, digest, kMsgSignedReceipt, sig,
       kPendingKindDiffers},
      {"basic for basic", kMsgBasicReceipt, "", kMsgBasicReceipt, {}, kPendingMatch},
      {"digest for digest", kMsgIntegrityReceipt, digest, kMsgIntegrityReceipt, digest_bytes,
       kPendingMatch},
      {"signature for signature", kMsgSignedReceipt, hex_of(sig), kMsgSignedReceipt, sig,
       kPendingMatch},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string control = std::to_string(++n);
    const std::string isa = isa_line("AB", std::string(9 - control.size(), '0') + control);
    pend(isa, c.expected, c.stored);
    take_err();
    char path[velmor::kPathSize];
    // The receipt's kind is compared with the kind the record expects before any proof is looked
    // at. A mismatch gives kPendingKindDiffers without any digest or signature lines in the log.
    EXPECT_EQ(iPendingReceiptMatch(isa.c_str(), 105, c.receipt,
                                   c.proof.empty() ? nullptr : c.proof.data(),
                                   static_cast<int>(c.proof.size()), path),
              c.result);
    const std::string err = take_err();
    if (c.result == kPendingKindDiffers) {
      EXPECT_EQ(err.find("Pending digest"), std::string::npos) << err;
      EXPECT_EQ(err.find("Pending signature"), std::string::npos) << err;
      EXPECT_EQ(err.find("do not match"), std::string::npos) << err;
    }
    // Neither a match nor a kind mismatch removes the record.
    EXPECT_TRUE(fs::exists(path)) << "the record stays for the caller to remove";
  }
}

TEST_F(Receipt, LookupWithoutAUsableRecordGivesTwo) {
  const std::string isa = isa_line("AB", "000000001");
  char path[velmor::kPathSize];
  // No file: 2 and an empty path.
  EXPECT_EQ(iPendingReceiptLookup(isa.c_str(), 105, nullptr, 0, path), 2);
  EXPECT_STREQ(path, "");

  write_file("pending_receipts/AB_000000001.recpt", "");
  // An empty record file also gives 2, with both the EOF error and the read error in the log.
  EXPECT_EQ(iPendingReceiptLookup(isa.c_str(), 105, nullptr, 0, path), 2);
  const std::string err = take_err();
  EXPECT_NE(err.find("ERROR: EOF encountered reading ./pending_receipts/AB_000000001.recpt"),
            std::string::npos);
  EXPECT_NE(err.find("ERROR: Cannot read pending receipt record\n"), std::string::npos);
}

// A pending file named by a hostile ISA line still lives in the store.
TEST_F(Receipt, HostileIsaLineStaysInsideTheStore) {
  // "../receipts/X" would climb into the receipt log if used raw; escaping keeps the file inside
  // pending_receipts.
  const std::string isa = isa_line("../receipts/X", "000000001");
  tctl rec{};
  outbound(&rec, isa, kDigest);
  char path[velmor::kPathSize];
  ASSERT_EQ(store_pending(&rec, path), 0);
  EXPECT_TRUE(files("receipts").empty());
  ASSERT_EQ(files("pending_receipts").size(), 1u);
  // The receipt echoes the proof the record holds: the digest text itself,
  // or for a signed record the octets whose hex it is.
  pending_rec pending{};
  // iFindPending returns 1 and fills the record when one is stored under this ISA line.
  ASSERT_EQ(iFindPending(isa.c_str(), &pending, path), 1);
  const std::string stored = kDigest;
  std::vector<unsigned char> proof(stored.begin(), stored.end());
  // A signed record's proof is the octets of its stored hex, two digits to a byte; otherwise the
  // stored text itself is the proof.
  if (pending.msg_type == kMsgSignedReceipt) {
    proof.clear();
    for (size_t i = 0; i + 1 < stored.size(); i += 2) {
      proof.push_back(static_cast<unsigned char>(std::stoi(stored.substr(i, 2), nullptr, 16)));
    }
  }
  EXPECT_EQ(
      iPendingReceiptLookup(isa.c_str(), 105, proof.data(), static_cast<int>(proof.size()), path),
      1);
  // Removing the matched record empties the store.
  EXPECT_EQ(iRemovePRDBentry(kPendingStore, path), 0);
  EXPECT_TRUE(files("pending_receipts").empty());
}

// ---- Removal ------------------------------------------------------------------------

TEST_F(Receipt, RemoveTakesOnlyThePendingStoreAndAnExistingFile) {
  write_file("pending_receipts/AB_000000001.recpt", "x");
  // Only kPendingStore is accepted; any other store number is refused with -1.
  EXPECT_EQ(iRemovePRDBentry(2, "./pending_receipts/AB_000000001.recpt"), -1);
  EXPECT_NE(take_err().find("iDatabase of 2 not supported\n"), std::string::npos);
  EXPECT_EQ(iRemovePRDBentry(kPendingStore, "./pending_receipts/AB_000000001.recpt"), 0);
  EXPECT_FALSE(fs::exists("pending_receipts/AB_000000001.recpt"));
  // A second removal finds nothing and fails with -1 and a not-found line.
  EXPECT_EQ(iRemovePRDBentry(kPendingStore, "./pending_receipts/AB_000000001.recpt"), -1);
  EXPECT_NE(take_err().find("Cannot remove entry ./pending_receipts/AB_000000001.recpt - not "
                            "found\n"),
            std::string::npos);
}

}  // namespace
