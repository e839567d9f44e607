// The SA-94 driver over meter replies taken from the input: the firmware search, the tube
// settings, the status, the current-value decoder and the archive searches and block
// parsers. Each exchange takes its reply from the input: a length byte (0: silence), then
// that many bytes (a 128-byte block at most is asked for, up to 255 may come). Files go
// under a temporary root.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/syspaths.h"
#include "vistpoller/sa94/SA94.h"

namespace {

class ScriptedSA94 : public SA94 {
 public:
  ScriptedSA94(const uint8_t* data, size_t size) : SA94("fuzz"), data_(data), size_(size) {}

  void sendRecv(sa94::SA94Frame& frame) override {
    std::memset(frame.reply, 0, sizeof frame.reply);
    frame.replyLength = 0;
    if (at_ >= size_) return;
    size_t length = data_[at_++];
    if (length > size_ - at_) length = size_ - at_;
    std::memcpy(frame.reply, data_ + at_, length);
    frame.replyLength = static_cast<int>(length);
    at_ += length;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = [] {
    char dir[] = "/tmp/sa94-fuzz.XXXXXX";
    const char* made = ::mkdtemp(dir);
    syspaths::set_root(made ? made : "/nonexistent-sa94-fuzz");
    return std::string(made ? made : "");
  }();
  ScriptedSA94 driver(data, size);
  if (!driver.readDescription()) return 0;
  driver.getCurrentParameters();
  driver.getArchives(sa94::ERROR_DB);
  driver.getArchives(sa94::HOURLY_DB);
  driver.getArchives(sa94::DAILY_DB);
  return 0;
}
