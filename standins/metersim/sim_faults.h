// Faults of the simulated line: what a request gets instead of its answer.
//
// A rule "KIND[:cmd=PREFIX][:addr=N][:make=KEY][:from=K][:count=C]" picks the requests whose
// command name (Make::CommandOf) starts with PREFIX, whose address is N and whose make is KEY
// (all optional: KEY matters on a line of several makes), and
// spoils the K-th of them (1-based, default 1) and the C - 1 after it (default 1; 0:
// every one from the K-th on). Kinds: silence (no answer), garbage (bytes of the
// answer's length that mean nothing), checksum (the answer with a wrong checksum), short
// (the first half of the answer), address (the answer from another address), error (the
// meter's own error answer), noise (bytes before the answer), colon (a second frame start
// inside the answer), cr (a carriage return inside the answer); the last three are for
// the text-framed makes. data (a byte inside the data changed under a right frame
// checksum, Make::BreakData) and before (the record before the one asked,
// Meter::AnswerBefore) are for makes with page checksums and record searches. For the
// makes closed by an XOR and a sum byte: xor (a wrong XOR byte; checksum spoils the sum).
// For the makes whose answers repeat the request's head: start, command and length (the
// answer's start byte, command or data length wrong under a right checksum). For block- and
// flag-framed makes: blocks (a complete frame of fewer blocks), function (another function
// code), unclosed (a frame without its closing flag) and chatter (bytes that keep coming).
// Three kinds change only the delivery: late (the whole answer after ms=N milliseconds,
// default 1500), pieces (the answer in pieces of 4 bytes, ms=N apart, default 30) and slow
// (the answer in two halves, kSlowPauseMs apart: a slow meter). byte: only the answer's
// first byte (makes without frame checks, whose reader takes any reply). future: an archive
// record's stamp moved to 2099 under right checks (Make::StampFuture; TEM-104).
#pragma once

#include <string>
#include <vector>

#include "standins/metersim/sim_make.h"

namespace metersim {

enum class FaultKind {
  Silence, Garbage, Checksum, Short, Address, Error, Noise, Colon, CarriageReturn, Data, Before,
  Xor, Command, Late, Pieces, Blocks, Function, Unclosed, Chatter, Start, Length, Slow, FirstByte, Future
};

// The pause inside a slow answer: long against a byte's time, short against a port's wait.
const int kSlowPauseMs = 500;

struct FaultRule {
  FaultKind kind = FaultKind::Silence;
  std::string command;  // prefix; empty: every command
  int address = -1;     // -1: every address
  std::string make;     // the make's key; empty: every make
  int from = 1;
  int count = 1;  // 0: without end
  int seen = 0;   // matching requests so far
  int ms = -1;    // late, pieces: the delay (-1: the kind's default)
};

// Parses one rule; false (and `error`) when it is not one.
bool ParseFault(const std::string& text, FaultRule* out, std::string* error);

// Counts the request against every rule; the first rule whose turn it is gives the fault.
// Returns false when no rule applies.
// `ms`, when given, gets the picked rule's delay (its default when unset). `make` is the
// request's make (rules naming another make pass it by).
bool PickFault(std::vector<FaultRule>& rules, const std::string& command, int address, FaultKind* kind,
               int* ms = nullptr, const std::string& make = std::string());

// The answer the line sends under `kind` (empty: nothing).
Bytes ApplyFault(FaultKind kind, const Make& make, Meter& meter, const Bytes& request, const Bytes& answer,
                 int address, unsigned* seed);

}  // namespace metersim
