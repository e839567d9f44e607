// A port for the links that read with ReadBufferCycle (MKTS, ELTEKO): each written frame is
// answered by `answer(frame)`, a list of pieces; each cycle read hands out at most what is
// asked, one piece after another the way a line delivers them (with `piecewise`, one piece
// a read, as when the line pauses between them), ending as the real port
// does: when the buffer is full, when the protocol type 1 rule holds (8 x byte 4 bytes), or
// when no piece is left (the time-out: the bytes so far, or -1 when none came).
#pragma once

#include <deque>
#include <functional>
#include <vector>

#include "meterd/daemon/CConnector.h"

class CyclePort : public CConnector {
 public:
  typedef std::vector<unsigned char> Bytes;
  typedef std::function<std::vector<Bytes>(const Bytes&)> Meter;
  explicit CyclePort(Meter meter) : meter_(std::move(meter)) {}

  int WriteBuffer(unsigned char* buf, unsigned short len, bool) override {
    writes.emplace_back(buf, buf + len);
    for (const Bytes& piece : meter_(writes.back())) pieces_.push_back(piece);
    return shortWrite ? len - 1 : len;
  }
  int ReadBuffer(unsigned char*, unsigned short, bool) override { return -1; }
  int ReadBufferCycle(unsigned char* buf, unsigned short len, bool, unsigned) override {
    typesSeen.push_back(getProtoType());
    int total = 0;
    while (total < len && !pieces_.empty()) {
      Bytes& p = pieces_.front();
      const size_t n = std::min<size_t>(len - total, p.size());
      std::copy(p.begin(), p.begin() + static_cast<long>(n), buf + total);
      p.erase(p.begin(), p.begin() + static_cast<long>(n));
      if (p.empty()) pieces_.pop_front();
      total += static_cast<int>(n);
      if (getProtoType() == 1 && total >= 5 && total >= 8 * buf[4]) break;
      if (piecewise) break;
    }
    return total > 0 ? total : -1;
  }
  int open_device() override { return 1; }
  int close_device() override { return 0; }
  int Flushes() override {
    ++flushes;
    pieces_.clear();
    return 0;
  }
  int Drain() override { return 0; }

  std::vector<Bytes> writes;
  std::vector<int> typesSeen;  // the protocol type at each cycle read
  int flushes = 0;
  bool shortWrite = false;
  bool piecewise = false;  // each read ends with its piece, as after a pause on the line

 private:
  Meter meter_;
  std::deque<Bytes> pieces_;
};
