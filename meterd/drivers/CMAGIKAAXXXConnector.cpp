/*
 * Carries on the meter's string dialogue over Modbus: a selector is written first, then a length
 * or search state is read, then the text is fetched in chunks. The order matters because the meter
 * keeps the selection between requests and each read of the string register moves it on. ChunkPlan
 * sizes the reads, ReadChunks places them in the buffer, and readArchTemplate adds byte order and
 * splitting on top. The requests share the port and the slave address in netAddress.
 */
#include "meterd/drivers/CMAGIKAAXXXConnector.h"

#include "common/shown_text.h"
#include "meterd/daemon/cmodbusconnector.h"
#include "meterd/daemon/logger.h"

CMAGIKAAXXXConnector::CMAGIKAAXXXConnector(CModbusConnector* port_, bool led) : port(port_), m_led(led) {}

int CMAGIKAAXXXConnector::SendReadRequest(int addr, int count, unsigned short* dest) {
  return port->ReadInputRegisters(netAddress, addr, count, dest, m_led);
}

int CMAGIKAAXXXConnector::endReadArch(unsigned short code) {
  return port->WriteRegister(netAddress, kSelectRegister, code, m_led);
}

int CMAGIKAAXXXConnector::readSizeArchString(unsigned short selector) {
  // The selector has to be written before the length is read, since 1001 describes the string just
  // selected. A result of 0 can mean a failed request or an empty string.
  if (port->WriteRegister(netAddress, kSelectRegister, selector, m_led) <= 0) return 0;
  unsigned short length = 0;
  if (port->ReadInputRegisters(netAddress, kLengthRegister, 1, &length, m_led) <= 0) length = 0;
  METERD_LOG(addDebug, "CMAGIKAAXXXConnector::readSizeArchString - size %u", length);
  return length;
}

std::vector<int> CMAGIKAAXXXConnector::ChunkPlan(unsigned short size) {
  std::vector<int> plan;
  // k counts the full chunks before the last one. For 600 bytes it is 599 / 250 = 2, giving 125,
  // 125 and (600 - 500) / 2 = 50 registers. Size 0 gives k = 0 and a last chunk of 0, which is
  // dropped.
  const int k = (static_cast<int>(size) - 1) / 250;
  for (int i = 0; i <= k; ++i) {
    const int n = i < k ? kMaxChunkRegisters : (size - 250 * k) / 2;
    if (n > 0) plan.push_back(n);
  }
  return plan;
}

int CMAGIKAAXXXConnector::ReadChunks(unsigned short* dest, unsigned short size, int* got) {
  *got = 0;
  int offset = 0;
  for (int n : ChunkPlan(size)) {
    // Every chunk is read at 1002: the meter hands out the next part of the string.
    const int r = port->ReadInputRegisters(netAddress, kStringRegister, n, dest + offset, m_led);
    if (r <= 0) {
      METERD_LOG(addWarning, "CMAGIKAAXXXConnector::read1003RegString - ERROR! Could not read 1003 register.");
      return -1;
    }
    *got += r;
    // The offset follows the plan and not r, so every chunk keeps its own place in dest; only the
    // last planned chunk may be shorter.
    offset += kMaxChunkRegisters;
  }
  return *got;
}

int CMAGIKAAXXXConnector::read1003RegString(unsigned short* dest, unsigned short size) {
  int got = 0;
  return ReadChunks(dest, size, &got);
}

int CMAGIKAAXXXConnector::findArchString(const tm* date, unsigned short first, unsigned short second) {
  // tm_year counts from 1900, so 117 becomes 17, the year within the century that the meter is
  // sent.
  const int year = (date->tm_year - 100) & 0xFF;
  METERD_LOG(addDebug, "CMAGIKAAXXXConnector::findArchString - %d-%02d-%02d %02d", 2000 + year, date->tm_mon + 1,
                      date->tm_mday, date->tm_hour);
  if (port->WriteRegister(netAddress, kSelectRegister, first, m_led) <= 0) return -1;
  if (port->WriteRegister(netAddress, kSelectRegister, second, m_led) <= 0) return -1;
  // Day and month share the first register, year and hour the second: 5 March 2017, hour 24, gives
  // 0x0503 and 0x1118.
  unsigned short when[2] = {
      static_cast<unsigned short>(((date->tm_mday & 0xFF) << 8) | ((date->tm_mon + 1) & 0xFF)),
      static_cast<unsigned short>((year << 8) | (date->tm_hour & 0xFF))};
  if (port->WriteRegisters(netAddress, kStringRegister, 2, when, m_led) <= 0) return 0;
  // State 1 means still searching; any other value, 0 included, ends the loop and is returned as
  // it stands. There is no pause between polls, so the limit counts requests and not time.
  for (int poll = 0; poll < kMaxSearchPolls; ++poll) {
    unsigned short state = 0;
    if (port->ReadInputRegisters(netAddress, kLengthRegister, 1, &state, m_led) < 1) {
      METERD_LOG(addWarning, "CMAGIKAAXXXConnector::findArchString - ERROR! Could not read find string register.");
      return -1;
    }
    METERD_LOG(addDebug, "CMAGIKAAXXXConnector::findArchString - state %u", state);
    if (state != 1) return state;
  }
  METERD_LOG(addWarning, "CMAGIKAAXXXConnector::findArchString - ERROR! Still searching after %d polls.",
                        kMaxSearchPolls);
  return -1;
}

bool CMAGIKAAXXXConnector::SwapsTemplateTail(unsigned short version) {
  // The high byte is the major number and the low byte the minor: 0x1415 is 20 and 21 and
  // qualifies, 0x1416 has minor 22 and does not.
  const int major = version >> 8, minor = version & 0xFF;
  return major >= 17 && major <= 20 && minor <= 21;
}

int CMAGIKAAXXXConnector::readArchTemplate(std::vector<std::string>* items, unsigned char selector) {
  if (port->WriteRegister(netAddress, kSelectRegister, selector, m_led) <= 0) {
    METERD_LOG(addWarning, "CMAGIKAAXXXConnector::readArchTemplate - ERROR! Could not init arch read.");
    return -1;
  }
  unsigned short length = 0;
  if (port->ReadInputRegisters(netAddress, kLengthRegister, 1, &length, m_led) <= 0) {
    METERD_LOG(addWarning, "CMAGIKAAXXXConnector::readArchTemplate - ERROR! Could not read arch template size.");
    return -1;
  }
  if (length == 0) {
    METERD_LOG(addWarning, "CMAGIKAAXXXConnector::readArchTemplate - ERROR! Arch template size is 0.");
    return -1;
  }
  // The extra register keeps the buffer non-empty for a length of 1 and gives an odd last byte a
  // place: at 513 bytes the exchange below still touches register 256, the last of 257.
  std::vector<unsigned short> buffer(length / 2 + 1, 0);
  int got = 0;
  ReadChunks(buffer.data(), length, &got);  // a failed chunk leaves the template as read so far
  unsigned short version = 0;
  if (port->ReadInputRegisters(netAddress, kVersionRegister, 1, &version, m_led) > 0 && SwapsTemplateTail(version))
    for (int k = 256; 2 * k < length; ++k)
      buffer[k] = static_cast<unsigned short>((buffer[k] << 8) | (buffer[k] >> 8));
  std::string text;
  // The bound rounds down to whole registers, so 7 bytes give 6 characters.
  for (int i = 0; i < 2 * (length / 2); ++i) text.push_back(static_cast<char>(ByteW(buffer.data(), i)));
  split(text, items, ' ');
  METERD_LOG(addDebug, "CMAGIKAAXXXConnector::readArchTemplate - size %u: %s", length, showntext::shown(text).c_str());
  // split appends, so this count includes items the vector held before the call.
  return static_cast<int>(items->size());
}

void CMAGIKAAXXXConnector::split(const std::string& text, std::vector<std::string>* items, char delimiter) {
  size_t start = 0;
  // The last piece sets start to size + 1, which ends the loop; an empty text makes one pass,
  // whose empty piece is dropped.
  while (start <= text.size()) {
    size_t end = text.find(delimiter, start);
    if (end == std::string::npos) end = text.size();
    const std::string piece = text.substr(start, end - start);
    if (!piece.empty() && piece != " " && piece != "\n") items->push_back(piece);
    start = end + 1;
  }
}
