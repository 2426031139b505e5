// Tests of the transport: packet framing on the wire, whole parts however
// their packets are cut, the 324-byte header, bounds on what a receiver
// accepts, the limit on silent peers, round trips over loopback, addresses
// and connection retries.
#include "common/transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/ia_globals.h"
#include "tests/common/common_test_support.h"
#include "tests/common/transport_test_util.h"

namespace {

using velmor_test::Bytes;
using velmor_test::make_packet;
using velmor_test::read_raw_packet;
using velmor_test::set_text;
using velmor_test::SocketPair;
using velmor_test::TestReceiver;
using velmor_test::write_all;

// The zeroed allocation is at least alloc_length plus one byte, so the text always ends in a NUL.
// The three lengths are set independently, so a test can announce a message longer or shorter than
// its buffer.
void attach_ibuffer(tctl* rec, const std::string& text, int alloc_length, int msg_length) {
  rec->ibufferp.reset(new char[std::max<size_t>(text.size(), alloc_length) + 1]());
  std::memcpy(rec->ibufferp.get(), text.data(), text.size());
  rec->ibuf_length = static_cast<int>(text.size());
  rec->ibuf_alloc_length = alloc_length;
  rec->imsg_length = msg_length;
}

// The two certificate lengths are passed in here rather than taken from the record. A failed
// encode is recorded, but the bytes are still returned.
Bytes header_of(const tctl& rec, int local_cert_len = 0, int remote_cert_len = 0) {
  Bytes h(kTransTctlSize);
  EXPECT_TRUE(encode_trans_tctl(rec, local_cert_len, remote_cert_len, h.data()));
  return h;
}

// Overwrites one little-endian header field in place; -5 becomes FB FF FF FF.
void put_i32(Bytes* b, size_t offset, int32_t v) {
  for (int i = 0; i < 4; ++i)
    (*b)[offset + i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// An acknowledgement on the wire is tag 6 followed by three zero bytes, a packet with no data.
const Bytes kAck = {6, 0, 0, 0};

// ---- Header ---------------------------------------------------------------------

TEST(TransTctl, HeaderLayoutByteForByte) {
  tctl rec{};
  rec.tctl_type = 4;
  rec.msg_type = 3;
  rec.iPriority = 1;
  rec.iap_version = 2;
  rec.dest_ip_port.port = 6999;
  set_text(rec.dest_ip_port.ip, sizeof(rec.dest_ip_port.ip), "10.20.30.40");
  rec.tp_index = -1;
  set_text(rec.isa_line, sizeof(rec.isa_line), "ISA*00*");
  set_text(rec.report_socaddr, sizeof(rec.report_socaddr), "127.0.0.1:8000");
  rec.imsg_length = 0x01020304;
  rec.ibuf_alloc_length = 0x05060708;
  rec.omsg_length = 300;
  rec.obuf_alloc_length = 301;
  rec.digest_length = 40;
  rec.status = -29;
  rec.report_tctl_type = 7;
  rec.seq_id[0] = 3;
  rec.seq_id[1] = 0;
  rec.seq_id[2] = 17;
  // 900 and 0x10000 are written into the header at 292 and 296 from these arguments.
  const Bytes h = header_of(rec, 900, 0x10000);

  struct Int {
    size_t offset;
    int32_t value;
  };
  const Int ints[] = {{0, 4},
                      {4, 3},
                      {8, 1},
                      {12, 2},
                      {16, 6999},
                      {276, 0x01020304},
                      {280, 0x05060708},
                      {284, 300},
                      {288, 301},
                      {292, 900},
                      {296, 0x10000},
                      {300, 40},
                      {304, -29},
                      {308, 7},
                      {312, 3},
                      {316, 0},
                      {320, 17}};
  for (const Int& f : ints) {
    const uint32_t v = static_cast<uint32_t>(f.value);
    // The expected bytes are little-endian, low byte first: 6999 is 0x1B57, so 57 1B 00 00.
    const Bytes want = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                        static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    EXPECT_EQ(Bytes(h.begin() + f.offset, h.begin() + f.offset + 4), want) << "offset " << f.offset;
  }
  struct Text {
    size_t offset;
    size_t width;
    std::string value;
  };
  // Each text field is a fixed width with zero padding. The empty field at 40 is 66 bytes wide,
  // and the received-texts test calls it the partner name.
  const Text texts[] = {
      {20, 20, "10.20.30.40"}, {40, 66, ""}, {106, 106, "ISA*00*"}, {212, 64, "127.0.0.1:8000"}};
  for (const Text& t : texts) {
    Bytes want(t.width, 0);
    std::memcpy(want.data(), t.value.data(), t.value.size());
    EXPECT_EQ(Bytes(h.begin() + t.offset, h.begin() + t.offset + t.width), want)
        << "offset " << t.offset;
  }

  tctl back{};
  trans_tctl_lengths lens{};
  ASSERT_TRUE(decode_trans_tctl(h.data(), &back, &lens));
  EXPECT_EQ(back.tctl_type, 4);
  EXPECT_EQ(back.dest_ip_port.port, 6999);
  EXPECT_STREQ(back.dest_ip_port.ip, "10.20.30.40");
  EXPECT_STREQ(back.report_socaddr, "127.0.0.1:8000");
  EXPECT_EQ(back.ibuf_length, 0x01020304);  // both taken from imsg_length
  // obuf_length is taken from omsg_length (300), not from obuf_alloc_length (301).
  EXPECT_EQ(back.obuf_length, 300);
  EXPECT_EQ(lens.local_cert_length, 900);
  EXPECT_EQ(lens.remote_cert_length, 0x10000);
  EXPECT_EQ(back.seq_id[2], 17);
  EXPECT_EQ(back.status, -29);
}

// ---- Packets ----------------------------------------------------------------------

TEST(TransportPackets, DataLengthIsBigEndianAndLimitedToOneThousand) {
  struct Case {
    int announced;
    int want;  // data length returned, or -1
    int want_errno;
  } const cases[] = {
      {300, 300, 0}, {1000, 1000, 0}, {1001, -1, kTransBadLength}, {0xFFFF, -1, kTransBadLength}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.announced);
    SocketPair sp;
    ASSERT_TRUE(sp.opened);
    // At most 1000 bytes are sent, so for 1001 and 0xFFFF the packet announces more than it
    // carries.
    const Bytes data(static_cast<size_t>(std::min(c.announced, 1000)), 'x');
    ASSERT_TRUE(write_all(sp.peer.get(), make_packet(kTagIBuffer, data, c.announced)));
    uint8_t packet[kPacketBufferSize];
    errno = 0;
    // The whole packet has already been written, so the read returns its data length, which is
    // placed after a 4-byte header in packet.
    EXPECT_EQ(trans_get(sp.conn, packet, sizeof(packet), -1), c.want);
    if (c.want < 0) {
      EXPECT_EQ(errno, c.want_errno);
    } else {
      EXPECT_EQ(packet[0], kTagIBuffer);
      EXPECT_EQ(packet[1], 0);
    }
    // A refused length still leaves the connection in the table, so the close succeeds.
    EXPECT_EQ(trans_close(sp.conn), 0);
  }
}

TEST(TransportPackets, PacketSplitOverSeveralReadsIsReassembled) {
  SocketPair sp;
  ASSERT_TRUE(sp.opened);
  const Bytes p = make_packet(kTagDigest, Bytes{'a', 'b', 'c'});
  uint8_t packet[kPacketBufferSize];
  // The 7-byte packet arrives as 2 bytes (half the header), then 3 (the rest of the header and one
  // data byte), then 2.
  ASSERT_TRUE(write_all(sp.peer.get(), Bytes(p.begin(), p.begin() + 2)));
  // With timeout 0 an incomplete packet returns at once with kTransNotComplete. The bytes read so
  // far are kept for the next call.
  EXPECT_EQ(trans_get(sp.conn, packet, sizeof(packet), 0), -1);
  EXPECT_EQ(errno, kTransNotComplete);
  ASSERT_TRUE(write_all(sp.peer.get(), Bytes(p.begin() + 2, p.begin() + 5)));
  EXPECT_EQ(trans_get(sp.conn, packet, sizeof(packet), 0), -1);
  EXPECT_EQ(errno, kTransNotComplete);
  ASSERT_TRUE(write_all(sp.peer.get(), Bytes(p.begin() + 5, p.end())));
  EXPECT_EQ(trans_get(sp.conn, packet, sizeof(packet), -1), 3);
  EXPECT_EQ(std::memcmp(packet + 4, "abc", 3), 0);
  trans_close(sp.conn);
}

TEST(TransportPackets, WrongTagFailsAndShutsTheConnectionButKeepsTheDescriptor) {
  SocketPair sp;
  ASSERT_TRUE(sp.opened);
  ASSERT_TRUE(write_all(sp.peer.get(), make_packet(kTagOBuffer, Bytes(10, 'o'))));
  char buf[10];
  // A packet of another tag than the one asked for fails the read with kTransBadTag.
  EXPECT_EQ(read_trans(sp.conn, kTagIBuffer, buf, sizeof(buf), -1), -1);
  EXPECT_EQ(errno, kTransBadTag);
  // The peer sees the end at once; the number stays reserved for its owner.
  EXPECT_TRUE(velmor_test::read_to_end(sp.peer.get()).empty());
  EXPECT_NE(fcntl(sp.conn, F_GETFD), -1);
  // The connection is shut, so writes fail, but the descriptor stays open until trans_close
  // removes it.
  EXPECT_EQ(write_ack(sp.conn, kTagAck), -1);
  EXPECT_EQ(trans_close(sp.conn), 0);
  EXPECT_EQ(fcntl(sp.conn, F_GETFD), -1);
  EXPECT_EQ(trans_close(sp.conn), -1);  // a second close finds nothing to close
}

TEST(TransportPackets, PacketCarryingMoreThanAnnouncedIsRefused) {
  SocketPair sp;
  ASSERT_TRUE(sp.opened);
  // Twenty data bytes against a 10-byte buffer are refused as a bad length.
  ASSERT_TRUE(write_all(sp.peer.get(), make_packet(kTagIBuffer, Bytes(20, 'i'))));
  char buf[10];
  EXPECT_EQ(read_trans(sp.conn, kTagIBuffer, buf, sizeof(buf), -1), -1);
  EXPECT_EQ(errno, kTransBadLength);
  trans_close(sp.conn);
}

TEST(TransportPackets, AckIsFourBytesWithTagSix) {
  SocketPair sp;
  ASSERT_TRUE(sp.opened);
  ASSERT_EQ(write_ack(sp.conn, kTagAck), 0);
  EXPECT_EQ(velmor_test::read_exact(sp.peer.get(), 4), (Bytes{6, 0, 0, 0}));
  trans_close(sp.conn);
  EXPECT_TRUE(velmor_test::read_to_end(sp.peer.get()).empty());
}

TEST(TransportPackets, DescriptorsOutsideTheTableAreRefusedAndClosed) {
  SocketPair sp;
  ASSERT_TRUE(sp.opened);
  // Entering a descriptor twice: the second entry is refused and its socket closed.
  const int again = dup(sp.peer.get());
  ASSERT_GE(again, 0);
  ASSERT_EQ(trans_complete_open(again, transport_framing()), 0);
  EXPECT_EQ(trans_complete_open(again, transport_framing()), -1);
  EXPECT_EQ(errno, kTransFdInTable);
  // After the refused second entry, the descriptor is closed.
  EXPECT_EQ(fcntl(again, F_GETFD), -1);
  trans_close(sp.conn);

  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  // A descriptor past the table's end needs the soft limit to reach above kIoTableSize; the test
  // skips when even the hard limit is lower.
  const rlim_t want = kIoTableSize + 10;
  if (lim.rlim_max < want) GTEST_SKIP() << "descriptor limit too low to reach the table's end";
  const rlimit saved = lim;
  lim.rlim_cur = std::max(lim.rlim_cur, want);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  SocketPair high;
  const int fd = dup2(high.peer.get(), kIoTableSize + 5);
  ASSERT_EQ(fd, kIoTableSize + 5);
  EXPECT_EQ(trans_complete_open(fd, transport_framing()), -1);
  // A descriptor beyond the table is refused with EMFILE and closed.
  EXPECT_EQ(errno, EMFILE);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  trans_close(high.conn);
  // Puts back the soft limit that was in force before.
  setrlimit(RLIMIT_NOFILE, &saved);
}

// ---- Whole parts --------------------------------------------------------------------

Bytes pattern(size_t n) {
  // Each byte is i*31+7 modulo 256 (7, 38, 69, ...), so a repeated, lost or misplaced piece
  // changes the contents.
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + 7);
  return b;
}

// Writes `wire` in pieces of `chunk` bytes with a short pause after each, so
// that the reader meets packets cut at every place.
void feed_in_chunks(int fd, const Bytes& wire, size_t chunk) {
  for (size_t at = 0; at < wire.size(); at += chunk) {
    const size_t n = std::min(chunk, wire.size() - at);
    // Stops quietly when a write fails, so a reader that gave up does not leave this thread stuck.
    if (!write_all(fd, Bytes(wire.begin() + at, wire.begin() + at + n))) return;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

TEST(TransportParts, PartArrivesWhereverItsPacketsAreCut) {
  struct Case {
    const char* name;
    std::vector<size_t> packets;  // data lengths of the tag-3 packets
    size_t chunk;                 // bytes per write of the peer
  } const cases[] = {
      {"as a sender cuts it, at once", {1000, 1000, 503}, 1 << 20},
      {"as a sender cuts it, in pieces", {1000, 1000, 503}, 7},
      {"odd sizes and an empty packet", {1, 0, 700, 2, 500}, 3},
      {"headers cut in two", {998, 2, 1000}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair sp;
    ASSERT_TRUE(sp.opened);
    size_t total = 0;
    for (size_t n : c.packets) total += n;
    const Bytes want = pattern(total);
    Bytes wire;
    size_t at = 0;
    for (size_t n : c.packets) {
      const Bytes p = make_packet(kTagIBuffer, Bytes(want.begin() + at, want.begin() + at + n));
      wire.insert(wire.end(), p.begin(), p.end());
      at += n;
    }
    // The acknowledgement right behind the part: whatever of it was read with
    // the part's last packet must be there for the next read.
    const Bytes ack = make_packet(kTagAck, {});
    wire.insert(wire.end(), ack.begin(), ack.end());
    std::thread peer([&] { feed_in_chunks(sp.peer.get(), wire, c.chunk); });
    Bytes got(total);
    // read_trans returns 0 only once all total bytes of the part are in.
    EXPECT_EQ(read_trans(sp.conn, kTagIBuffer, got.data(), static_cast<int>(total), -1), 0);
    EXPECT_EQ(got, want);
    peer.join();
    uint8_t packet[kPacketBufferSize];
    // The acknowledgement was already sent, so it is read from what the connection kept. Its data
    // length is 0.
    EXPECT_EQ(trans_get(sp.conn, packet, sizeof(packet), 1000), 0);
    EXPECT_EQ(packet[0], kTagAck);
    trans_close(sp.conn);
  }
}

TEST(TransportParts, LargePartLeavesAsThousandBytePacketsThroughAFullSocket) {
  SocketPair sp;
  ASSERT_TRUE(sp.opened);
  // A small send buffer: the part goes out in many short writes.
  const int small = 4096;
  // A 4096-byte send buffer makes the writes of a 200503-byte part come back short again and
  // again.
  ASSERT_EQ(setsockopt(sp.conn, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
  const Bytes data = pattern(200503);
  std::vector<velmor_test::RawPacket> packets;
  std::thread peer([&] {
    for (size_t got = 0; got < data.size();) {
      packets.push_back(read_raw_packet(sp.peer.get()));
      // A negative tag means the raw read failed, and the thread stops instead of waiting for
      // bytes that will not come.
      if (packets.back().tag < 0) return;
      got += packets.back().data.size();
    }
  });
  EXPECT_EQ(write_trans(sp.conn, kTagOBuffer, data.data(), static_cast<int>(data.size())), 0);
  trans_close(sp.conn);  // ends the peer's reading, should the stream be short
  peer.join();
  // 200503 bytes make 200 packets of 1000 and a last one of 503.
  ASSERT_EQ(packets.size(), 201u);
  Bytes joined;
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].tag, kTagOBuffer);
    EXPECT_EQ(packets[i].data.size(), i + 1 < packets.size() ? 1000u : 503u) << "packet " << i;
    joined.insert(joined.end(), packets[i].data.begin(), packets[i].data.end());
  }
  EXPECT_EQ(joined, data);
}

TEST(TransportParts, ConnectionStuckInAWriteHoldsUpNoOther) {
  SocketPair stuck;
  SocketPair other;
  ASSERT_TRUE(stuck.opened && other.opened);
  // A write that cannot finish while its peer reads nothing, and a second
  // call on that connection queued behind it.
  const Bytes big(4 << 20, 'b');
  std::thread writer(
      [&] { write_trans(stuck.conn, kTagIBuffer, big.data(), static_cast<int>(big.size())); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::thread queued([&] {
    uint8_t packet[kPacketBufferSize];
    // With timeout 0 this call still has to wait for the blocked write on the same connection to
    // finish.
    trans_get(stuck.conn, packet, sizeof(packet), 0);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // Guards against a hang, not a measure of speed.
  const Bytes text = pattern(1500);
  const Bytes wire = concat({make_packet(kTagDigest, Bytes(text.begin(), text.begin() + 1000)),
                             make_packet(kTagDigest, Bytes(text.begin() + 1000, text.end()))});
  auto exchange = std::async(std::launch::async, [&] {
    Bytes got(text.size());
    return write_all(other.peer.get(), wire) &&
           read_trans(other.conn, kTagDigest, got.data(), static_cast<int>(got.size()), -1) == 0 &&
           got == text && write_ack(other.conn, kTagAck) == 0 &&
           velmor_test::read_exact(other.peer.get(), 4) == kAck;
  });
  // Ten seconds only bounds a hang; the exchange on the other connection needs no more than a few
  // packets.
  const bool done = exchange.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(done) << "the other connection waited for the stuck one";

  // Rounds up: 4194304 bytes in 1000-byte packets make 4195, each with its own header.
  const size_t packets = (big.size() + kPacketMaxData - 1) / kPacketMaxData;
  std::thread drain(
      [&] { velmor_test::read_exact(stuck.peer.get(), big.size() + packets * kPacketHeaderSize); });
  writer.join();
  queued.join();
  drain.join();
  // The result is read only when the exchange finished, because get on an unfinished future would
  // block.
  if (done) {
    EXPECT_TRUE(exchange.get());
  }
  trans_close(stuck.conn);
  trans_close(other.conn);
}

// ---- Silent peers -----------------------------------------------------------------

// A reader with a limit drops a peer that has sent no whole packet for that
// long: silence, a packet cut short, and bytes that trickle in without ever
// making a packet all end the same way, and the peer sees the end.
TEST(TransportIdleLimit, PeerWithoutAWholePacketWithinTheLimitIsDropped) {
  const Bytes first = make_packet(kTagIBuffer, Bytes(1000, 'i'));
  const Bytes second = make_packet(kTagIBuffer, Bytes(1000, 'j'));
  // Ten data bytes plus the 4-byte header make the 14-byte packet that the one-byte case sends.
  const Bytes small = make_packet(kTagIBuffer, Bytes(10, 's'));
  struct Case {
    const char* name;
    int part;                       // length read_trans waits for
    std::function<void(int)> feed;  // the peer's side, in a thread of its own
  } const cases[] = {
      {"nothing", 2000, [](int) {}},
      {"half a packet", 2000,
       [&](int fd) { write_all(fd, Bytes(first.begin(), first.begin() + 502)); }},
      {"a packet, then half of the next", 2000,
       [&](int fd) {
         write_all(fd, concat({first, Bytes(second.begin(), second.begin() + 3)}));
       }},
      // Would complete the part after 14 × 50 ms, were bytes enough.
      {"the whole part, one byte at a time", 10,
       [&](int fd) {
         // The part would need 700 ms, more than the 300 ms limit. Bytes that make no whole packet
         // do not start the limit again.
         for (uint8_t b : small) {
           std::this_thread::sleep_for(std::chrono::milliseconds(50));
           // A write fails once the reader has dropped the connection, which ends the loop early.
           if (!write_all(fd, Bytes{b})) return;  // dropped
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair sp;
    ASSERT_TRUE(sp.opened);
    std::thread peer(c.feed, sp.peer.get());
    Bytes buf(static_cast<size_t>(c.part));
    // The drop message goes to stderr, which is captured here so it can be checked.
    velmor_test::CapturedFd err(STDERR_FILENO);
    errno = 0;
    EXPECT_EQ(read_trans(sp.conn, kTagIBuffer, buf.data(), c.part, 300), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    peer.join();
    EXPECT_NE(err.release().find("incomplete after 300 ms without a packet, connection dropped"),
              std::string::npos);
    // After the drop the peer reads the end of the stream and writes fail, but the descriptor is
    // still in the table, so closing succeeds.
    EXPECT_TRUE(velmor_test::read_to_end(sp.peer.get()).empty());
    EXPECT_EQ(write_ack(sp.conn, kTagAck), -1);
    EXPECT_EQ(trans_close(sp.conn), 0);
  }
}

// The limit is on the gap between packets, not on the whole part: a part
// whose packets keep coming may take longer than the limit.
TEST(TransportIdleLimit, EveryWholePacketStartsTheLimitAfresh) {
  SocketPair sp;
  ASSERT_TRUE(sp.opened);
  const Bytes text = pattern(1000);
  // Ten 100-byte packets, each after a 150 ms pause, take about 1.5 s in all. That is longer than
  // the 1000 ms limit, but each gap is shorter.
  std::thread peer([&] {
    for (size_t at = 0; at < text.size(); at += 100) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      write_all(sp.peer.get(),
                make_packet(kTagDigest, Bytes(text.begin() + at, text.begin() + at + 100)));
    }
  });
  Bytes got(text.size());
  EXPECT_EQ(read_trans(sp.conn, kTagDigest, got.data(), static_cast<int>(got.size()), 1000), 0);
  peer.join();
  EXPECT_EQ(got, text);
  trans_close(sp.conn);
}

// ---- What a sender puts on the wire -------------------------------------------------

// Accepts one connection on a plain socket, for reading a sender's packets.
struct RawListener {
  // bind_loopback picks the port, which the body stores; a backlog of 1 is enough for the single
  // connection each test accepts.
  RawListener() : sock(::socket(AF_INET, SOCK_STREAM, 0)) {
    port = velmor_test::bind_loopback(sock.get());
    ::listen(sock.get(), 1);
  }
  velmor::Fd sock;
  int port = 0;
};

TEST(TransportWire, InputBufferIsSplitIntoThousandBytePackets) {
  struct Case {
    const char* name;
    int text_length;
    int alloc_length;
    int msg_length;
    std::vector<size_t> tag3_packets;
  } const cases[] = {
      {"200 bytes", 199, 200, 199, {200}},
      {"2500 bytes", 2500, 2500, 2500, {1000, 1000, 500}},
      {"exactly 1000", 999, 1000, 999, {1000}},
      {"allocation without message", 0, 10, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawListener raw;
    tctl rec{};
    rec.tp_index = -1;
    attach_ibuffer(&rec, std::string(static_cast<size_t>(c.text_length), 'e'), c.alloc_length,
                   c.msg_length);
    // A certificate given to hooks that send none adds no packet.
    rec.local_x509.reset(X509_new());
    // -2 is a value send_transport_msg does not return here, so it shows that the thread never set
    // the result.
    int result = -2;
    std::thread sender([&] {
      result = send_transport_msg(&rec, velmor_test::loopback_address(raw.port).c_str());
    });
    velmor::Fd conn(::accept(raw.sock.get(), nullptr, nullptr));
    const auto header = read_raw_packet(conn.get());
    EXPECT_EQ(header.tag, kTagHeader);
    ASSERT_EQ(header.data.size(), kTransTctlSize);
    // Byte 292 is the low byte of the local certificate length, which stays 0 despite the
    // certificate on the record.
    EXPECT_EQ(header.data[292], 0);  // local certificate length
    std::vector<size_t> sizes;
    for (size_t i = 0; i < c.tag3_packets.size(); ++i) {
      const auto p = read_raw_packet(conn.get());
      EXPECT_EQ(p.tag, kTagIBuffer);
      sizes.push_back(p.data.size());
    }
    EXPECT_EQ(sizes, c.tag3_packets);
    // The send returns only after this acknowledgement.
    ASSERT_TRUE(write_all(conn.get(), make_packet(kTagAck, {})));
    // Nothing else was sent before the acknowledgement.
    EXPECT_TRUE(velmor_test::read_to_end(conn.get()).empty());
    sender.join();
    EXPECT_EQ(result, 0);
  }
}

TEST(TransportWire, ReceiverThatHangsUpFailsTheSend) {
  RawListener raw;
  tctl rec{};
  rec.tp_index = -1;
  // 400000 bytes is more than the socket buffers hold, so the sender is still writing when the
  // listener closes.
  attach_ibuffer(&rec, std::string(400000, 'h'), 400001, 400000);
  int result = -2;
  std::thread sender(
      [&] { result = send_transport_msg(&rec, velmor_test::loopback_address(raw.port).c_str()); });
  {
    velmor::Fd conn(::accept(raw.sock.get(), nullptr, nullptr));
    EXPECT_EQ(read_raw_packet(conn.get()).tag, kTagHeader);
  }  // closed with data unread: the sender's next writes fail
  sender.join();
  EXPECT_EQ(result, -1);
}

// ---- What a receiver accepts ----------------------------------------------------------

struct Received {
  // -2 stays when the socket pair could not be opened, which fails every rc check.
  int rc = -2;
  tctl rec{};
  Bytes answer;  // what the receiver sent back before closing
};

// Feeds a hand-made message to receive_transport_msg over a socket pair.
Received receive_bytes(const Bytes& wire) {
  Received r;
  SocketPair sp;
  if (!sp.opened) return r;
  write_all(sp.peer.get(), wire);
  ::shutdown(sp.peer.get(), SHUT_WR);  // a short message then ends instead of hanging
  // Called once the peer's whole message and its end are already queued, so a message cut short
  // fails instead of waiting.
  r.rc = receive_transport_msg(&r.rec, sp.conn);
  r.answer = velmor_test::read_to_end(sp.peer.get());
  // Received or refused, the connection is gone from the table and closed.
  EXPECT_EQ(trans_close(sp.conn), -1);
  EXPECT_EQ(fcntl(sp.conn, F_GETFD), -1);
  return r;
}

// 199 bytes of text plus a NUL fill the 200-byte allocation the header announces.
TEST(TransportReceive, TwoHundredByteMessageIsAcknowledgedWithFourBytes) {
  tctl rec{};
  rec.tctl_type = kTctlStdClient;
  rec.imsg_length = 199;
  rec.ibuf_alloc_length = 200;
  Bytes text(199, 't');
  text.push_back(0);
  const Received r = receive_bytes(
      concat({make_packet(kTagHeader, header_of(rec)), make_packet(kTagIBuffer, text)}));
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.answer, kAck);
  EXPECT_EQ(r.rec.ibuf_length, 199);
  EXPECT_EQ(std::string(r.rec.ibufferp.get()), std::string(199, 't'));
  // No partner name is in the header, so no partner is found.
  EXPECT_EQ(r.rec.tp_index, -1);
}

TEST(TransportReceive, AnnouncedLengthsAreBoundedBeforeAnythingIsRead) {
  const Bytes digest_2052 =
      concat({make_packet(kTagDigest, Bytes(1000, 'd')), make_packet(kTagDigest, Bytes(1000, 'd')),
              make_packet(kTagDigest, Bytes(52, 'd'))});
  struct Case {
    const char* name;
    size_t offset;  // header field to overwrite
    int32_t value;
    Bytes parts;      // packets after the header
    const char* log;  // what the error line names
  } const cases[] = {
      {"digest of 2052", 300, kDigestSize, digest_2052, "digest of 2052 bytes"},
      {"negative digest", 300, -1, {}, "negative digest length (-1)"},
      {"negative ibuffer", 280, -5, {}, "negative ibuffer length (-5)"},
      {"negative local cert", 292, -1, {}, "negative local cert length"},
      {"ibuffer beyond the limit", 280, kTransportMaxPart + 1, {}, "ibuffer of 16777217 bytes"},
      {"remote cert beyond the limit", 296, 0x7fffffff, {}, "remote cert of 2147483647 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tctl rec{};
    Bytes h = header_of(rec);
    put_i32(&h, c.offset, c.value);
    velmor_test::CapturedFd err(STDERR_FILENO);
    const Received r = receive_bytes(concat({make_packet(kTagHeader, h), c.parts}));
    EXPECT_NE(err.release().find(c.log), std::string::npos);
    EXPECT_EQ(r.rc, -1);
    EXPECT_TRUE(r.answer.empty());  // no acknowledgement
    // A refused length is caught before any buffer is allocated, so no buffer is left on the
    // record.
    EXPECT_EQ(r.rec.ibufferp, nullptr);
  }
}

TEST(TransportReceive, PartsThatDoNotMatchTheHeaderAreRefused) {
  tctl base{};
  // Each case announces a 5-byte message in a 10-byte buffer; 12 bytes in two packets overflow it
  // just as 20 in one do.
  base.imsg_length = 5;
  base.ibuf_alloc_length = 10;
  tctl longer_msg{};
  // A message length of 11 above an allocation of 10 is refused even though the data fits.
  longer_msg.imsg_length = 11;
  longer_msg.ibuf_alloc_length = 10;
  const struct Case {
    const char* name;
    Bytes wire;
  } cases[] = {
      {"more data than announced", concat({make_packet(kTagHeader, header_of(base)),
                                           make_packet(kTagIBuffer, Bytes(20, 'i'))})},
      {"data split so that the last packet overflows",
       concat({make_packet(kTagHeader, header_of(base)), make_packet(kTagIBuffer, Bytes(6, 'i')),
               make_packet(kTagIBuffer, Bytes(6, 'i'))})},
      {"message longer than its buffer", concat({make_packet(kTagHeader, header_of(longer_msg)),
                                                 make_packet(kTagIBuffer, Bytes(10, 'i'))})},
      {"part of another tag", concat({make_packet(kTagHeader, header_of(base)),
                                      make_packet(kTagOBuffer, Bytes(10, 'o'))})},
      {"message cut short",
       concat({make_packet(kTagHeader, header_of(base)), make_packet(kTagIBuffer, Bytes(4, 'i'))})},
      {"header of 1001 bytes", make_packet(kTagHeader, Bytes(1000, 0), 1001)},
      {"header packet longer than the header", make_packet(kTagHeader, Bytes(400, 0))},
      {"nothing at all", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Received r = receive_bytes(c.wire);
    EXPECT_EQ(r.rc, -1);
    EXPECT_TRUE(r.answer.empty());
  }
}

TEST(TransportReceive, TextsFillingTheirFieldsArriveCutAndTerminated) {
  tctl rec{};
  // 106 characters fill the header's 106-byte field, so no NUL travels with them.
  set_text(rec.isa_line, sizeof(rec.isa_line), std::string(106, 'I'));  // no NUL in the field
  Bytes h = header_of(rec);
  // Fills the whole 20-byte address field with no NUL; it arrives cut to kDestIpSize - 1
  // characters and terminated.
  std::memset(h.data() + 20, 'A', 20);   // address without a NUL
  std::memset(h.data() + 212, 'S', 64);  // report address without a NUL
  // The partner name is not known here, so tp_index stays -1 rather than failing the receive.
  std::memset(h.data() + 40, 'P', 66);   // partner name: unknown here, so no partner
  const Received r = receive_bytes(make_packet(kTagHeader, h));
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.answer, kAck);
  EXPECT_EQ(std::string(r.rec.isa_line), std::string(106, 'I'));
  EXPECT_EQ(std::string(r.rec.dest_ip_port.ip), std::string(kDestIpSize - 1, 'A'));
  EXPECT_EQ(std::string(r.rec.report_socaddr), std::string(kReportSocAddrSize - 1, 'S'));
  EXPECT_EQ(r.rec.tp_index, -1);
}

TEST(TransportReceive, DigestOfLargestSizeAndDroppedCertificates) {
  tctl rec{};
  rec.digest_length = kDigestSize - 1;
  // The header announces a 5-byte local certificate, which arrives as a tag of its own before the
  // digest.
  Bytes h = header_of(rec, 5, 0);
  const Bytes digest(kDigestSize - 1, 'f');
  // 2051 digest bytes, the largest size accepted, arrive as packets of 1000, 1000 and 51.
  const Received r = receive_bytes(
      concat({make_packet(kTagHeader, h), make_packet(kTagLocalCert, Bytes(5, 0x30)),
              make_packet(kTagDigest, Bytes(digest.begin(), digest.begin() + 1000)),
              make_packet(kTagDigest, Bytes(digest.begin() + 1000, digest.begin() + 2000)),
              make_packet(kTagDigest, Bytes(digest.begin() + 2000, digest.end()))}));
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(std::string(r.rec.digest), std::string(kDigestSize - 1, 'f'));
  EXPECT_EQ(r.rec.local_x509, nullptr);  // read, then dropped by hooks that keep none
}

// ---- Round trips ----------------------------------------------------------------------

TEST(TransportRoundTrip, FullRecordArrivesIntact) {
  TestReceiver receiver;
  tctl rec{};
  rec.tctl_type = kTctlSslClient;
  rec.msg_type = 3;
  rec.iPriority = 1;
  rec.iap_version = 3;
  rec.tp_index = -1;
  set_text(rec.dest_ip_port.ip, sizeof(rec.dest_ip_port.ip), "10.20.30.40");
  rec.dest_ip_port.port = 6999;
  const std::string isa =
      "ISA*00*          *00*          *ZZ*SENDER         *ZZ*RECEIVER       "
      "*020101*1200*U*00401*000000017*0*P*>";
  set_text(rec.isa_line, sizeof(rec.isa_line), isa);
  const std::string text(2500, 'x');
  attach_ibuffer(&rec, text, 2501, 2500);
  Bytes der(1500);
  // Each byte is i*7 modulo 256, so any misplaced byte of the output buffer shows in the memcmp.
  for (size_t i = 0; i < der.size(); ++i) der[i] = static_cast<uint8_t>(i * 7);
  rec.obufferp.reset(new char[der.size()]);
  std::memcpy(rec.obufferp.get(), der.data(), der.size());
  rec.obuf_length = rec.omsg_length = rec.obuf_alloc_length = static_cast<int>(der.size());
  const std::string digest = "0123456789abcdef0123456789abcdef01234567";
  set_text(rec.digest, sizeof(rec.digest), digest);
  rec.digest_length = static_cast<int>(digest.size());
  rec.status = 16;
  rec.report_tctl_type = kTctlStdServer;
  rec.seq_id[0] = 4242;
  rec.seq_id[1] = 7;
  rec.seq_id[2] = 99;
  // The report address travels in the header like the other texts.
  set_text(rec.report_socaddr, sizeof(rec.report_socaddr), "127.0.0.1:8000");

  ASSERT_EQ(send_transport_msg(&rec, receiver.address().c_str()), 0);
  ASSERT_TRUE(receiver.wait_for(1));
  const tctl& got = receiver.record(0);
  EXPECT_EQ(got.tctl_type, kTctlSslClient);
  EXPECT_EQ(got.msg_type, 3);
  EXPECT_EQ(got.iPriority, 1);
  EXPECT_EQ(got.iap_version, 3);
  EXPECT_EQ(got.tp_index, -1);
  EXPECT_STREQ(got.dest_ip_port.ip, "10.20.30.40");
  EXPECT_EQ(got.dest_ip_port.port, 6999);
  EXPECT_EQ(std::string(got.isa_line), isa);
  ASSERT_NE(got.ibufferp, nullptr);
  EXPECT_EQ(got.ibuf_alloc_length, 2501);
  EXPECT_EQ(got.imsg_length, 2500);
  EXPECT_EQ(got.ibuf_length, 2500);
  EXPECT_EQ(std::string(got.ibufferp.get()), text);
  ASSERT_NE(got.obufferp, nullptr);
  EXPECT_EQ(got.obuf_length, 1500);
  EXPECT_EQ(std::memcmp(got.obufferp.get(), der.data(), der.size()), 0);
  EXPECT_EQ(std::string(got.digest), digest);
  EXPECT_EQ(got.digest_length, 40);
  EXPECT_EQ(got.status, 16);
  EXPECT_EQ(got.report_tctl_type, kTctlStdServer);
  EXPECT_EQ(got.seq_id[0], 4242);
  EXPECT_EQ(got.seq_id[1], 7);
  EXPECT_EQ(got.seq_id[2], 99);
  EXPECT_STREQ(got.report_socaddr, "127.0.0.1:8000");
  // The receiver counted no failed receive.
  EXPECT_EQ(receiver.failures(), 0);
}

TEST(TransportRoundTrip, AllocationWithoutMessageArrivesAsEmptyText) {
  TestReceiver receiver;
  tctl rec{};
  rec.tp_index = -1;
  attach_ibuffer(&rec, "", 10, 0);
  ASSERT_EQ(send_transport_msg(&rec, receiver.address().c_str()), 0);
  ASSERT_TRUE(receiver.wait_for(1));
  const tctl& got = receiver.record(0);
  ASSERT_NE(got.ibufferp, nullptr);
  EXPECT_EQ(got.ibuf_alloc_length, 10);
  // With no message bytes sent, the receiver still makes the 10-byte allocation, starting with a
  // NUL.
  EXPECT_EQ(got.ibufferp[0], '\0');
  // No output buffer was sent, so none is made.
  EXPECT_EQ(got.obufferp, nullptr);
}

TEST(TransportRoundTrip, ConcurrentSendersEachUseTheirOwnConnection) {
  TestReceiver receiver;
  constexpr int kThreads = 8;
  constexpr int kEach = 5;
  std::vector<std::thread> senders;
  // One counter per thread, so no two threads write the same element.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        tctl rec{};
        rec.tp_index = -1;
        rec.seq_id[1] = t;
        rec.seq_id[2] = i;
        // Each message has its own length (1500 to 2204) and one letter per thread, and spans two
        // or three packets.
        const std::string text(1500 + t * 100 + i, static_cast<char>('a' + t));
        attach_ibuffer(&rec, text, static_cast<int>(text.size()) + 1,
                       static_cast<int>(text.size()));
        if (send_transport_msg(&rec, receiver.address().c_str()) != 0) ++failures[t];
      }
    });
  }
  for (std::thread& s : senders) s.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  ASSERT_TRUE(receiver.wait_for(kThreads * kEach));
  for (size_t k = 0; k < kThreads * kEach; ++k) {
    const tctl& got = receiver.record(k);
    // Records may arrive in any order, so the expected text is rebuilt from the two sequence
    // numbers each record carries.
    const int t = got.seq_id[1];
    const std::string want(1500 + t * 100 + got.seq_id[2], static_cast<char>('a' + t));
    EXPECT_EQ(std::string(got.ibufferp.get()), want);
  }
  EXPECT_EQ(receiver.failures(), 0);
}

TEST(TransportRoundTrip, SenderWaitsForAListenerThatStartsLater) {
  // Nobody listens on this port yet, so the sender's first connects fail and it keeps trying.
  const int port = velmor_test::free_port();
  tctl rec{};
  rec.tp_index = -1;
  rec.seq_id[2] = 5;
  int result = -2;
  std::thread sender(
      [&] { result = send_transport_msg(&rec, velmor_test::loopback_address(port).c_str()); });
  // 1.5 s of refused connects pass before the listener starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  TestReceiver receiver(port, /*wait_ready=*/false);
  sender.join();
  EXPECT_EQ(result, 0);
  ASSERT_TRUE(receiver.wait_for(1));
  EXPECT_EQ(receiver.record(0).seq_id[2], 5);
}

TEST(TransportRoundTrip, ShutdownStopsConnectionRetries) {
  tctl rec{};
  // With ia_shutdown set the sender gives up instead of retrying; the flag is cleared after, so
  // later tests are unaffected.
  ia_shutdown = 1;
  const int result =
      send_transport_msg(&rec, velmor_test::loopback_address(velmor_test::free_port()).c_str());
  ia_shutdown = 0;
  EXPECT_EQ(result, -1);
}

TEST(TransportRoundTrip, RecordWhosePartsAreMissingIsNotSent) {
  TestReceiver receiver;
  tctl rec{};
  rec.ibuf_alloc_length = 10;
  // A message announced with no buffer to send from is refused before anything reaches the
  // receiver.
  rec.imsg_length = 9;  // but no buffer
  EXPECT_EQ(send_transport_msg(&rec, receiver.address().c_str()), -1);
  tctl big_digest{};
  // kDigestSize itself is one more than the largest digest sent or accepted.
  big_digest.digest_length = kDigestSize;
  EXPECT_EQ(send_transport_msg(&big_digest, receiver.address().c_str()), -1);
  EXPECT_EQ(receiver.count(), 0u);
}

// ---- Addresses ----------------------------------------------------------------------

TEST(PrepareAddr, SplitsAtTheFirstColon) {
  struct Case {
    const char* text;
    int rc;
    const char* host;
    int port;
  } const cases[] = {
      {"127.0.0.1:8001", 0, "127.0.0.1", 8001},
      {":8003", 0, "", 8003},
      {"loghost:65535", 0, "loghost", 65535},
      {"127.0.0.1:0", -1, nullptr, 0},
      {"127.0.0.1", -1, nullptr, 0},
      {"127.0.0.1:", -1, nullptr, 0},
      {"127.0.0.1:port", -1, nullptr, 0},
      {"127.0.0.1:80x", -1, nullptr, 0},
      {"127.0.0.1:-80", -1, nullptr, 0},
      {"127.0.0.1: 80", -1, nullptr, 0},
      {"127.0.0.1:65536", -1, nullptr, 0},
      {"a:b:80", -1, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Preset values would show a call that reported success without writing.
    char host[64] = "unchanged";
    int port = -7;
    EXPECT_EQ(prepare_addr(c.text, host, sizeof(host), &port), c.rc);
    if (c.rc == 0) {
      EXPECT_STREQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
  char small[4];
  int port = 0;
  // "abcd" needs 5 bytes with its NUL and does not fit 4; "abc" needs exactly 4.
  EXPECT_EQ(prepare_addr("abcd:80", small, sizeof(small), &port), -1);
  EXPECT_EQ(prepare_addr("abc:80", small, sizeof(small), &port), 0);
}

TEST(ListenTransport, AddressWithoutUsablePortEndsAtOnce) {
  // A port of 0 or no port ends the call with -1 before anything listens, so the callback is never
  // used.
  EXPECT_EQ(listen_transport(
                "127.0.0.1:0", [](int, int, const char*, void*) { return 0; }, nullptr),
            -1);
  EXPECT_EQ(listen_transport(
                "127.0.0.1", [](int, int, const char*, void*) { return 0; }, nullptr),
            -1);
}

}  // namespace
