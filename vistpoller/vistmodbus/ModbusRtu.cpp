/*
 * Runs one Modbus RTU request and its reply over an already open serial port. A read call builds
 * the request in a stack buffer, initialises a reply parser and hands both to exchange, which
 * clears the line, writes the request and collects the reply in that same buffer. timedRead
 * gathers the raw bytes and calls parseRtuReply after each chunk; the parser keeps its place
 * between calls and copies the frame into the caller's reply buffer. Each exchange needs a freshly
 * initialised parser, because its position counts from the start of the raw buffer.
 */
#include "vistpoller/vistmodbus/ModbusRtu.h"

#include <errno.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/stop_request.h"
#include "vistpoller/SerialTransfer.h"

namespace {

// The two split tables of the Modbus serial-line standard, one after the other: the first
// gives the byte XORed into the second CRC byte to make the new first byte, the second
// the new second byte, both indexed by (first CRC byte XOR data byte).
struct CrcTables {
  // Low CRC bytes fill entries 0 to 255 and high bytes 256 to 511. Index 1 works out to 0xC0C1, so
  // bytes[1] is 0xC1 and bytes[257] is 0xC0.
  uint8_t bytes[512];
  constexpr CrcTables() : bytes() {
    for (int i = 0; i < 256; ++i) {
      unsigned crc = static_cast<unsigned>(i);
      for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001u : crc >> 1;
      bytes[i] = static_cast<uint8_t>(crc & 0xFF);
      bytes[256 + i] = static_cast<uint8_t>(crc >> 8);
    }
  }
};
constexpr CrcTables kCrcTables;

// The longest frame the parser's byte count check lets through is 1 + 1 + 1 + 250 + 2 = 255 bytes,
// which leaves 45 for stray bytes ahead of it.
const int kWorkBufferSize = 300;

void initParser(RtuReplyParser* state, uint8_t* reply, int capacity, int slave, uint8_t function) {
  // Zeroing also sets the hunt state, consumed = 0 and valid = false, which exchange relies on
  // when no frame arrives.
  memset(state, 0, sizeof *state);
  state->frame = reply;
  state->capacity = capacity;
  state->slave = static_cast<uint8_t>(slave);
  state->function = function;
}

// Leaves consumed alone, so the hunt for an address goes on with the next raw byte instead of
// rereading old ones.
void resetParser(RtuReplyParser* s) {
  s->state = 0;
  s->frameLength = 0;
}

void store(RtuReplyParser* s, uint8_t byte) { s->frame[s->frameLength++] = byte; }

// Drops the slave address; a frame with data is valid.
void endFrame(RtuReplyParser* s) {
  // Source and destination overlap, hence memmove. This must follow the CRC check, because the CRC
  // covers the address byte dropped here.
  memmove(s->frame, s->frame + 1, static_cast<size_t>(s->frameLength - 1));
  --s->frameLength;
  // The byte left behind at the end reads as the cleared buffer did before the reply.
  s->frame[s->frameLength] = 0;
  // An exception reply shrinks to 2 bytes (function, code) and a zero byte count also gives 2, so
  // neither becomes valid; three registers give 2 + 6 = 8.
  if (s->frameLength > 2 && s->frameLength % 2 == 0) s->valid = true;
}

// Carries microseconds into 0..999999, as before() needs for its comparison. 10 s + 1200000 us
// becomes 11 s + 200000 us, and 1 s - 700000 us becomes 0 s + 300000 us.
timeval normalised(long sec, long usec) {
  while (usec >= 1000000) ++sec, usec -= 1000000;
  while (usec < 0) --sec, usec += 1000000;
  timeval t;
  t.tv_sec = sec;
  t.tv_usec = usec;
  return t;
}

bool before(const timeval& a, const timeval& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}

int exchange(int fd, uint8_t* work, int frameLength, RtuReplyParser* parser, int timeoutMs, RtuDumpHook hook,
             bool print) {
  // The hook and the printout come before the read, which overwrites the request in work.
  if (hook) hook(work, frameLength, "Sending: \n");
  if (print) {
    std::printf("Send: ");
    for (int i = 0; i < frameLength; ++i) std::printf("0x%02X ", work[i]);
    std::printf("\n");
    std::fflush(stdout);
  }
  // Flushing before the write keeps a late reply to an earlier request from being taken for the
  // answer to this one.
  prepareLine(fd);
  if (::write(fd, work, static_cast<size_t>(frameLength)) <= 0) return -1;
  blinkRed();
  const int got = timedReadMs(fd, work, kWorkBufferSize, timeoutMs, parseRtuReply, parser);
  ::ioctl(fd, kBoardSerialRequest);
  // got counts raw bytes, including strays and the CRC, so it only signals failure; the length
  // returned is the parser's.
  if (!parser->valid) return -1;
  return got <= 0 ? got : parser->frameLength;
}

int readRegisters(int fd, uint8_t* reply, int capacity, int slave, int first, int last, int timeoutMs,
                  RtuDumpHook hook, int function) {
  uint8_t work[kWorkBufferSize];
  const int n = buildReadRegistersRequest(slave, work, first, last, function);
  RtuReplyParser parser;
  if (function == 3)
    initRtuReplyParser3(&parser, reply, capacity, slave);
  else
    initRtuReplyParser4(&parser, reply, capacity, slave);
  return exchange(fd, work, n, &parser, timeoutMs, hook, function == 3);
}

}  // namespace

uint16_t modbusCrc16(const uint8_t* data, int length) {
  uint8_t first = 0xFF, second = 0xFF;
  for (int i = 0; i < length; ++i) {
    const unsigned index = static_cast<unsigned>(first ^ data[i]);
    // Uses the old second byte, so it has to run before second is replaced. For the single byte
    // 0xFE the index is 0xFF ^ 0xFE = 1, first becomes 0xFF ^ 0xC1 = 0x3E, second 0xC0, and the
    // result is 0xC03E.
    first = static_cast<uint8_t>(second ^ kCrcTables.bytes[index]);
    second = kCrcTables.bytes[256 + index];
  }
  return static_cast<uint16_t>(first | second << 8);
}

namespace {
// Appends the CRC over the first length bytes, low byte first; the frame needs room for two more
// bytes.
int putCrc(uint8_t* frame, int length) {
  const uint16_t crc = modbusCrc16(frame, length);
  frame[length] = static_cast<uint8_t>(crc & 0xFF);
  frame[length + 1] = static_cast<uint8_t>(crc >> 8);
  return length + 2;
}
// High byte first, the opposite of the CRC: 300 goes out as 0x01 0x2C.
void put16(uint8_t* p, int v) {
  p[0] = static_cast<uint8_t>((v >> 8) & 0xFF);
  p[1] = static_cast<uint8_t>(v & 0xFF);
}
}  // namespace

int buildReadRegistersRequest(int slave, uint8_t* frame, int first, int last, int function) {
  frame[0] = static_cast<uint8_t>(slave);
  frame[1] = static_cast<uint8_t>(function);
  put16(frame + 2, first);
  // The range is inclusive: registers 10 to 12 ask for 3.
  put16(frame + 4, last - first + 1);
  return putCrc(frame, 6);
}

int buildReadFileRecordRequest(int slave, uint8_t* frame, int file, int record, int length) {
  frame[0] = static_cast<uint8_t>(slave);
  frame[1] = 0x14;
  // Counts the bytes that follow up to the CRC: the reference type and three 16-bit fields, 1 + 6
  // = 7.
  frame[2] = 7;
  frame[3] = 6;
  put16(frame + 4, file);
  put16(frame + 6, record);
  put16(frame + 8, length);
  return putCrc(frame, 10);
}

void initRtuReplyParser20(RtuReplyParser* state, uint8_t* reply, int capacity, int slave) {
  initParser(state, reply, capacity, slave, 20);
}
void initRtuReplyParser3(RtuReplyParser* state, uint8_t* reply, int capacity, int slave) {
  initParser(state, reply, capacity, slave, 3);
}
void initRtuReplyParser4(RtuReplyParser* state, uint8_t* reply, int capacity, int slave) {
  initParser(state, reply, capacity, slave, 4);
}

int parseRtuReply(const uint8_t* raw, int received, RtuReplyParser* s) {
  // The capacity test also applies before the two CRC bytes, so n data bytes need a reply buffer
  // of at least n + 4: the 3 + n stored bytes and one spare.
  while (s->consumed < received && s->frameLength < s->capacity) {
    const uint8_t b = raw[s->consumed++];
    switch (s->state) {
      case 0:
        if (b == s->slave) {
          s->frameLength = 0;
          store(s, b);
          s->state = 1;
        }
        break;
      case 1:
        // Masking the top bit lets an exception reply through too: 0x83 matches function 3.
        if ((b & 0x7F) != s->function) {
          resetParser(s);
          break;
        }
        store(s, b);
        if (b & 0x80) {
          // An exception carries one code byte and no byte count. Following it through to its CRC
          // ends the read at once instead of at the time-out.
          s->bytesLeft = 1;
          s->state = 3;
        } else {
          s->state = 2;
        }
        break;
      case 2:
        if (b % 2 != 0 || b > 250) {
          resetParser(s);
          break;
        }
        store(s, b);
        s->bytesLeft = b;
        // State 3 stores a byte before it counts, so a zero count must skip it or the low CRC byte
        // would be taken as data.
        s->state = b == 0 ? 4 : 3;
        break;
      case 3:
        store(s, b);
        if (--s->bytesLeft <= 0) s->state = 4;
        break;
      case 4:
        s->receivedCrc = b;
        s->state = 5;
        break;
      default:
        s->receivedCrc = static_cast<uint16_t>(s->receivedCrc | b << 8);
        if (s->receivedCrc == modbusCrc16(s->frame, s->frameLength)) {
          endFrame(s);
          return 1;
        }
        resetParser(s);
        break;
    }
  }
  return 0;
}

int timedRead(int fd, uint8_t* raw, int capacity, struct timeval timeout, RtuParseFn parser,
              RtuReplyParser* state) {
  timeval now;
  gettimeofday(&now, nullptr);
  // The deadline is armed at `since`; a board clock set back past it (the deadline then lies
  // further ahead than the time-out) arms it again from the new time, so that the read waits
  // at most one more time-out, not as long as the clock went back (base/due_timer.h).
  timeval since = now;
  timeval deadline = normalised(now.tv_sec + timeout.tv_sec, now.tv_usec + timeout.tv_usec);
  int total = 0;
  while (before(now, deadline) && total < capacity) {
    const timeval left = normalised(deadline.tv_sec - now.tv_sec, deadline.tv_usec - now.tv_usec);
    struct pollfd p = {fd, POLLIN, 0};
    // Rounds up to whole milliseconds: with 300 us left this waits 1 ms, where rounding down would
    // give 0 and spin until the deadline.
    const int r = stopreq::poll(&p, 1, static_cast<int>(left.tv_sec * 1000 + (left.tv_usec + 999) / 1000));
    // The exception passes through exchange as well, so a stop request also ends a running
    // exchange.
    if (r == stopreq::kStopped) throw stopreq::Stopped();
    if (r < 0 && errno != EINTR) return total > 0 ? total : -1;
    if (r > 0) {
      const ssize_t n = ::read(fd, raw + total, static_cast<size_t>(capacity - total));
      if (n > 0) {
        blinkLan();
        total += static_cast<int>(n);
        if (!parser) return total;
        const int p = parser(raw, total, state);
        if (p < 0) return -1;
        // A parser result of 0 falls through to the clock check and another wait, with the bytes
        // so far kept in raw.
        if (p == 1) return total;
      } else if (n == 0) {
        return total;
      } else if (errno != EINTR && errno != EAGAIN) {
        return total > 0 ? total : -1;
      }
    }
    gettimeofday(&now, nullptr);
    if (before(now, since)) {
      since = now;
      deadline = normalised(now.tv_sec + timeout.tv_sec, now.tv_usec + timeout.tv_usec);
    }
  }
  if (total == 0) {
    errno = EAGAIN;
    return -1;
  }
  return total;
}

int timedReadMs(int fd, uint8_t* raw, int capacity, int timeoutMs, RtuParseFn parser, RtuReplyParser* state) {
  timeval t;
  t.tv_sec = timeoutMs / 1000;
  // 2500 ms becomes 2 s and 500000 us.
  t.tv_usec = (timeoutMs % 1000) * 1000;
  return timedRead(fd, raw, capacity, t, parser, state);
}

void prepareLine(int fd) {
  ::tcflush(fd, TCIOFLUSH);
  ::tcflow(fd, TCOON);
  ::tcdrain(fd);
}

int readHoldingRegisters(int fd, uint8_t* reply, int capacity, int slave, int first, int last, int timeoutMs,
                         RtuDumpHook hook, int) {
  return readRegisters(fd, reply, capacity, slave, first, last, timeoutMs, hook, 3);
}

int readInputRegisters(int fd, uint8_t* reply, int capacity, int slave, int first, int last, int timeoutMs,
                       RtuDumpHook hook, int) {
  return readRegisters(fd, reply, capacity, slave, first, last, timeoutMs, hook, 4);
}

int readFileRecord(int fd, uint8_t* reply, int capacity, int slave, int file, int record, int length,
                   int timeoutMs, RtuDumpHook hook) {
  uint8_t work[kWorkBufferSize];
  const int n = buildReadFileRecordRequest(slave, work, file, record, length);
  RtuReplyParser parser;
  initRtuReplyParser20(&parser, reply, capacity, slave);
  return exchange(fd, work, n, &parser, timeoutMs, hook, false);
}

int readFileRecordRange(int fd, uint8_t* reply, int capacity, int slave, int first, int last, int timeoutMs,
                        RtuDumpHook hook, int) {
  // A range of 4 to 9 asks for file 4, record 0, length 6.
  return readFileRecord(fd, reply, capacity, slave, first, 0, last - first + 1, timeoutMs, hook);
}

int readArchiveRecord(int fd, uint8_t* reply, int capacity, int slave, int file, int record, int timeoutMs,
                      RtuDumpHook hook, int recordLength) {
  return readFileRecord(fd, reply, capacity, slave, file, record, recordLength, timeoutMs, hook);
}
