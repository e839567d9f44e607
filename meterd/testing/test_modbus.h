// A Modbus port for driver tests in one process: it notes every operation as a line
// ("R4 15 6", "W6 1000 5", "W16 1002 0503 1118", "ID", "RAW 41 ..."), serves input and
// holding registers from maps, register 1001 from a queue and register 1002 from a byte
// stream read on in order, and fails the operations a test names.
#pragma once

#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "meterd/daemon/JSONRPCParameterMap.h"
#include "meterd/daemon/cmodbusconnector.h"

class FakeModbus : public CModbusConnector {
 public:
  int WriteBuffer(unsigned char*, unsigned short, bool) override { return -1; }
  int ReadBuffer(unsigned char*, unsigned short, bool) override { return -1; }
  int ReadBufferCycle(unsigned char*, unsigned short, bool, unsigned int) override { return -1; }
  int open_device() override { return 0; }
  int close_device() override { return 0; }
  int Flushes() override {
    calls.push_back("FLUSH");
    return 0;
  }
  int Drain() override { return 0; }

  int ReadRegisters(int slave, int addr, int count, unsigned short* dest, bool) override {
    return Read("R3", holding, slave, addr, count, dest);
  }
  int ReadInputRegisters(int slave, int addr, int count, unsigned short* dest, bool) override {
    return Read("R4", input, slave, addr, count, dest);
  }
  int WriteRegister(int slave, int addr, unsigned short value, bool) override {
    const std::string call = "W6 " + std::to_string(addr) + " " + std::to_string(value);
    Note(slave, call);
    if (Fails(call)) return -1;
    if (onWrite) onWrite(addr, value);
    return 1;
  }
  int WriteRegisters(int slave, int addr, int count, unsigned short* src, bool) override {
    std::string call = "W16 " + std::to_string(addr);
    for (int i = 0; i < count; ++i) call += " " + Hex(src[i]);
    Note(slave, call);
    return Fails(call) ? -1 : count;
  }
  int WriteReadRegisters(int, int, int, unsigned short*, int, int, unsigned short*, bool) override { return -1; }
  int ReportSlaveID(int slave, int maxLen, unsigned char* dest, bool) override {
    Note(slave, "ID");
    if (Fails("ID")) return -1;
    for (int i = 0; i < maxLen && i < static_cast<int>(slaveId.size()); ++i) dest[i] = slaveId[i];
    return static_cast<int>(slaveId.size());
  }
  int SendRawRequest(int slave, unsigned char* req, int len, bool) override {
    std::string call = "RAW";
    for (int i = 1; i < len; ++i) call += " " + std::to_string(req[i]);
    Note(slave, call);
    if (Fails(call) || !onRaw) return -1;
    return onRaw(req, len);
  }
  int SetTimeOut(unsigned int ms) override {
    timeoutMs = ms;
    return 0;
  }

  static std::string Hex(unsigned short v) {
    char b[8];
    snprintf(b, sizeof b, "%04X", v);
    return b;
  }
  // Puts `bytes` in transmission order into the registers from `addr` on.
  static void PutBytes(std::map<int, unsigned short>& regs, int addr, const std::vector<unsigned char>& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
      unsigned short& r = regs[addr + static_cast<int>(i / 2)];
      r = (i % 2) ? static_cast<unsigned short>((r & 0xFF00) | bytes[i])
                  : static_cast<unsigned short>((r & 0x00FF) | (bytes[i] << 8));
    }
  }

  std::map<int, unsigned short> input, holding;
  std::deque<unsigned short> at1001;            // successive answers of input register 1001
  std::deque<unsigned char> at1002;             // the string handed out at 1002
  std::multiset<std::string> failing;           // calls that fail once each
  std::set<std::string> failingAlways;          // calls that always fail
  std::function<void(int, unsigned short)> onWrite;
  std::function<int(unsigned char*, int)> onRaw;
  std::vector<unsigned char> slaveId;
  std::vector<std::string> calls;
  int lastSlave = -1;
  unsigned timeoutMs = 0;

 private:
  void Note(int slave, const std::string& call) {
    lastSlave = slave;
    calls.push_back(call);
  }
  bool Fails(const std::string& call) {
    if (failingAlways.count(call)) return true;
    auto it = failing.find(call);
    if (it == failing.end()) return false;
    failing.erase(it);
    return true;
  }
  int Read(const char* fn, std::map<int, unsigned short>& regs, int slave, int addr, int count, unsigned short* dest) {
    const std::string call = std::string(fn) + " " + std::to_string(addr) + " " + std::to_string(count);
    Note(slave, call);
    if (Fails(call)) return -1;
    for (int i = 0; i < count; ++i) {
      if (fn[1] == '4' && addr == 1001 && i == 0 && !at1001.empty()) {
        dest[0] = at1001.front();
        at1001.pop_front();
      } else if (fn[1] == '4' && addr == 1002) {
        unsigned short r = 0;
        for (int b = 0; b < 2; ++b) {
          unsigned char c = 0;
          if (!at1002.empty()) c = at1002.front(), at1002.pop_front();
          r = static_cast<unsigned short>((r << 8) | c);
        }
        dest[i] = r;
      } else {
        auto it = regs.find(addr + i);
        dest[i] = it == regs.end() ? 0 : it->second;
      }
    }
    return count;
  }
};

// A raw serial port: what a Modbus driver gets when the port's "protocol" is not "modbus".
class NotModbusPort : public CConnector {
 public:
  int WriteBuffer(unsigned char*, unsigned short, bool) override { return -1; }
  int ReadBuffer(unsigned char*, unsigned short, bool) override { return -1; }
  int ReadBufferCycle(unsigned char*, unsigned short, bool, unsigned int) override { return -1; }
  int open_device() override { return 0; }
  int close_device() override { return 0; }
  int Flushes() override { return 0; }
  int Drain() override { return 0; }
};

// A 32-bit value or float in two registers, the first the high half.
inline void PutRegister32(std::map<int, unsigned short>& regs, int addr, uint32_t v) {
  regs[addr] = static_cast<unsigned short>(v >> 16), regs[addr + 1] = static_cast<unsigned short>(v);
}
inline void PutRegisterFloat(std::map<int, unsigned short>& regs, int addr, float f) {
  uint32_t b;
  memcpy(&b, &f, 4);
  PutRegister32(regs, addr, b);
}
// The local time y-mo-d h:mi, daylight saving time as the zone has it then.
inline long Local(int y, int mo, int d, int h, int mi = 0) {
  struct tm t = {};
  t.tm_year = y - 1900, t.tm_mon = mo - 1, t.tm_mday = d, t.tm_hour = h, t.tm_min = mi, t.tm_isdst = -1;
  return mktime(&t);
}
// "param/type/system=value" of a value record.
inline std::string ShowValue(const OneParameterFromHCD& p) {
  return std::to_string(p.param) + "/" + std::to_string(p.type) + "/" + std::to_string(p.system) + "=" + p.value;
}
