// The archive line, the one record form of every archive file the daemon writes:
//   <unix seconds>,<quality>,<value with six decimals>\n     e.g. "1489500000,192,7.000000\n"
// and the reader that finds the newest record time in an archive file's text.
//
// Times are 64-bit on every board (the text is the same on the 32-bit target). Pure
// functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>

// Empty when `value` is not a finite number: such a value has no archive line.
std::string formatArchiveLine(int64_t time, int quality, double value);

// The largest positive record time among the lines of `in` (the number each line starts
// with; lines that start otherwise are skipped) that is not later than `latest`; 0 when
// there is none. Lines dated later are a meter's lie and never a resume point. Text after
// the last newline is no line: a write cut short, which the next append cuts off.
int64_t lastArchiveTimestampIn(std::istream& in, int64_t latest = INT64_MAX);
// The same for the rest of the open file `fd` (read to its end, never held whole); only the
// first kArchiveLineKeep bytes of a line are looked at.
int64_t lastArchiveTimestampInFd(int fd, int64_t latest = INT64_MAX);
extern const size_t kArchiveLineKeep;
