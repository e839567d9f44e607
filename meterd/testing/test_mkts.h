// Test helper of the MKTS link and driver: reply frames built the way the meter sends them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "meterd/drivers/CMKTSConnector.h"
#include "common/checksums.h"

// A reply frame: address 1, the function with bit 7, the result byte (when `result` >= 0),
// the data, fill, the check word; `blocks` 0 takes the count the data need.
inline std::vector<unsigned char> MktsReply(unsigned char function, int result, const std::vector<unsigned char>& data, int blocks = 0, uint32_t address = 1) {
  const int need = CMKTSConnector::BlockCount(static_cast<int>(data.size()), result >= 0);
  const int size = 8 * (blocks > 0 ? blocks : need);
  std::vector<unsigned char> f(static_cast<size_t>(std::max(size, 8)), 0);
  for (int i = 0; i < 4; ++i) f[i] = static_cast<unsigned char>(address >> (8 * i));
  f[4] = static_cast<unsigned char>(blocks > 0 ? blocks : need);
  f[5] = static_cast<unsigned char>(function | 0x80);
  size_t at = 6;
  if (result >= 0) f[at++] = static_cast<unsigned char>(result);
  for (size_t i = 0; i < data.size() && at < f.size() - 2; ++i) f[at++] = data[i];
  const uint16_t crc = Crc16Reflected(f.data(), f.size() - 2, kKermitPolynomial, 0);
  f[f.size() - 2] = crc & 0xFF;
  f[f.size() - 1] = crc >> 8;
  return f;
}

