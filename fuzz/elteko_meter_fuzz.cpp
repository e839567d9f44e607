// The ELTEKO TS555 link and driver on input bytes: the answer assembly of the link over
// frames and reads (the input cut into reads by its first byte), then a whole driver cycle
// whose every answer is the input's run of answers (meter_fuzz.h) framed as LAPB
// information frames, so that the four decoders see what the input makes of templates,
// items, data order and data.
#include <cstddef>
#include <cstdint>
#include <list>

#include "fuzz/meter_fuzz.h"
#include "meterd/drivers/ChcdElteko.h"
#include "meterd/testing/test_cycle_port.h"

namespace {

// `a` as the information fields of frames of at most 60 bytes, or raw with flag bit 0.
fuzzing::Bytes shape(uint8_t flags, const fuzzing::Bytes&, fuzzing::Bytes a) {
  if (flags & 1) return a;
  LAPB lapb(0);
  fuzzing::Bytes out;
  for (size_t at = 0; at < a.size() || at == 0; at += 60) {
    const size_t n = std::min<size_t>(60, a.size() - std::min(at, a.size()));
    fuzzing::Bytes frame(static_cast<size_t>(LAPB::countFrameLen(static_cast<unsigned char>(n))));
    const int len = lapb.makeRequest(a.data() + at, static_cast<unsigned char>(n), frame.data());
    out.insert(out.end(), frame.begin(), frame.begin() + len);
    if (a.empty()) break;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::meter_root("elteko_meter");
  if (size < 1 || size > 20000) return 0;
  // The link's assembly: the input after its first byte, in reads of (first byte + 1) bytes.
  {
    const size_t piece = data[0] + 1u;
    std::vector<fuzzing::Bytes> reads;
    for (size_t at = 1; at < size; at += piece)
      reads.emplace_back(data + at, data + std::min(size, at + piece));
    CyclePort port([&](const fuzzing::Bytes& frame) {
      return frame.size() > 7 ? reads : std::vector<fuzzing::Bytes>{{0x7E, 0x01, 0x7E}};
    });
    port.piecewise = true;
    FakeLinkClock clock;
    CEltekoConnector link(&port);
    link.SetClock(&clock);
    std::list<unsigned char> answer;
    link.SendReadRequest(1, 0, nullptr, &answer);
    if (answer.size() > CEltekoConnector::kAreaSize) __builtin_trap();
  }
  // A whole cycle.
  fuzzing::Answers answers(data + 1, size - 1, shape);
  FakeLinkClock clock;
  CyclePort port([&](const fuzzing::Bytes& frame) {
    if (frame.size() <= 7) return std::vector<fuzzing::Bytes>{{0x7E, 0x03, 0x73, 0x7E}};
    const fuzzing::Bytes a = answers.next(frame);
    return a.empty() ? std::vector<fuzzing::Bytes>() : std::vector<fuzzing::Bytes>{a};
  });
  ChcdElteko driver;
  driver.SaveConnector(&port);
  driver.Link()->SetClock(&clock);
  try {
    driver.init();
    driver.get_all_curtime_cur_integ_values();
  } catch (const CDisconnectException&) {
  }
  return 0;
}
