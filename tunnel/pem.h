// Reading the client's RSA private key from a PEM text file.
//
// readPemBlock finds the block between the begin and end marker lines (comment lines
// starting with '#' and blank lines may precede it; anything else fails), and decodes
// its base64 body into DER bytes. Header lines inside the block (as in encrypted keys)
// fail. decodeBase64Lines decodes base64 given as lines starting at `pos`.
//
// Every problem is reported as false; the caller logs "invalid key format".
// Pure functions, any thread.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

bool readPemBlock(FILE* file, std::vector<unsigned char>& out, const std::string& begin,
                  const std::string& end);
bool decodeBase64Lines(const std::string& text, size_t& pos, std::vector<unsigned char>& out);

extern const char* const kRsaKeyBegin;  // "-----BEGIN RSA PRIVATE KEY-----"
extern const char* const kRsaKeyEnd;    // "-----END RSA PRIVATE KEY-----"
