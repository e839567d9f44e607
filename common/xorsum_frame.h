// The framing the Teleross-TM / Metrolog-TM and KM-5 links share: a 16-byte request of
// four address bytes, a command byte and nine data bytes, closed by the XOR and the
// sum (modulo 256) of bytes 0 to 13; an answer of n bytes closed the same way by the XOR
// and the sum of bytes 0 to n - 3. How the four address bytes encode a meter's address
// is each make's own (see its link); the checks know nothing of commands or data.
//
// Pure functions, callable from any thread.
#pragma once

namespace xorsum {

const int kRequestSize = 16;
const int kRequestData = 9;

// XOR of `len` bytes (0 for none).
unsigned char Xor(const unsigned char* bytes, int len);
// Sum of `len` bytes modulo 256 (0 for none).
unsigned char Sum(const unsigned char* bytes, int len);

// Writes the request: `address` (four bytes as the make encodes them), `command`, the
// first `dataLen` bytes of `data` (at most nine; null when 0), zeros up to byte 13, then
// the two check bytes.
void BuildRequest(const unsigned char (&address)[4], unsigned char command, const unsigned char* data, int dataLen,
                  unsigned char (&frame)[kRequestSize]);

// True when the `len`-byte frame ends with the XOR and the sum of the bytes before them;
// false for frames shorter than 3 bytes.
bool ChecksHold(const unsigned char* frame, int len);

}  // namespace xorsum
