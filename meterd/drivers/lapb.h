// LAPB: the framing of the ELTEKO TS555 meters, bit-oriented frames of the LAPB/HDLC
// family sent as bytes. A frame is 0x7E, the bit-stuffed body, 0x7E; the body is the
// address byte ((station & 0x3F) x 4 + 3), the control byte (0x3F connect, 0x53
// disconnect, 0x00 information), the information and a CRC-16/ARC over all of them, low
// byte first. Bits go least significant first; after five 1 bits a 0 bit is inserted, so
// 0x7E never appears between the flags.
//
// The class builds the connect and disconnect frames once and information frames on
// request, and finds, de-stuffs and checks frames in received bytes. It does no sequencing
// or retransmission (the ELTEKO link connects, asks and disconnects for every request).
//
// parseFrame finds the first frame in the bytes given: bytes before a flag are skipped, runs
// of flags are allowed, and a frame's closing flag may also open the next frame (the caller's
// position is moved to that closing flag). A body that de-stuffs to fewer than 2 bytes fails
// like a bad check sequence. Failures are error lines and the results 0 or -1; nothing is
// thrown. Holds no state but the two prepared frames; one object per link, on its thread.
#pragma once

class LAPB {
 public:
  static constexpr unsigned char kFlag = 0x7E;
  static constexpr unsigned char kConnect = 0x3F, kDisconnect = 0x53, kInformation = 0x00;
  static constexpr int kMaxBody = 255;  // the body before stuffing is counted in 8 bits

  explicit LAPB(unsigned short address);
  ~LAPB();
  LAPB(const LAPB&) = delete;
  LAPB& operator=(const LAPB&) = delete;

  // The prepared frames (owned here) and their lengths, those of station address 0.
  int getConnectRequest(unsigned char** frame) const;
  int getDisConnectRequest(unsigned char** frame) const;

  // An information frame of `length` bytes into `frame` (at least countFrameLen(length)
  // bytes); returns the bytes written.
  int makeRequest(const unsigned char* data, unsigned char length, unsigned char* frame) const;
  // A body whose last two bytes take the check sequence of the others, stuffed between two
  // flags; a length of 0 gives just the flags.
  int makeFrame(unsigned char* body, unsigned char length, unsigned char* frame) const;
  static int countFrameLen(unsigned char length) { return (5 * length + 20) / 4 + 2; }

  // 1 when the bytes hold a flag, later a byte that is not a flag, later again a flag.
  static int checkFrame(const unsigned char* bytes, int length);
  // The first frame in bytes[0, length): its de-stuffed body (at most `length` bytes) in
  // `body`, its byte count returned; *position advanced by the index of the closing flag.
  // -1 when no frame closes (position unchanged) or the check sequence fails (advanced).
  // *sequenceFlag: the control byte's send number is not below its receive number.
  static int parseFrame(unsigned char* body, const unsigned char* bytes, int length, bool* sequenceFlag,
                        int* position);

  static int doStuffing(unsigned char* out, const unsigned char* in, int length);
  static int doDeStuffing(unsigned char* out, const unsigned char* in, int length);
  static unsigned char make6bitAddress(unsigned short address) {
    return static_cast<unsigned char>(((address & 0x3F) << 2) | 3);
  }
  static unsigned short make13bitAddress(unsigned short address) {
    return static_cast<unsigned short>(address * 4 + 3);
  }

 private:
  int Frame(unsigned char control, const unsigned char* info, int length, unsigned char* frame) const;

  unsigned short m_address;
  unsigned char* m_connectFrame;
  unsigned char* m_disconnectFrame;
};
