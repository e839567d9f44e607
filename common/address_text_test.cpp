/*
 * Runs a table of texts and ranges through ParseAddressText and checks both the returned flag and
 * what the output holds afterwards.
 */
#include "common/address_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(AddressText, OnlyDecimalNumbersWithinTheRangeAreAddresses) {
  const struct {
    // A std::string keeps the NUL in the two-character "7\0" row; a C string would end at the 7
    // and be accepted.
    std::string text;
    uint32_t lowest, highest;
    // Wide enough for both -1 and 4294967295.
    long long address;  // -1: no address
  } cases[] = {
      {"1", 1, 247, 1},
      {"247", 1, 247, 247},
      {" 17\t", 1, 247, 17},
      {"+9", 1, 247, 9},
      {"0012", 0, 255, 12},
      {"0", 0, 255, 0},
      {"0", 1, 247, -1},
      {"248", 1, 247, -1},
      {"300", 0, 255, -1},
      {"abc", 0, 255, -1},
      {"", 0, 255, -1},
      {"   ", 0, 255, -1},
      {"-1", 0, 255, -1},
      {"-0", 0, 255, -1},
      {"+", 0, 255, -1},
      {"++1", 0, 255, -1},
      {"12x", 0, 255, -1},
      {"5 6", 0, 255, -1},
      {"0x10", 0, 255, -1},
      {"1e2", 0, 255, -1},
      {std::string("7\0", 2), 0, 255, -1},
      {"4294967295", 0, UINT32_MAX, 4294967295LL},
      {"4294967296", 0, UINT32_MAX, -1},
      {"99999999999999999999999", 0, UINT32_MAX, -1},
      // 2^64 + 1: a number that wraps past 64 bits would read as address 1.
      {"18446744073709551617", 0, UINT32_MAX, -1},
      {"18446744073709551617", 1, 247, -1},
  };
  for (const auto& c : cases) {
    // No row expects 12345, so finding it after a refusal shows the output was left alone, as with
    // "248" against a highest of 247.
    uint32_t address = 12345;
    const bool ok = addresstext::ParseAddressText(c.text, c.lowest, c.highest, &address);
    EXPECT_EQ(ok, c.address >= 0) << '"' << c.text << '"';
    EXPECT_EQ(static_cast<long long>(address), ok ? c.address : 12345) << '"' << c.text << '"';
  }
}

}  // namespace
