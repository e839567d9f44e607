/*
 * Converts between a message body and its flagged, bit-stuffed form on the line. Outward, Frame
 * lays out address, control and information with room for the check sequence, and makeFrame fills
 * that in, stuffs the body and sets the flags; the constructor takes this path for the prepared
 * frames, makeRequest for data. Inward, parseFrame cuts out the bytes between flags, de-stuffs
 * them and only then compares the check sequence, which covers the unstuffed body.
 */
#include "meterd/drivers/lapb.h"

#include <cstring>
#include <vector>

#include "common/checksums.h"
#include "meterd/daemon/logger.h"

namespace {

// Appends bits least significant first into bytes.
class BitWriter {
 public:
  explicit BitWriter(unsigned char* out) : m_out(out) {}
  void Put(int bit) {
    // Each byte is cleared at its first bit, so the output buffer may start uninitialised and the
    // unused high bits of the last byte are 0.
    if (m_bit == 0) m_out[m_byte] = 0;
    if (bit) m_out[m_byte] = static_cast<unsigned char>(m_out[m_byte] | (1 << m_bit));
    if (++m_bit == 8) {
      m_bit = 0;
      ++m_byte;
    }
  }
  int WholeBytes() const { return m_byte; }
  int AllBytes() const { return m_byte + (m_bit ? 1 : 0); }  // the last filled up with 0 bits

 private:
  unsigned char* m_out;
  int m_byte = 0, m_bit = 0;
};

void CheckSequence(unsigned char* body, int length) {
  const uint16_t crc = Crc16Reflected(body, static_cast<size_t>(length - 2), kArcPolynomial, 0);
  body[length - 2] = static_cast<unsigned char>(crc & 0xFF);
  body[length - 1] = static_cast<unsigned char>(crc >> 8);
}

}  // namespace

int LAPB::doStuffing(unsigned char* out, const unsigned char* in, int length) {
  BitWriter w(out);
  // The run is counted across byte borders, because the receiver sees one stream of bits.
  int ones = 0;
  for (int i = 0; i < length; ++i) {
    for (int b = 0; b < 8; ++b) {
      const int bit = (in[i] >> b) & 1;
      w.Put(bit);
      ones = bit ? ones + 1 : 0;
      if (ones == 5) {
        w.Put(0);
        ones = 0;
      }
    }
  }
  return w.AllBytes();
}

int LAPB::doDeStuffing(unsigned char* out, const unsigned char* in, int length) {
  BitWriter w(out);
  int ones = 0;
  bool skip = false;
  for (int i = 0; i < length; ++i) {
    for (int b = 0; b < 8; ++b) {
      const int bit = (in[i] >> b) & 1;
      if (skip) {  // the bit after five ones was inserted: dropped unseen
        skip = false;
        ones = 0;
        continue;
      }
      w.Put(bit);
      ones = bit ? ones + 1 : 0;
      if (ones == 5) skip = true;
    }
  }
  // The zero bits that filled up the sender's last byte never make a whole byte, so counting whole
  // bytes drops them: 0x1F travels as 2 bytes, gives back 15 bits and counts as 1. The leftover
  // bits still touch out[1].
  return w.WholeBytes();
}

int LAPB::Frame(unsigned char control, const unsigned char* info, int length, unsigned char* frame) const {
  std::vector<unsigned char> body(static_cast<size_t>(length) + 4);
  body[0] = make6bitAddress(m_address);
  body[1] = control;
  if (length > 0) memcpy(&body[2], info, static_cast<size_t>(length));
  return makeFrame(body.data(), static_cast<unsigned char>(body.size()), frame);
}

LAPB::LAPB(unsigned short address)
    : m_address(address), m_connectFrame(new unsigned char[7]()), m_disconnectFrame(new unsigned char[7]()) {
  // Four body bytes gain at most six stuffed bits, so they take at most five bytes and fit the
  // 7-byte buffers with both flags.
  Frame(kConnect, nullptr, 0, m_connectFrame);
  Frame(kDisconnect, nullptr, 0, m_disconnectFrame);
}

LAPB::~LAPB() {
  delete[] m_connectFrame;
  delete[] m_disconnectFrame;
}

int LAPB::getConnectRequest(unsigned char** frame) const {
  *frame = m_connectFrame;
  return 7;
}

int LAPB::getDisConnectRequest(unsigned char** frame) const {
  *frame = m_disconnectFrame;
  return 6;
}

int LAPB::makeFrame(unsigned char* body, unsigned char length, unsigned char* frame) const {
  frame[0] = kFlag;
  if (length == 0) {
    frame[1] = kFlag;
    return 2;
  }
  // A one-byte body has no room for a check sequence and is stuffed as it is.
  if (length >= 2) CheckSequence(body, length);
  const int n = doStuffing(frame + 1, body, length);
  frame[n + 1] = kFlag;
  return n + 2;
}

// The largest `length` is 251. With 252 the body would be 256 bytes, which becomes 0 as an
// unsigned char, and makeFrame would write two bare flags.
int LAPB::makeRequest(const unsigned char* data, unsigned char length, unsigned char* frame) const {
  // The body (length + 4 bytes) is counted in 8 bits.
  if (length + 4 > kMaxBody) return 0;
  return Frame(kInformation, data, length, frame);
}

int LAPB::checkFrame(const unsigned char* bytes, int length) {
  int stage = 0;  // 0: looking for a flag, 1: for a byte inside, 2: for the closing flag
  for (int i = 0; i < length; ++i) {
    const bool flag = bytes[i] == kFlag;
    // A run of flags stays in stage 1, so adjacent flags do not pass for a frame. The check
    // sequence is not looked at here.
    if (stage == 0 && flag) stage = 1;
    else if (stage == 1 && !flag) stage = 2;
    else if (stage == 2 && flag) return 1;
  }
  METERD_LOG(addError, "LAPB::parseFrame. Not find frame Error - recieved broken packet");
  return 0;
}

int LAPB::parseFrame(unsigned char* body, const unsigned char* bytes, int length, bool* sequenceFlag,
                     int* position) {
  int i = 0;
  while (i < length && bytes[i] != kFlag) ++i;
  while (i < length && bytes[i] == kFlag) ++i;
  const int start = i;
  while (i < length && bytes[i] != kFlag) ++i;
  if (start >= length || i >= length) {
    METERD_LOG(addError, "LAPB::parseFrame. Not find frame Error - recieved broken packet");
    return -1;
  }
  const int closing = i;
  // The closing flag may open the next frame: the next search starts on it.
  *position += closing;
  METERD_LOG(addDebug, "LAPB::parseFrame %d, %d", start, closing);
  // The position has already moved, so after a bad frame the caller can go on to the next one
  // instead of finding the same one again.
  const int j = doDeStuffing(body, bytes + start, closing - start);
  // Without two bytes, j - 2 would turn into a huge size_t below.
  if (j < 2) {
    METERD_LOG(addError, "LAPB::parseFrame. CRC Error - recieved broken packet");
    return -1;
  }
  const uint16_t crc = Crc16Reflected(body, static_cast<size_t>(j - 2), kArcPolynomial, 0);
  if (body[j - 2] != (crc & 0xFF) || body[j - 1] != (crc >> 8)) {
    METERD_LOG(addError, "LAPB::parseFrame. CRC Error - recieved broken packet");
    return -1;
  }
  // Up to 4 bytes there is no information, just address, control and check sequence.
  if (j <= 4) {
    *sequenceFlag = false;
  } else {
    // The send number is in bits 1-3, the receive number in bits 5-7: 0x20 gives 0 >= 1, false.
    const unsigned char c = body[1];
    *sequenceFlag = ((c >> 1) & 7) >= (c >> 5);
  }
  return j;
}
