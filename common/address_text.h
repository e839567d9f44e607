// A meter's address as the configuration writes it ("serial"): a decimal number.
//
// Texts that are no number must never become an address: a cut-down or defaulted number
// (0 is the broadcast address of several makes) would poll whatever meter it names.
// ParseAddressText accepts blanks around the number and a leading '+', and nothing else:
// no '-', no other character before or after the digits, no empty text, no number past
// `highest` or below `lowest` (also none past 32 bits).
//
// A pure function; any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace addresstext {

// True with the number in *address when `text` is such a number from `lowest` to
// `highest`; false (and *address untouched) otherwise.
bool ParseAddressText(std::string_view text, uint32_t lowest, uint32_t highest, uint32_t* address);

}  // namespace addresstext
