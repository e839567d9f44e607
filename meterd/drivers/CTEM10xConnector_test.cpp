// The TEM-10x link against a port whose meter is a function of the request: the frames of
// every area (pinned bytes), the cutting into pieces, every outcome of an attempt, and the
// port lock, which is free again after each of them.
#include "meterd/drivers/CTEM10xConnector.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "meterd/daemon/JSONRPCParameterMap.h"
#include "meterd/daemon/cmodbusconnector.h"
#include "meterd/testing/test_family.h"

namespace {

// Holds whole frames as well as the bare data placed in them.
typedef std::vector<unsigned char> Bytes;

// Computed here by inverting the sum, apart from the link's own Checksum, so that an error there
// is not mirrored in the expected frames. A sum of 0x181 gives 0x7E.
unsigned char Check(const Bytes& b) {
  unsigned sum = 0;
  for (unsigned char c : b) sum += c;
  return static_cast<unsigned char>(~sum);
}

// The meter's reply to `request`: 0xAA, the request's address and command bytes, the
// data, the check byte.
Bytes Reply(const Bytes& request, const Bytes& data) {
  Bytes r = {0xAA, request[1], request[2], request[3], request[4], static_cast<unsigned char>(data.size())};
  for (unsigned char b : data) r.push_back(b);
  // The argument is evaluated before the append, so the check byte covers everything in front of
  // it and not itself.
  r.push_back(Check(r));
  return r;
}

// The data of a memory read: byte i of the area is the low byte of its address.
Bytes AreaBytes(const Bytes& request) {
  unsigned address = 0, count = 0;
  // The shift binds tighter than the |, so the key is the group in the high byte and the command
  // in the low one: 0F 01 becomes 0x0F01. Each case reads address and count from where that area's
  // request carries them.
  switch (request[4] | request[3] << 8) {
    case 0x0F01: case 0x0C01: address = request[6] << 8 | request[7], count = request[8]; break;
    case 0x0F02: address = request[6], count = request[7]; break;
    case 0x0F03:
      count = request[6];
      address = static_cast<unsigned>(request[7] << 24 | request[8] << 16 | request[9] << 8 | request[10]);
      break;
    // An identity request carries neither address nor count, so this meter gives seven bytes from
    // 0 on; a test that reads DA_IDENT has to ask for seven.
    default: count = 7; break;
  }
  Bytes d;
  for (unsigned i = 0; i < count; ++i) d.push_back(static_cast<unsigned char>(address + i));
  return d;
}

// A raw port whose meter is `answer`; the cycle read gives what is there (nothing: -1).
class TemPort : public CConnector {
 public:
  // The second argument of `answer` is the number of the write, counted from 1.
  explicit TemPort(std::function<Bytes(const Bytes&, int)> answer) : answer_(std::move(answer)) {}
  int WriteBuffer(unsigned char* buf, unsigned short len, bool) override {
    writes.emplace_back(buf, buf + len);
    // The link calls this on the test's own thread, so a plain lock could hang; trylock only
    // reports whether the mutex is already held. If it was free, the next line gives it back.
    lockedWhileWriting = pthread_mutex_trylock(&m_mutex) != 0;
    if (!lockedWhileWriting) pthread_mutex_unlock(&m_mutex);
    // Returns before the meter is asked, so a short write leaves no reply waiting.
    if (shortWrite) return len - 1;
    const Bytes a = answer_(writes.back(), static_cast<int>(writes.size()));
    // Replaces whatever was pending; replies do not queue up behind each other.
    pending_.assign(a.begin(), a.end());
    return len;
  }
  int ReadBuffer(unsigned char*, unsigned short, bool) override { return -1; }
  int ReadBufferCycle(unsigned char* buf, unsigned short len, bool, unsigned ms) override {
    waits.push_back(ms);
    if (pending_.empty()) return -1;
    // Gives at most what was asked and keeps the rest, which stays until a later read, a write or
    // a flush.
    const size_t n = std::min<size_t>(len, pending_.size());
    std::copy(pending_.begin(), pending_.begin() + n, buf);
    pending_.erase(pending_.begin(), pending_.begin() + n);
    return static_cast<int>(n);
  }
  int open_device() override { return 1; }
  int close_device() override { return 0; }
  int Flushes() override {
    ++flushes;
    // Clears unread bytes, so each attempt of the link starts on an empty line.
    pending_.clear();
    return 0;
  }
  int Drain() override { return 0; }
  // Tells whether a call has released the port, and leaves the mutex as it found it.
  bool LockFree() {
    if (pthread_mutex_trylock(&m_mutex) != 0) return false;
    pthread_mutex_unlock(&m_mutex);
    return true;
  }

  std::vector<Bytes> writes;
  // The time-out passed to each cycle read, in the order of the reads.
  std::vector<unsigned> waits;
  int flushes = 0;
  bool shortWrite = false;
  bool lockedWhileWriting = false;

 private:
  std::function<Bytes(const Bytes&, int)> answer_;
  std::deque<unsigned char> pending_;
};

// The link is declared after the port and so destroyed before it. The log root and the clock last
// for the whole test, while Meter replaces the port and the link.
class TemLink : public ::testing::Test {
 protected:
  // The meter: right answers, except for the requests `spoil` changes (by request number).
  void Meter(std::function<void(Bytes&, int)> spoil = nullptr) {
    // A new port starts with empty records, so counts of writes and flushes begin at 0 after each
    // call to Meter. The log and the time slept carry on.
    port_.reset(new TemPort([spoil](const Bytes& q, int n) {
      // Group 0x0D is the record search, answered with record number 0x0102; other requests get
      // the bytes of their area.
      Bytes a = q[3] == 0x0D ? Reply(q, {0x01, 0x02}) : Reply(q, AreaBytes(q));
      // Runs after the check byte was added. A spoiler that wants to get past the checksum test
      // has to compute that byte again.
      if (spoil) spoil(a, n);
      return a;
    }));
    // Made anew with the port because it holds a plain pointer to it.
    link_.reset(new CTEM10xConnector(port_.get(), true));
    link_->SetClock(&clock_);
  }
  FamilyRoot root_;
  FakeLinkClock clock_;
  std::unique_ptr<TemPort> port_;
  std::unique_ptr<CTEM10xConnector> link_;
};

TEST_F(TemLink, ClockRequestIsPinned) {
  Meter();
  unsigned char buf[10];
  ASSERT_TRUE(link_->SendData(DA_CLOCK, 1, 16, 10, buf));
  ASSERT_EQ(port_->writes.size(), 1u);
  EXPECT_EQ(port_->writes[0], (Bytes{0x55, 0x01, 0xFE, 0x0F, 0x02, 0x02, 0x10, 0x0A, 0x7E}));
  // The data follows the addresses: the read starts at 16, and its tenth byte is 16 + 9 = 25.
  EXPECT_EQ(buf[0], 16);
  EXPECT_EQ(buf[9], 25);
  EXPECT_EQ(port_->waits, (std::vector<unsigned>{0}));  // the port's own time-out
  // One exchange pauses twice for 100 ms, before the request and before its reply.
  EXPECT_EQ(clock_.slept, 200);
  // Seen from inside the write, so the lock was held during the exchange; the next line shows it
  // free afterwards.
  EXPECT_TRUE(port_->lockedWhileWriting);
  EXPECT_TRUE(port_->LockFree());
}

TEST_F(TemLink, RequestsOfEveryArea) {
  // Only the first request of each read is compared, so the 115 and 256 byte reads show a count of
  // 0x40.
  const struct {
    EDataArea area;
    unsigned address, length;
    Bytes first;  // the first request without its check byte
  } cases[] = {
      {DA_IDENT, 0, 7, {0x55, 0x07, 0xF8, 0x00, 0x00, 0x00}},
      {DA_MEMORY, 0x0600, 25, {0x55, 0x07, 0xF8, 0x0F, 0x01, 0x03, 0x06, 0x00, 0x19}},
      {DA_PARAMS, 0x2292, 115, {0x55, 0x07, 0xF8, 0x0C, 0x01, 0x03, 0x22, 0x92, 0x40}},
      {DA_ARCHIVE, 0x12300, 256, {0x55, 0x07, 0xF8, 0x0F, 0x03, 0x05, 0x40, 0x00, 0x01, 0x23, 0x00}},
      {DA_MEMORY, 0x1ABCD, 4, {0x55, 0x07, 0xF8, 0x0F, 0x01, 0x03, 0xAB, 0xCD, 0x04}},  // low 16 bits
      {DA_CLOCK, 0x110, 4, {0x55, 0x07, 0xF8, 0x0F, 0x02, 0x02, 0x10, 0x04}},            // low 8 bits
  };
  for (const auto& c : cases) {
    // A fresh port for each case, so that writes.at(0) is this case's request.
    Meter();
    std::vector<unsigned char> buf(c.length);
    ASSERT_TRUE(link_->SendData(c.area, 7, c.address, c.length, buf.data())) << c.area;
    Bytes first = c.first;
    first.push_back(Check(first));
    EXPECT_EQ(port_->writes.at(0), first) << c.area;
  }
}

TEST_F(TemLink, LongReadsGoInPiecesOfSixtyFour) {
  const struct {
    EDataArea area;
    unsigned address, length;
    // Address and count packed in one number, the count in the low byte: 0x224033 is address
    // 0x2240 with 0x33 = 51 bytes, which is 115 - 64.
    std::vector<unsigned> pieces;  // "address:count" of each request
    size_t at, count;              // where the address and the count sit in a request
  } cases[] = {
      {DA_MEMORY, 0, 256, {0x0040, 0x4040, 0x8040, 0xC040}, 6, 8},
      {DA_MEMORY, 0, 25, {0x0019}, 6, 8},
      {DA_PARAMS, 0x2200, 115, {0x220040, 0x224033}, 6, 8},
  };
  for (const auto& c : cases) {
    Meter();
    std::vector<unsigned char> buf(c.length);
    ASSERT_TRUE(link_->SendData(c.area, 1, c.address, c.length, buf.data()));
    std::vector<unsigned> got;
    // Takes two address bytes from `at` and one count byte from `count`, in the packing of
    // `pieces`.
    for (const Bytes& w : port_->writes) got.push_back(static_cast<unsigned>(w[c.at] << 16 | w[c.at + 1] << 8 | w[c.count]));
    EXPECT_EQ(got, c.pieces);
    // The pattern repeats only after 256 bytes, so in reads of this length a swapped or misplaced
    // piece would show.
    for (unsigned i = 0; i < c.length; ++i) ASSERT_EQ(buf[i], static_cast<unsigned char>(c.address + i)) << i;
  }
  // Archive pieces: the count first, then the address in four bytes.
  Meter();
  std::vector<unsigned char> buf(256);
  ASSERT_TRUE(link_->SendData(DA_ARCHIVE, 1, 0x12300, 256, buf.data()));
  ASSERT_EQ(port_->writes.size(), 4u);
  // Offsets 6 to 10 are the five data bytes. The second piece starts at 0x12300 + 0x40 = 0x12340,
  // and the fourth, below, at 0x12300 + 0xC0 = 0x123C0.
  EXPECT_EQ(Bytes(port_->writes[1].begin() + 6, port_->writes[1].begin() + 11), (Bytes{0x40, 0x00, 0x01, 0x23, 0x40}));
  EXPECT_EQ(Bytes(port_->writes[3].begin() + 6, port_->writes[3].begin() + 11), (Bytes{0x40, 0x00, 0x01, 0x23, 0xC0}));
}

// What a spoilt reply costs: the outcome after the attempts, the requests sent, the line logged.
TEST_F(TemLink, EveryOutcomeOfAnAttempt) {
  // The cases that alter a head byte compute the check byte again; without that each of them would
  // end as "Wrong CRC." and never reach the check it is meant for.
  const struct {
    const char* name;
    std::function<void(Bytes&, int)> spoil;
    const char* outcome;  // "true", "false" or "lost"
    size_t requests;
    const char* logged;
  } cases[] = {
      {"bad check four times", [](Bytes& a, int) { a.back() ^= 1; }, "false", 4, "SendData - Wrong CRC."},
      {"short, then good", [](Bytes& a, int n) { if (n == 1) a.resize(a.size() - 3); }, "true", 2,
       "SendData - Readed not full data."},
      {"silence", [](Bytes& a, int) { a.clear(); }, "lost", 4, "SendData - Readed not full data."},
      {"foreign address, then good",
       [](Bytes& a, int n) {
         // 0xF6 is the inverse of 9, so the two address bytes agree with each other and only the
         // comparison with the request can refuse them. The commas keep all three steps under the
         // if, with the check byte last.
         if (n == 1) a[1] = 9, a[2] = 0xF6, a.back() = Check(Bytes(a.begin(), a.end() - 1));
       },
       "true", 2, "SendData - Not the address of the device."},
      {"inverted address wrong, then good",
       [](Bytes& a, int n) { if (n == 1) a[2] ^= 0x10, a.back() = Check(Bytes(a.begin(), a.end() - 1)); }, "true", 2,
       "SendData - Not the address of the device."},
      {"wrong start byte four times",
       [](Bytes& a, int) { a[0] = 0x55, a.back() = Check(Bytes(a.begin(), a.end() - 1)); }, "false", 4,
       "SendData - No sign of the beginning of the packet."},
      {"wrong command, then good",
       [](Bytes& a, int n) { if (n == 1) a[4] ^= 0x40, a.back() = Check(Bytes(a.begin(), a.end() - 1)); }, "true", 2,
       "SendData - not the correct command."},
      {"wrong length byte, then good",
       [](Bytes& a, int n) { if (n == 1) a[5] = 9, a.back() = Check(Bytes(a.begin(), a.end() - 1)); }, "true", 2,
       "SendData - Wrong message length."},
      {"three bad, the fourth good", [](Bytes& a, int n) { if (n < 4) a.back() ^= 1; }, "true", 4,
       "SendData - Wrong CRC."},
  };
  for (const auto& c : cases) {
    // The log outlives the cases, so a line from an earlier one could otherwise satisfy the search
    // below.
    root_.clear_log();
    Meter(c.spoil);
    unsigned char buf[10] = {};
    std::string outcome;
    // Folds the three ways out into one word: the two return values, and "lost" for the exception.
    try {
      outcome = link_->SendData(DA_CLOCK, 1, 16, 10, buf) ? "true" : "false";
    } catch (const CDisconnectException&) {
      outcome = "lost";
    }
    EXPECT_EQ(outcome, c.outcome) << c.name;
    EXPECT_EQ(port_->writes.size(), c.requests) << c.name;
    // Each attempt flushes once, the first one included.
    EXPECT_EQ(port_->flushes, static_cast<int>(c.requests)) << c.name;
    EXPECT_NE(root_.log().find(c.logged), std::string::npos) << c.name;
    EXPECT_TRUE(port_->LockFree()) << c.name;
    // The buffer is looked at only after success, where it must hold the good reply's data.
    if (outcome == "true") {
      EXPECT_EQ(buf[0], 16) << c.name;
    }
  }
}

TEST_F(TemLink, EachPieceHasAttemptsOfItsOwn) {
  // Every piece's first reply is spoilt: two attempts a piece, all four pieces read.
  Meter([](Bytes& a, int n) { if (n % 2 == 1) a.back() ^= 1; });
  std::vector<unsigned char> buf(256);
  ASSERT_TRUE(link_->SendData(DA_MEMORY, 1, 0, 256, buf.data()));
  // The odd requests 1, 3, 5 and 7 are spoilt and the even ones repeat them, so four pieces take
  // eight.
  EXPECT_EQ(port_->writes.size(), 8u);
  // The third piece stays wrong: false, the first two pieces are in the buffer.
  Meter([](Bytes& a, int n) { if (n > 2) a.back() ^= 1; });
  // 0xEE marks the bytes that the failing read must leave alone.
  std::fill(buf.begin(), buf.end(), 0xEE);
  EXPECT_FALSE(link_->SendData(DA_MEMORY, 1, 0, 256, buf.data()));
  // One request for each of the first two pieces and four for the third; the fourth piece is never
  // asked for.
  EXPECT_EQ(port_->writes.size(), 6u);
  // The last byte of the second piece; index 128, the first of the third, still has the filler.
  EXPECT_EQ(buf[127], 127);
  EXPECT_EQ(buf[128], 0xEE);
}

TEST_F(TemLink, ShortWriteLosesTheLineAtOnce) {
  Meter();
  port_->shortWrite = true;
  unsigned char buf[10];
  EXPECT_THROW(link_->SendData(DA_CLOCK, 1, 16, 10, buf), CDisconnectException);
  // A short write gets no second attempt, unlike a short reply.
  EXPECT_EQ(port_->writes.size(), 1u);
  EXPECT_NE(root_.log().find("TEM10xConnector::SendData - Sended not full string"), std::string::npos);
  EXPECT_TRUE(port_->LockFree());
  // The short write is still on, so the search fails in the same way and adds one more write.
  EXPECT_THROW(link_->recordSearch(1, RT_HOUR, 0, 0, 0, 0), CDisconnectException);
  EXPECT_EQ(port_->writes.size(), 2u);
  EXPECT_TRUE(port_->LockFree());
}

TEST_F(TemLink, RefusedCallsLeaveTheLineAlone) {
  Meter();
  unsigned char buf[10];
  EXPECT_FALSE(link_->SendData(DA_CLOCK, 1, 16, 0, buf));
  EXPECT_FALSE(link_->SendData(DA_CLOCK, 1, 16, 10, nullptr));
  // One above DA_PARAMS, the first value without an area.
  EXPECT_FALSE(link_->SendData(static_cast<EDataArea>(5), 1, 16, 10, buf));
  EXPECT_TRUE(port_->writes.empty());
  // The refusal comes even before the flush that opens each attempt.
  EXPECT_EQ(port_->flushes, 0);
  const std::string log = root_.log();
  // A zero length and a null buffer share one message, hence two.
  EXPECT_EQ(count_of(log, "CTEM10xConnector::SendData - The transmitted data is zero length or null-pointer of receiver."), 2);
  EXPECT_NE(log.find("CTEM10xConnector::SendData - Unknown data area."), std::string::npos);
  EXPECT_TRUE(port_->LockFree());
}

TEST_F(TemLink, RecordSearch) {
  Meter();
  // The meter's data 01 02 is read high byte first.
  EXPECT_EQ(link_->recordSearch(1, RT_HOUR, 0x07, 0x05, 0x03, 0x21), 0x0102);
  Bytes expected = {0x55, 0x01, 0xFE, 0x0D, 0x11, 0x05, 0x00, 0x07, 0x05, 0x03, 0x21};
  expected.push_back(Check(expected));
  EXPECT_EQ(port_->writes.at(0), expected);
  // The search passes its own five seconds, where SendData passes 0.
  EXPECT_EQ(port_->waits, (std::vector<unsigned>{5000}));
  EXPECT_NE(root_.log().find("CTEM10xConnector::recordSearch - Find the entry #0x102."), std::string::npos);
  Meter();
  link_->recordSearch(1, RT_DAY, 0, 0x14, 0x02, 0x21);
  // Offset 6 is the first data byte, which carries the kind: 1 for RT_DAY, 0 in the request above.
  EXPECT_EQ(port_->writes.at(0)[6], 1);

  // A length byte of 3 is refused every time: 0xFFFF after four requests.
  Meter([](Bytes& a, int) { a[5] = 3, a.back() = Check(Bytes(a.begin(), a.end() - 1)); });
  // Wrong content ends in a return value; only a short or missing reply ends in the exception, as
  // in the last case below.
  EXPECT_EQ(link_->recordSearch(1, RT_HOUR, 0, 0, 0, 0), 0xFFFF);
  EXPECT_EQ(port_->writes.size(), 4u);
  EXPECT_NE(root_.log().find("TEM10xConnector::recordSearch - Wrong message length."), std::string::npos);
  EXPECT_NE(root_.log().find("Find the entry #0xffff."), std::string::npos);
  EXPECT_TRUE(port_->LockFree());

  // A bad check, then a good reply.
  Meter([](Bytes& a, int n) { if (n == 1) a.back() ^= 1; });
  EXPECT_EQ(link_->recordSearch(1, RT_HOUR, 0, 0, 0, 0), 0x0102);
  // The good second reply ends the loop, so the remaining two attempts are not used.
  EXPECT_EQ(port_->writes.size(), 2u);

  // Silence: the line is lost after the fourth wait.
  Meter([](Bytes& a, int) { a.clear(); });
  EXPECT_THROW(link_->recordSearch(1, RT_HOUR, 0, 0, 0, 0), CDisconnectException);
  // All four attempts are spent before the exception.
  EXPECT_EQ(port_->writes.size(), 4u);
  EXPECT_TRUE(port_->LockFree());
}

// A Modbus port: refused before the lock (its flush would take the lock itself).
class FakeModbusPort : public CModbusConnector {
 public:
  int WriteBuffer(unsigned char*, unsigned short, bool) override { return ++calls, -1; }
  int ReadBuffer(unsigned char*, unsigned short, bool) override { return ++calls, -1; }
  int ReadBufferCycle(unsigned char*, unsigned short, bool, unsigned) override { return ++calls, -1; }
  int open_device() override { return 1; }
  int close_device() override { return 0; }
  int Flushes() override { return ++calls, 0; }
  int Drain() override { return 0; }
  int ReadRegisters(int, int, int, unsigned short*, bool) override { return -1; }
  int ReadInputRegisters(int, int, int, unsigned short*, bool) override { return -1; }
  int WriteRegister(int, int, unsigned short, bool) override { return -1; }
  int WriteRegisters(int, int, int, unsigned short*, bool) override { return -1; }
  int WriteReadRegisters(int, int, int, unsigned short*, int, int, unsigned short*, bool) override { return -1; }
  int ReportSlaveID(int, int, unsigned char*, bool) override { return -1; }
  int SendRawRequest(int, unsigned char*, int, bool) override { return -1; }
  int SetTimeOut(unsigned int) override { return 0; }
  int calls = 0;
};

TEST(TemLinkModbus, ModbusPortIsRefusedBeforeTheLock) {
  FamilyRoot root;
  FakeModbusPort port;
  // No fake clock is set, because the refusal comes before the first pause.
  CTEM10xConnector link(&port, false);
  // Held by this thread: a link that took the lock would hang here.
  pthread_mutex_lock(&port.m_mutex);
  unsigned char buf[10];
  EXPECT_THROW(link.SendData(DA_CLOCK, 1, 16, 10, buf), CDisconnectException);
  EXPECT_THROW(link.recordSearch(1, RT_HOUR, 0, 0, 0, 0), CDisconnectException);
  pthread_mutex_unlock(&port.m_mutex);
  // Neither call reached the port, not even to flush it.
  EXPECT_EQ(port.calls, 0);
  // One Error line for each refused call.
  EXPECT_EQ(count_of(root.log(), "Modbus port"), 2);
}

TEST(TemLinkChecks, VerdictsInTheirOrder) {
  // A clock request for two bytes at 16. The whole reply is therefore 6 + 2 + 1 = 9 bytes, the
  // size passed below.
  const Bytes request = {0x55, 0x01, 0xFE, 0x0F, 0x02, 0x02, 0x10, 0x02, 0x86};
  Bytes good = Reply(request, {0x11, 0x22});
  EXPECT_EQ(CTEM10xConnector::CheckReply(good.data(), 9, request.data(), 2), CTEM10xConnector::Verdict::Good);
  // Start byte and address both wrong under a bad check byte: the check byte is named.
  Bytes bad = good;
  bad[0] = 0, bad[1] = 2;
  EXPECT_EQ(CTEM10xConnector::CheckReply(bad.data(), 9, request.data(), 2), CTEM10xConnector::Verdict::Checksum);
  // With the check byte put right, the start byte and the address are both still wrong, and the
  // start byte is named because it is tested first.
  bad.back() = Check(Bytes(bad.begin(), bad.end() - 1));
  EXPECT_EQ(CTEM10xConnector::CheckReply(bad.data(), 9, request.data(), 2), CTEM10xConnector::Verdict::Start);
}

}  // namespace
