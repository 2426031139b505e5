// Documents sent between the sites and what each one must leave behind: the
// interchange a road carries, its submission through the sending site's
// interface, and the checks of its trip (the bytes delivered once at the
// other site, the pending receipt filed and cleared, the transaction log lines
// of both sites).
#pragma once

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/process/e2e/e2e_sites.h"
#include "tests/process/sockinter/sockinter_test_fixture.h"

namespace velmor::testing {

// Long enough for a trip and its receipt under the sanitizers on a busy
// machine; only a fault makes a test wait that long.
inline constexpr milliseconds kTrip{45000};

// ---- Documents ------------------------------------------------------------------

// An X12 purchase order on road `road` from `from` to its partner, with
// control number `control` (a pending receipt is keyed by receiver and
// control number, so each document of a pair has its own).
inline std::string interchange(const Site& from, const std::string& road, int control) {
  const std::string sender = from.road(road, "ID");
  const std::string receiver = from.road(road, "PARTNER_ID");
  char number[16];
  std::snprintf(number, sizeof number, "%09d", control);
  const std::string n = std::to_string(control);
  const std::vector<std::string> body = {
      "ST*850*0001",
      "BEG*00*SA*PO-" + n + "**20240315",
      "REF*DP*" + road,
      "N1*ST*Site " + from.name() + " Receiving*92*0042",
      "PO1*1*24*EA*3.75**VP*PART-" + n,
      "PID*F****Gasket, rubber, 40 mm",
      "CTT*1",
  };
  std::string text = "ISA*00*          *00*          *ZZ*" + pad15(sender) + "*ZZ*" +
                     pad15(receiver) + "*240315*0930*U*00401*" + number + "*0*T*>~\n" + "GS*PO*" +
                     sender + "*" + receiver + "*20240315*0930*" + n + "*X*004010~\n";
  for (const std::string& segment : body) text += segment + "~\n";
  text +=
      "SE*" + std::to_string(body.size() + 1) + "*0001~\nGE*1*" + n + "~\nIEA*1*" + number + "~\n";
  return text;
}

inline std::string sample(const std::string& file) {
  return read_file(kSitesScripts / "samples" / file);
}

// The ISA field of a transaction log line about `text`: its first 104
// characters, control characters written as blanks.
inline std::string isa_field(const std::string& text) {
  std::string field = text.substr(0, 104);
  field.resize(104, ' ');
  for (char& c : field) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return field;
}

// ---- Transaction logs -------------------------------------------------------------

// One line of a transaction log: time|kind|ISA (104)|partner|seq_id|status|text.
struct TransLine {
  int msg_type = 0;
  std::string isa;
  std::string seq;
  int status = 0;
  std::string text;
};

inline std::vector<TransLine> trans_lines(const fs::path& log) {
  std::vector<TransLine> lines;
  std::istringstream in(read_file(log));
  for (std::string line; std::getline(in, line);) {
    const size_t kind = line.find('|');
    if (kind == std::string::npos) continue;
    const size_t isa = line.find('|', kind + 1);
    if (isa == std::string::npos || line.size() < isa + 1 + 104 + 1) continue;
    TransLine parsed;
    parsed.msg_type = std::atoi(line.c_str() + kind + 1);
    parsed.isa = line.substr(isa + 1, 104);
    std::vector<std::string> rest;
    std::istringstream fields(line.substr(isa + 1 + 104 + 1));
    for (std::string field; rest.size() < 3 && std::getline(fields, field, '|');) {
      rest.push_back(field);
    }
    if (rest.size() < 3) continue;
    parsed.seq = rest[1];
    parsed.status = std::atoi(rest[2].c_str());
    std::getline(fields, parsed.text);
    lines.push_back(parsed);
  }
  return lines;
}

// Lines of `log` about the document whose ISA field is `isa`, with `status`
// when one is given.
inline std::vector<TransLine> lines_about(const fs::path& log, const std::string& isa,
                                          std::optional<int> status = std::nullopt) {
  std::vector<TransLine> found;
  for (const TransLine& line : trans_lines(log)) {
    if (line.isa == isa && (!status.has_value() || line.status == *status)) found.push_back(line);
  }
  return found;
}

// Waits for a line about `isa` with `status`; the lines about it then.
inline std::vector<TransLine> wait_for_line(const fs::path& log, const std::string& isa, int status,
                                            milliseconds timeout = kTrip) {
  wait_until([&] { return !lines_about(log, isa, status).empty(); }, timeout);
  return lines_about(log, isa, status);
}

// ---- A directory's names over time ------------------------------------------------

// Names made in and removed from a directory, seen through inotify from the
// watch's start: a pending receipt lives for milliseconds, too short to poll.
class DirWatch {
 public:
  explicit DirWatch(const fs::path& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (!fd_ || inotify_add_watch(fd_.get(), dir.c_str(),
                                  IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM) < 0) {
      ADD_FAILURE() << "cannot watch " << dir;
    }
  }
  bool made(const std::string& name) {
    drain();
    return made_.count(name) == 1;
  }
  bool removed(const std::string& name) {
    drain();
    return removed_.count(name) == 1;
  }

 private:
  void drain() {
    alignas(inotify_event) char buf[8192];
    for (;;) {
      const ssize_t got = ::read(fd_.get(), buf, sizeof buf);
      if (got <= 0) return;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
        if (event->len > 0) {
          const bool in = (event->mask & (IN_CREATE | IN_MOVED_TO)) != 0;
          (in ? made_ : removed_).insert(event->name);
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  Fd fd_;
  std::set<std::string> made_;
  std::set<std::string> removed_;
};

// ---- Trips ---------------------------------------------------------------------------

// The application of a site on its socket interface's output port: keeps
// every framed delivery it accepts.
class SocketApp {
 public:
  explicit SocketApp(const Site& site) : listener_(site.port("SOCK_OUT")) {
    EXPECT_TRUE(listener_.listening()) << "cannot listen on " << site.port("SOCK_OUT");
  }
  // Accepts deliveries until one carries `framed`; how many of those came.
  int wait_for(const std::string& framed, milliseconds timeout = kTrip) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::count(frames_.begin(), frames_.end(), framed) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      if (std::optional<std::string> got = listener_.next(milliseconds(500))) {
        frames_.push_back(*got);
      }
    }
    return static_cast<int>(std::count(frames_.begin(), frames_.end(), framed));
  }

 private:
  AppListener listener_;
  std::vector<std::string> frames_;
};

// The names of the message and receipt kinds as transaction logs count them.
inline int message_kind(const std::string& name) {
  static const std::map<std::string, int> kinds = {{"BASIC_EDI", 1},         {"INTEGRITY_EDI", 2},
                                                   {"SIGNED_EDI", 3},        {"BASIC_RECEIPT", 4},
                                                   {"INTEGRITY_RECEIPT", 5}, {"SIGNED_RECEIPT", 6}};
  const auto it = kinds.find(name);
  return it == kinds.end() ? 0 : it->second;
}

// The sites of a test and what their applications see: both sites started,
// a socket application at each and a watch on each pending-receipt store.
class Trading {
 public:
  // Lays out and starts A and B; null (with a failure) when they do not run.
  static std::unique_ptr<Trading> start() {
    auto trading = std::make_unique<Trading>();
    trading->pair = SitePair::create();
    if (trading->pair == nullptr) return nullptr;
    for (Site* site : {&trading->a(), &trading->b()}) {
      trading->apps_[site] = std::make_unique<SocketApp>(*site);
      trading->pending_[site] = std::make_unique<DirWatch>(site->path("PENDING_DIR"));
      if (!trading->pair->start(*site)) return nullptr;
    }
    return trading;
  }

  Site& a() const { return pair->a(); }
  Site& b() const { return pair->b(); }
  Site& partner_of(const Site& site) const { return &site == &a() ? b() : a(); }
  SocketApp& app(const Site& site) { return *apps_.at(&site); }
  DirWatch& pending(const Site& site) { return *pending_.at(&site); }

  std::unique_ptr<SitePair> pair;

 private:
  std::map<const Site*, std::unique_ptr<SocketApp>> apps_;
  std::map<const Site*, std::unique_ptr<DirWatch>> pending_;
};

// Writes a file beside a site's input directory and moves it in, so the
// directory interface never takes it half written.
inline void drop(const Site& site, const std::string& name, const std::string& bytes) {
  const fs::path staged = site.path("DIR_DIR") / ("staged-" + name);
  std::ofstream(staged, std::ios::binary | std::ios::trunc) << bytes;
  fs::rename(staged, site.path("DIR_IN") / name);
}

// One document on its way from a site over a road.
struct Trip {
  std::string road;
  const Site* from = nullptr;
  std::string text;
  std::string file;                 // its name at a directory interface, suffix included
  std::future<std::string> answer;  // the socket interface's line for it

  std::string isa() const { return isa_field(text); }
  int priority() const { return std::atoi(from->road(road, "PRIORITY").c_str()); }
  bool via_socket() const { return from->road(road, "INTERFACE") == from->env("SOCK_NAME"); }
  // The pending receipt's name at the sender: receiver and control number.
  std::string pending_name() const {
    return from->road(road, "PARTNER_ID") + "_" + text.substr(90, 9) + ".recpt";
  }
};

// Submits `text` on `road` from `from` through the interface that serves the
// road there: a file (named `file`, ".hpr" for high priority) dropped into
// the input directory, or a framed message on the socket interface's input
// port, whose answer the trip keeps.
inline Trip submit(const Site& from, const std::string& road, const std::string& text,
                   const std::string& file = "") {
  Trip trip;
  trip.road = road;
  trip.from = &from;
  trip.text = text;
  if (!trip.via_socket()) {
    const std::string suffix = trip.priority() == 1 ? ".hpr" : ".edi";
    trip.file = file.empty() ? road + "-" + text.substr(90, 9) + suffix : file;
    drop(from, trip.file, text);
    return trip;
  }
  const int port = from.port("SOCK_IN");
  const std::string framed = frame(text, static_cast<uint16_t>(trip.priority()));
  trip.answer = std::async(std::launch::async, [port, framed] {
    Fd conn = velmor_test::connect_loopback(port);
    if (!conn || !send_bytes(conn.get(), framed)) return std::string("(cannot submit)");
    return read_until_end(conn.get(), kTrip).value_or("(no answer)");
  });
  return trip;
}

// Waits for the sender's side of a trip to end and checks it: the file
// renamed to its final state with its bytes, or the socket's answer line.
inline void expect_sender_done(Trip& trip, const std::string& state, int status = 0) {
  if (trip.via_socket()) {
    char code[8];
    std::snprintf(code, sizeof code, "+%02d|", status);
    EXPECT_EQ(trip.answer.get(), code + trip.text.substr(0, 105) + "\n");
    return;
  }
  const fs::path done = trip.from->path("DIR_IN") / (trip.file + "." + state);
  EXPECT_TRUE(wait_until([&] { return fs::exists(done); }, kTrip)) << done << " never appeared";
  EXPECT_EQ(read_file(done), trip.text) << done;
}

// Files of a directory interface's output directory that hold exactly
// `text`, and the names of those that only start like it.
inline std::vector<fs::path> delivered_files(const Site& to, const std::string& text) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(to.path("DIR_OUT"), ec)) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".edi" && ext != ".hpr") continue;
    const std::string bytes = read_file(entry.path());
    if (bytes.compare(0, 106, text, 0, 106) == 0) found.push_back(entry.path());
  }
  return found;
}

// Checks a trip that should succeed, end to end: sent at the sender; the
// exact bytes delivered once through the receiver's interface of the road
// (".hpr" for high priority); the pending receipt filed and cleared when the
// road has receipts (never filed when not); and the lines of both sites'
// transaction logs.
inline void expect_delivered(Trading& trading, Trip& trip) {
  SCOPED_TRACE("road " + trip.road + " from site " + trip.from->name());
  const Site& from = *trip.from;
  const Site& to = trading.partner_of(from);
  const bool high = trip.priority() == 1;
  expect_sender_done(trip, "sent");

  // Delivered once, byte for byte, by the receiver's interface for the road.
  if (to.road(trip.road, "INTERFACE") == to.env("SOCK_NAME")) {
    EXPECT_EQ(trading.app(to).wait_for(frame(trip.text, high ? 1 : 0)), 1);
  } else {
    wait_until([&] { return !delivered_files(to, trip.text).empty(); }, kTrip);
    const std::vector<fs::path> files = delivered_files(to, trip.text);
    ASSERT_EQ(files.size(), 1u) << "copies at site " << to.name();
    EXPECT_EQ(read_file(files[0]), trip.text);
    EXPECT_EQ(files[0].extension(), high ? ".hpr" : ".edi");
  }

  // The receiver's server of the road's priority took it, once.
  const fs::path server_log = to.logger_log(high ? "hipri_trans.log" : "server_trans.log");
  EXPECT_EQ(wait_for_line(server_log, trip.isa(), 0).size(), 1u) << server_log;
  EXPECT_EQ(lines_about(server_log, trip.isa()).size(), 1u) << server_log;
  const fs::path other = to.logger_log(high ? "server_trans.log" : "hipri_trans.log");
  EXPECT_TRUE(lines_about(other, trip.isa()).empty()) << other;

  // The sender's interface logged it sent, as the road's kind of message.
  const fs::path sent_log =
      from.path(trip.via_socket() ? "SOCK_DIR" : "DIR_DIR") / "client_trans.log";
  const std::vector<TransLine> sent = wait_for_line(sent_log, trip.isa(), 0);
  ASSERT_EQ(sent.size(), 1u) << sent_log;
  EXPECT_EQ(sent[0].msg_type, message_kind(from.road(trip.road, "MESSAGE")));

  const std::string receipt = from.road(trip.road, "RECEIPT");
  DirWatch& pending = trading.pending(from);
  const fs::path pending_file = from.path("PENDING_DIR") / trip.pending_name();
  if (receipt == "NO_RECEIPT") {
    EXPECT_FALSE(pending.made(trip.pending_name()));
    return;
  }
  // The receipt: made at the receiver as the road's kind, matched at the
  // sender, where the pending receipt filed before the send is removed.
  const fs::path made_log = to.logger_log("receipt_trans.log");
  const std::vector<TransLine> made = wait_for_line(made_log, trip.isa(), 0);
  ASSERT_EQ(made.size(), 1u) << made_log;
  EXPECT_EQ(made[0].msg_type, message_kind(receipt));
  const fs::path matched_log = from.logger_log("rec_inc_trans.log");
  EXPECT_EQ(wait_for_line(matched_log, trip.isa(), 0).size(), 1u) << matched_log;
  EXPECT_EQ(lines_about(matched_log, trip.isa()).size(), 1u) << matched_log;
  EXPECT_TRUE(wait_until([&] { return !fs::exists(pending_file); }, kTrip)) << pending_file;
  EXPECT_TRUE(pending.made(trip.pending_name())) << pending_file << " was never filed";
  EXPECT_TRUE(pending.removed(trip.pending_name())) << pending_file << " was never removed";
}

// The text files of a failed-message directory that hold exactly `text`.
inline std::vector<fs::path> saved_copies(const fs::path& dir, const std::string& text) {
  std::vector<fs::path> found;
  for (const fs::path& file : files_with_prefix(dir, "ascii-")) {
    if (read_file(file) == text) found.push_back(file);
  }
  return found;
}

// Nothing of `text` reached the other site: no file, no server's line.
inline void expect_not_delivered(const Site& to, const std::string& text) {
  EXPECT_TRUE(delivered_files(to, text).empty()) << "delivered at site " << to.name();
  for (const char* log : {"server_trans.log", "hipri_trans.log"}) {
    for (const TransLine& line : lines_about(to.logger_log(log), isa_field(text))) {
      EXPECT_NE(line.status, 0) << log << " of site " << to.name() << " took it";
    }
  }
}

}  // namespace velmor::testing
