// The daemon's own Modbus RTU master, as the VIST-Modbus driver uses it: the CRC-16,
// the request frames of functions 3, 4 and 20 (Read File Record, one sub-request), an
// incremental reply parser, a read loop against one deadline, and one exchange per
// function. No Modbus library is linked.
//
// An exchange works on a port that its caller opened and set up: it empties both queues
// of the port, writes the frame, collects the reply until the frame ends or the time-out
// passes, and then issues the board serial driver's request 0x3303 (result ignored; a port
// that does not know it simply fails it). It returns the length of the accepted reply
// frame, or -1: nothing written, nothing received, no frame with this slave address,
// function and a right CRC among the bytes received, or an exception reply. Retries belong
// to the caller. No log lines; no heap memory.
//
// The accepted frame lands in the caller's reply buffer as: function code, byte count,
// then the data bytes in the order they came on the wire (the slave address and the CRC
// are dropped); its length is byte count + 2. Nothing is converted to host order, so the
// board's byte order never matters.
//
// Blocking calls on the daemon's one thread; the parser state lives in each call.
#pragma once

#include <sys/time.h>

#include <cstdint>

// The Modbus CRC-16 (0xA001 reflected, start 0xFFFF); its low byte goes on the wire first.
uint16_t modbusCrc16(const uint8_t* data, int length);

// Frame builders; `frame` holds at least 12 bytes. Only the low 8 bits of the slave and
// the low 16 bits of the other fields are sent. Return the frame length (8 or 12).
int buildReadRegistersRequest(int slave, uint8_t* frame, int first, int last, int function);
int buildReadFileRecordRequest(int slave, uint8_t* frame, int file, int record, int length);

struct RtuReplyParser {
  uint8_t slave;
  uint8_t function;
  int state;  // 0 hunt address, 1 function, 2 byte count, 3 data, 4 CRC low, 5 CRC high
  uint16_t receivedCrc;
  int bytesLeft;
  int consumed;     // raw bytes examined so far
  int frameLength;  // bytes stored in `frame`
  uint8_t* frame;
  int capacity;
  bool valid;
};

void initRtuReplyParser20(RtuReplyParser* state, uint8_t* reply, int capacity, int slave);
void initRtuReplyParser3(RtuReplyParser* state, uint8_t* reply, int capacity, int slave);
void initRtuReplyParser4(RtuReplyParser* state, uint8_t* reply, int capacity, int slave);

// Examines raw[consumed .. received) one byte at a time: 1 when a frame ended (valid set
// only for an accepted frame with data), 0 when more bytes are needed or the reply buffer
// is full. Bytes that cannot start or continue a frame are skipped, so garbage before a
// frame, another slave's frame and a frame with a wrong CRC are passed over.
int parseRtuReply(const uint8_t* raw, int received, RtuReplyParser* state);

typedef int (*RtuParseFn)(const uint8_t* raw, int received, RtuReplyParser* state);

// Reads into raw (up to `capacity` bytes) until the deadline now + timeout. Without a
// parser it returns after the first bytes; with one, when the parser returns 1 (or -1,
// which gives -1). Result: the bytes read, or -1 (nothing read: errno EAGAIN; or a
// select/read error before any byte).
int timedRead(int fd, uint8_t* raw, int capacity, struct timeval timeout, RtuParseFn parser,
              RtuReplyParser* state);
int timedReadMs(int fd, uint8_t* raw, int capacity, int timeoutMs, RtuParseFn parser, RtuReplyParser* state);

// Discards both queues of the port, resumes output and waits for it to drain.
void prepareLine(int fd);

// Called with the finished request frame and the title "Sending: \n" before it is sent.
typedef void (*RtuDumpHook)(const uint8_t* frame, int length, const char* title);

// The form in which a register block names its exchange. `first` and `second` are the
// two range values of the block; `recordLength` is the archive record length of the
// caller's meter (used only by readArchiveRecord).
typedef int (*RtuRequestFn)(int fd, uint8_t* reply, int capacity, int slave, int first, int second,
                            int timeoutMs, RtuDumpHook hook, int recordLength);

// Functions 3 and 4: registers first..last. readHoldingRegisters also prints the request
// to standard output ("Send: 0x01 0x03 ...").
int readHoldingRegisters(int fd, uint8_t* reply, int capacity, int slave, int first, int last, int timeoutMs,
                         RtuDumpHook hook, int recordLength);
int readInputRegisters(int fd, uint8_t* reply, int capacity, int slave, int first, int last, int timeoutMs,
                       RtuDumpHook hook, int recordLength);
// Function 20, reference type 6.
int readFileRecord(int fd, uint8_t* reply, int capacity, int slave, int file, int record, int length,
                   int timeoutMs, RtuDumpHook hook);
// readFileRecord of file `first`, record 0, length last - first + 1.
int readFileRecordRange(int fd, uint8_t* reply, int capacity, int slave, int first, int last, int timeoutMs,
                        RtuDumpHook hook, int recordLength);
// readFileRecord of file `file`, record `record`, length `recordLength`.
int readArchiveRecord(int fd, uint8_t* reply, int capacity, int slave, int file, int record, int timeoutMs,
                      RtuDumpHook hook, int recordLength);

// The request the exchanges send to the board's serial driver after a written request.
const unsigned long kBoardSerialRequest = 0x3303;
