// Test helpers of the low-level connector family: a private root for the debug files and
// a logger into a file, and a link clock whose sleeps only move its time.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "meterd/daemon/CJSONRPCConnector.h"
#include "meterd/family/LinkClock.h"
#include "common/checksums.h"
#include "meterd/daemon/logger.h"
#include "common/syspaths.h"
#include "tests/support/test_tempdir.h"

// Points the fixed paths at a temporary root with /mnt/storage, and logs at Debug into a
// file there; undone at the end.
class FamilyRoot {
 public:
  FamilyRoot() : log_((tmp_.path() + "/meterd.log").c_str(), false) {
    syspaths::set_root(tmp_.path());
    mkdir((tmp_.path() + "/mnt").c_str(), 0755);
    mkdir((tmp_.path() + "/mnt/storage").c_str(), 0755);
    mkdir((tmp_.path() + "/tmp").c_str(), 0755);
    log_.setTrimLevel(7);
    gl_pLog = &log_;
  }
  ~FamilyRoot() {
    gl_pLog = nullptr;
    syspaths::set_root("");
  }
  std::string path(const std::string& p) const { return tmp_.path() + p; }
  std::string log() const { return read_file(tmp_.path() + "/meterd.log"); }
  void clear_log() const { unlink((tmp_.path() + "/meterd.log").c_str()); }

 private:
  TempDir tmp_;
  logger log_;
};

class FakeLinkClock : public LinkClock {
 public:
  long long NowMs() override { return now; }
  void SleepMs(int ms) override {
    now += ms;
    slept += ms;
  }
  long long now = 1000000;
  long long slept = 0;
};

// The network address a link driver reads from "serial": a decimal number from 0 to the
// make's highest address; anything else is a configuration error (address 0, an Error
// line, no connection attempt will reach the meter).
template <class Driver>
void ExpectCheckedNetAddress(int highest) {
  FamilyRoot root;
  const std::string top = std::to_string(highest), over = std::to_string(highest + 1);
  const struct {
    const char* serial;  // nullptr: no setting
    int address;         // -1: a configuration error
  } cases[] = {{nullptr, 0}, {"0", 0}, {"3", 3}, {" 17 ", 17}, {top.c_str(), highest}, {over.c_str(), -1},
               {"300", -1},  {"abc", -1}, {"12x", -1}, {"-1", -1}, {"", -1}};
  for (const auto& c : cases) {
    root.clear_log();
    Driver d;
    std::map<std::string, std::string> settings;
    if (c.serial) settings["serial"] = c.serial;
    d.save_init_params(settings);
    d.SaveConnector(nullptr);
    const char* name = c.serial ? c.serial : "none";
    EXPECT_EQ(d.m_configurationError, c.address < 0) << name;
    EXPECT_EQ(d.LowLevelConnector()->m_ucNetAddr, c.address < 0 ? 0 : c.address) << name;
    EXPECT_EQ(root.log().find("Err: ") != std::string::npos, c.address < 0) << name << root.log();
  }
}

// Texts a lying meter sends as its identity, model, serial number or firmware: seven bytes
// each (the shortest such field), and how value files and log lines must show them.
struct HostileText {
  std::string sent;
  std::string shown;
};
inline std::vector<HostileText> SevenByteHostileTexts() {
  return {
      {std::string("..\n\x1b[1m", 7), "..\\n\\x1b[1m"},
      {std::string("A\0B\r\xff\xc3\x07", 7), "A\\x00B\\r\\xff\\xc3\\x07"},
      {std::string("\xc2\x9b" "2J-10", 7), "\\x9b2J-10"},
      {std::string("\xd0\xa2\xd0\xad\xd0\x9c-", 7), "\xd0\xa2\xd0\xad\xd0\x9c-"},  // well-formed: kept
  };
}

// Hands `values` to the daemon's writer (meter "m") and expects the item file `item` of
// heat system 1 to hold `shown` on one line, and the log to show it with no escape
// character of its own.
inline void ExpectTextShown(const FamilyRoot& root, const std::list<OneParameterFromHCD>& values,
                            const std::string& item, const std::string& shown) {
  CJSONRPCConnector rpc("m", 0);
  rpc.SendParameters_tofile(values);
  EXPECT_EQ(read_file(root.path("/tmp/m/1/tc_items/" + item)), shown + "\n");
  const std::string log = root.log();
  EXPECT_NE(log.find(shown), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
}

// The "serial" texts of a make's address (nullptr: no setting) and what each becomes: the
// address, or -1 for a configuration error (an Error line that shows the text escaped,
// the driver not polled, and the address never 0). `make` builds a driver; `save` runs
// its SaveConnector; `address` reads the address it will use on the line.
struct SerialCase {
  const char* serial;
  long long address;
};
template <class Driver>
void ExpectSerialAddresses(const std::vector<SerialCase>& cases, const std::function<Driver*()>& make,
                           const std::function<void(Driver&)>& save,
                           const std::function<long long(const Driver&)>& address) {
  std::vector<SerialCase> all = cases;
  // Refused by every make.
  for (const char* text : {"abc", "", " ", "-1", "12x", "0x10", "1\n\x1b[31mEVIL"}) all.push_back({text, -1});
  FamilyRoot root;
  for (const SerialCase& c : all) {
    root.clear_log();
    std::unique_ptr<Driver> d(make());
    std::map<std::string, std::string> settings;
    if (c.serial) settings["serial"] = c.serial;
    d->save_init_params(settings);
    save(*d);
    const std::string name = c.serial ? std::string("\"") + c.serial + "\"" : "none";
    const std::string log = root.log();
    EXPECT_EQ(d->m_configurationError, c.address < 0) << name;
    if (c.address >= 0) {
      EXPECT_EQ(address(*d), c.address) << name;
      EXPECT_EQ(log.find("Err: "), std::string::npos) << name << log;
    } else {
      EXPECT_NE(address(*d), 0) << name;
      EXPECT_NE(log.find("is no address from"), std::string::npos) << name << log;
      EXPECT_EQ(log.find('\x1b'), std::string::npos) << name;
    }
  }
  EXPECT_NE(root.log().find("\"serial\" 1\\n\\x1b[31mEVIL is no address"), std::string::npos) << root.log();
}

inline int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

#include <deque>
#include <functional>
#include <vector>

#include "meterd/daemon/CConnector.h"

// A port whose meter is a function: each written frame is answered by `answer(frame)`
// (nothing: silence), read back in one piece. With `waitClock` set, a read that finds
// nothing first waits the port's time-out (1 s) on that clock, as a real port does.
// With `echo` the line first gives back each frame (or `echoOf(frame)`). A cycle read
// gives what is queued up to what it asks: fewer bytes stand for a time-out.
class ResponderPort : public CConnector {
 public:
  typedef std::vector<unsigned char> Bytes;
  explicit ResponderPort(std::function<Bytes(const Bytes&)> answer, FakeLinkClock* waitClock = nullptr)
      : answer_(std::move(answer)), waitClock_(waitClock) {}
  int WriteBuffer(unsigned char* buf, unsigned short len, bool) override {
    writes.emplace_back(buf, buf + len);
    if (echo) {
      const Bytes e = echoOf ? echoOf(writes.back()) : writes.back();
      pending_.insert(pending_.end(), e.begin(), e.end());
    }
    const Bytes a = answer_(writes.back());
    pending_.insert(pending_.end(), a.begin(), a.end());
    return len;
  }
  int ReadBuffer(unsigned char* buf, unsigned short len, bool) override {
    if (pending_.empty()) {
      if (waitClock_) waitClock_->SleepMs(1000);
      return -1;
    }
    const size_t n = std::min<size_t>(len, pending_.size());
    std::copy(pending_.begin(), pending_.begin() + n, buf);
    pending_.erase(pending_.begin(), pending_.begin() + n);
    return static_cast<int>(n);
  }
  int ReadBufferCycle(unsigned char* buf, unsigned short len, bool led, unsigned) override {
    return ReadBuffer(buf, len, led);
  }
  int open_device() override { return 1; }
  int close_device() override { return 0; }
  int Flushes() override {
    ++flushes;
    pending_.clear();
    return 0;
  }
  int Drain() override { return 0; }

  std::vector<Bytes> writes;  // every frame written, in order
  int flushes = 0;
  bool echo = false;
  std::function<Bytes(const Bytes&)> echoOf;

 private:
  std::function<Bytes(const Bytes&)> answer_;
  FakeLinkClock* waitClock_;
  std::deque<unsigned char> pending_;
};

// A port whose reads come from a script: each entry is what one ReadBuffer call gives
// (at most what is asked for; the rest stays for the next call), or a failure.
class ScriptedPort : public CConnector {
 public:
  typedef std::vector<unsigned char> Bytes;
  struct Read {
    int rc;  // -1 or 0: that result; 1: the bytes
    Bytes bytes;
  };
  int WriteBuffer(unsigned char* buf, unsigned short len, bool) override {
    written.emplace_back(buf, buf + len);
    return shortWrite ? len - 1 : len;
  }
  int ReadBuffer(unsigned char* buf, unsigned short len, bool) override {
    if (reads.empty()) return -1;
    Read& r = reads.front();
    if (r.rc != 1) {
      const int rc = r.rc;
      reads.pop_front();
      return rc;
    }
    const size_t n = std::min<size_t>(len, r.bytes.size());
    std::copy(r.bytes.begin(), r.bytes.begin() + n, buf);
    r.bytes.erase(r.bytes.begin(), r.bytes.begin() + n);
    if (r.bytes.empty()) reads.pop_front();
    if (clock) clock->now += perRead;
    return static_cast<int>(n);
  }
  int ReadBufferCycle(unsigned char*, unsigned short, bool, unsigned) override { return -1; }
  int open_device() override { return 1; }
  int close_device() override { return 0; }
  int Flushes() override {
    ++flushes;
    return 0;
  }
  int Drain() override { return 0; }

  std::vector<Bytes> written;
  std::deque<Read> reads;
  bool shortWrite = false;
  int flushes = 0;
  FakeLinkClock* clock = nullptr;
  long long perRead = 0;
};

// An ESKO answer to `frame`: its bytes 0..4 with bit 7 on the letter, `data` from byte 5
// (or, for a page, the record from byte 4), the sum last.
inline std::vector<unsigned char> EskoAnswer(const std::vector<unsigned char>& frame,
                                             const std::vector<unsigned char>& data) {
  const bool page = frame[2] == 'A' && frame[3] != 3;
  std::vector<unsigned char> a(page ? 261 : 14, 0);
  std::copy(frame.begin(), frame.begin() + 5, a.begin());
  a[2] = static_cast<unsigned char>(frame[2] | 0x80);
  std::copy(data.begin(), data.begin() + std::min(data.size(), a.size() - (page ? 5 : 6)), a.begin() + (page ? 4 : 5));
  unsigned sum = 0;
  for (size_t i = 0; i + 1 < a.size(); ++i) sum += a[i];
  a.back() = static_cast<unsigned char>(sum);
  return a;
}

// `b` followed by its CRC-16/MODBUS, low byte first.
inline std::vector<unsigned char> WithCrc(std::vector<unsigned char> b) {
  const unsigned short crc = ModbusCrc16(b.data(), static_cast<int>(b.size()));
  b.push_back(crc & 0xFF);
  b.push_back(crc >> 8);
  return b;
}
