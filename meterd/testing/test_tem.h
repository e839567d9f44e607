// Test helpers of the TEM makes: memory blocks written big-endian by hand, as the meters'
// tables give them, and the meter's check byte.
#pragma once

#include <cstdint>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "common/checksums.h"
#include "meterd/daemon/JSONRPCParameterMap.h"

typedef std::vector<unsigned char> TemBytes;

inline void PutBE32(TemBytes& b, size_t at, uint32_t v) {
  b.at(at) = static_cast<unsigned char>(v >> 24), b.at(at + 1) = static_cast<unsigned char>(v >> 16);
  b.at(at + 2) = static_cast<unsigned char>(v >> 8), b.at(at + 3) = static_cast<unsigned char>(v);
}
inline void PutBE16(TemBytes& b, size_t at, unsigned v) {
  b.at(at) = static_cast<unsigned char>(v >> 8), b.at(at + 1) = static_cast<unsigned char>(v);
}
inline void PutFloatBE(TemBytes& b, size_t at, float f) {
  uint32_t w;
  memcpy(&w, &f, 4);
  PutBE32(b, at, w);
}

// The time the drivers' value records are stamped with in these tests.
const long kNow = 1000000;

// The records "param/type/system=value unit" of a list in order, of system `system` only
// unless it is -1.
inline std::vector<std::string> Rows(const std::list<OneParameterFromHCD>& v, int system = -1) {
  std::vector<std::string> out;
  for (const auto& p : v)
    if (system < 0 || p.system == system)
      out.push_back(std::to_string(p.param) + "/" + std::to_string(p.type) + "/" + std::to_string(p.system) + "=" +
                    p.value + (p.unit.empty() ? "" : " " + p.unit));
  return out;
}

// 0xFF minus the sum of the bytes, modulo 256.
inline unsigned char TemCheck(const TemBytes& b) { return static_cast<unsigned char>(0xFF - Sum8(b.data(), b.size())); }

#include <deque>
#include <functional>
#include <map>

#include "meterd/daemon/CConnector.h"

// A port with a TEM meter behind it whose memory the test writes by hand: `memory`,
// `clock` and `params` are images from address 0, `archive` holds records by their flash
// address, `search` gives a record number for a search key (kind, four key bytes). A
// request the test marks in `spoil` gets a reply with a wrong check byte; `silent` ones
// none. Every request is kept in `requests`.
class TemImagePort : public CConnector {
 public:
  TemBytes ident = {'T', 'E', 'M', '-', '1', '0', '4'};
  TemBytes memory, clock, params;
  std::map<uint32_t, TemBytes> archive;
  std::function<unsigned(const TemBytes& key)> search;
  std::function<bool(const TemBytes& request)> spoil, silent;
  std::vector<TemBytes> requests;

  int WriteBuffer(unsigned char* buf, unsigned short len, bool) override {
    requests.emplace_back(buf, buf + len);
    const TemBytes& q = requests.back();
    pending_.clear();
    if (silent && silent(q)) return len;
    TemBytes data = Data(q);
    TemBytes a = {0xAA, q[1], q[2], q[3], q[4], static_cast<unsigned char>(data.size())};
    for (unsigned char b : data) a.push_back(b);
    a.push_back(TemCheck(a));
    if (spoil && spoil(q)) a.back() ^= 0x01;
    pending_.assign(a.begin(), a.end());
    return len;
  }
  int ReadBuffer(unsigned char*, unsigned short, bool) override { return -1; }
  int ReadBufferCycle(unsigned char* buf, unsigned short len, bool, unsigned) override {
    if (pending_.empty()) return -1;
    const size_t n = std::min<size_t>(len, pending_.size());
    std::copy(pending_.begin(), pending_.begin() + n, buf);
    pending_.erase(pending_.begin(), pending_.begin() + n);
    return static_cast<int>(n);
  }
  int open_device() override { return 1; }
  int close_device() override { return 0; }
  int Flushes() override {
    pending_.clear();
    return 0;
  }
  int Drain() override { return 0; }

  // The requests of one command (group << 8 | command).
  std::vector<TemBytes> Of(unsigned command) const {
    std::vector<TemBytes> out;
    for (const TemBytes& q : requests)
      if ((q[3] << 8 | q[4]) == static_cast<int>(command)) out.push_back(q);
    return out;
  }

 private:
  static TemBytes Slice(const TemBytes& image, unsigned at, unsigned n) {
    TemBytes out(n, 0);
    for (unsigned i = 0; i < n; ++i)
      if (at + i < image.size()) out[i] = image[at + i];
    return out;
  }
  TemBytes Data(const TemBytes& q) const {
    switch (q[3] << 8 | q[4]) {
      case 0x0000: return ident;
      case 0x0F01: return Slice(memory, q[6] << 8 | q[7], q[8]);
      case 0x0F02: return Slice(clock, q[6], q[7]);
      case 0x0C01: return Slice(params, q[6] << 8 | q[7], q[8]);
      case 0x0F03: {
        const uint32_t at = static_cast<uint32_t>(q[7] << 24 | q[8] << 16 | q[9] << 8 | q[10]);
        for (const auto& r : archive)
          if (at >= r.first && at < r.first + r.second.size()) return Slice(r.second, at - r.first, q[6]);
        return TemBytes(q[6], 0xFF);
      }
      case 0x0D11: {
        const unsigned r = search ? search(TemBytes(q.begin() + 6, q.begin() + 11)) : 0xFFFF;
        return {static_cast<unsigned char>(r >> 8), static_cast<unsigned char>(r)};
      }
    }
    return {};
  }
  std::deque<unsigned char> pending_;
};
