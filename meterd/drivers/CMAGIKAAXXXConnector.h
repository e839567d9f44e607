// CMAGIKAAXXXConnector: the register access of the MAGIKA A-xxx heat meter on the
// process's Modbus RTU port. Plain reads of input registers (function 4), and the meter's
// string window: register 1000 (written with function 6) selects what the meter offers,
// 1001 gives the length of the offered string or the state of a date search, 1002 hands
// the string out in consecutive reads of up to 125 registers, and 1002..1003 (function 16)
// take the date of a search.
//
// Byte views of a register block: transmission order W (W[2k] the high byte of register
// k) and memory order R (R[i] = W[i ^ 1]). ByteW / ByteR give them independently of the
// host's byte order.
//
// Used only by ChcdMAGIKAAXXX, on its driver thread. Every failure is a result (see each
// operation); nothing is thrown and nothing is retried. The port lock is held for one
// request at a time, so other drivers' requests may fall between the steps of a dialogue.
#pragma once

#include <ctime>
#include <string>
#include <vector>

class CModbusConnector;

class CMAGIKAAXXXConnector {
 public:
  static const int kSelectRegister = 1000;
  static const int kLengthRegister = 1001;
  static const int kStringRegister = 1002;
  static const int kVersionRegister = 51;
  static const int kMaxChunkRegisters = 125;
  // A search still answering "searching" after this many polls counts as failed.
  static constexpr int kMaxSearchPolls = 100;

  CMAGIKAAXXXConnector(CModbusConnector* port, bool led);

  void setNetAddress(int address) { netAddress = address; }
  int NetAddress() const { return netAddress; }

  // Reads `count` input registers from `addr`; the port's result (registers read, or <= 0).
  int SendReadRequest(int addr, int count, unsigned short* dest);
  // Writes the end-of-read code to 1000; the port's result.
  int endReadArch(unsigned short code);
  // Selects `selector` and returns the length of the string now offered; 0 on failure.
  int readSizeArchString(unsigned short selector);
  // Reads a string of `size` bytes from 1002 into `dest` (room for size / 2 registers):
  // the number of registers read, or -1 when a chunk fails.
  int read1003RegString(unsigned short* dest, unsigned short size);
  // Asks the meter to position its archive on `date` (hour 24 allowed): the final search
  // state (2 found), -1 when a selector write or a state read fails or the meter keeps
  // searching past kMaxSearchPolls, 0 when the date write fails.
  int findArchString(const tm* date, unsigned short first, unsigned short second);
  // Reads the template offered under `selector` and appends its items; the item count,
  // or -1.
  int readArchTemplate(std::vector<std::string>* items, unsigned char selector);

  // Cuts `text` at every `delimiter`; pieces that are empty, " " or "\n" are dropped.
  static void split(const std::string& text, std::vector<std::string>* items, char delimiter);
  // The chunk sizes (in registers) of a string of `size` bytes, in request order.
  static std::vector<int> ChunkPlan(unsigned short size);
  // Whether the version word asks for the template's registers from 256 on to have their
  // bytes exchanged (major 17 to 20, minor up to 21).
  static bool SwapsTemplateTail(unsigned short version);
  // The bytes of a register buffer in transmission and in memory order.
  static unsigned char ByteW(const unsigned short* regs, int pos) {
    const unsigned short r = regs[pos / 2];
    return static_cast<unsigned char>((pos % 2) ? (r & 0xFF) : (r >> 8));
  }
  static unsigned char ByteR(const unsigned short* regs, int pos) { return ByteW(regs, pos ^ 1); }

 private:
  // Reads the chunks of ChunkPlan(size) into dest; registers read, or -1 at the first
  // failed chunk (`got` then holds the registers read before it).
  int ReadChunks(unsigned short* dest, unsigned short size, int* got);

  CModbusConnector* port;
  int netAddress = 1;
  bool m_led;
};
