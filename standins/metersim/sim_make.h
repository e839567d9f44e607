// metersim: the meter simulator of the heat-meter tests. One line loop serves every make;
// a make is a framing of requests plus meters that answer them, one file per make (named
// by the daemon's factory key), written from the protocol tables, never from the drivers.
//
// A make registers itself in makes.cpp. The line loop (sim_line.h) cuts the bytes it
// receives into requests with FrameLength, hands each to the meter of its address, and
// applies the configured faults to the answer.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace metersim {

class Clock;

typedef std::vector<uint8_t> Bytes;

struct MeterOptions {
  int address = 1;
  const Clock* clock = nullptr;
  int hours = 48;  // hourly records kept, ending at the last complete hour
  int days = 7;    // daily records kept, ending at the last complete day
  std::string data;  // makes that answer from a file: its path (--data)
  int version = 0;  // protocol version the meter reports (0: the make's own)
  int systems = 0;  // heat systems the meter serves (0: the make's own)
  int model = 0;    // the model number a meter reports (0: the make's own)
  std::string modelText;  // KM-5: the model-type text it reports ("ATT"; empty: the make's own)
  int flash = -1;   // TEM-106: the archive flash kind word it reports (-1: the make's own)
};

// One simulated meter at one address. Answers are built from the meter's clock at the
// moment of the request, so totals rise and temperatures move with it.
class Meter {
 public:
  virtual ~Meter() = default;
  // The answer to a request addressed to this meter; empty: the meter stays silent.
  virtual Bytes Answer(const Bytes& request) = 0;
  // The meter's own error answer to `request`.
  virtual Bytes ErrorAnswer(const Bytes& request) = 0;
  // The answer the meter gives when its search lands one record early: a request for the
  // record of a date answered with the record of the hour (or day) before. Meters without
  // such searches answer as usual.
  virtual Bytes AnswerBefore(const Bytes& request) { return Answer(request); }
};

class Make {
 public:
  virtual ~Make() = default;
  virtual std::string Key() const = 0;
  // Of the `len` bytes at `buf`: > 0 a complete request of that length starts here;
  // 0 more bytes are needed; < 0 that many bytes cannot start a request (drop them).
  virtual int FrameLength(const uint8_t* buf, size_t len) const = 0;
  // The address of a complete request.
  virtual int AddressOf(const Bytes& request) const = 0;
  // A short name of the request's command for selecting faults ("R0010", "TG", "A3.0").
  virtual std::string CommandOf(const Bytes& request) const = 0;
  virtual std::unique_ptr<Meter> NewMeter(const MeterOptions& options) const = 0;
  // Faults that depend on the make's framing.
  virtual void BreakChecksum(Bytes& answer) const = 0;
  virtual void SetAddress(Bytes& answer, int address) const = 0;
  // Spoils one byte inside the data of an answer and makes the frame's own checksum right
  // again, so that only a check inside the data (a page CRC) can see it. Makes without
  // such checks leave the answer as it is.
  virtual void BreakData(Bytes& answer) const { (void)answer; }
  // Makes closed by two check bytes: spoils the first of them (BreakChecksum the last).
  virtual void BreakXor(Bytes& answer) const { BreakChecksum(answer); }
  // Makes whose answers repeat the command: another command under right checks.
  virtual void BreakCommand(Bytes& answer) const { (void)answer; }
  // Block-framed makes: the answer as a complete, well-checked frame of fewer blocks.
  virtual void FewerBlocks(Bytes& answer) const { (void)answer; }
  // The answer with another function code (and a right checksum).
  virtual void WrongFunction(Bytes& answer) const { (void)answer; }
  // Flag-framed makes: the answer with its closing flag left off.
  virtual void Unclose(Bytes& answer) const { (void)answer; }
  // What a chattering line sends in place of the answer: bytes that keep coming, more
  // than any reader collects.
  virtual Bytes Chatter(const Bytes& answer) const {
    Bytes out = answer;
    for (int i = 0; i < 6000; ++i) out.push_back(static_cast<uint8_t>(0x55 + i % 7));
    return out;
  }
  // Makes whose answers repeat the request's head: a wrong start byte or data length under
  // a right checksum. Others leave the answer as it is.
  virtual void BreakStart(Bytes& answer) const { (void)answer; }
  // Makes with dated archive records: the answer to `request` with the stamp of the record
  // it carries moved to the year 2099, under right checks (a meter whose clock was once set
  // wrong). Answers that carry no stamp, and other makes, stay as they are.
  virtual void StampFuture(Bytes& answer, const Bytes& request) const { (void)answer, (void)request; }
  virtual void BreakLength(Bytes& answer) const { (void)answer; }
};

// The make of a factory key ("esko-mtr-06"), or null.
const Make* FindMake(const std::string& key);
std::vector<std::string> MakeKeys();

}  // namespace metersim
