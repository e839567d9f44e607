// The tunnel program's logger and the helper that keeps termination signals away
// from worker threads.
//
// One logger per process. logInit sets the verbosity (highest level printed) and the
// output (standard error or the log file); until the first logInit nothing is printed.
// Lines written to a file carry a "[date time] " stamp; every line gets exactly one
// newline from the logger. Printed messages are counted per level: start-up treats a
// printed level-0 message as fatal.
//
// Levels: 0 fatal, 1 error, 2 warning, 3 information, 4 debug.
// Thread-safe: one lock covers stamp, message, newline, flush and counter. The output
// is switched only on the initial thread before other threads exist.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

void logInit(int verbosity, FILE* output);
void logMessage(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logv(int level, const char* format, va_list args);
// How the tunnel's threads report an exception that ended their body (level 1); `what` is
// nullptr for one that is not a std::exception.
void logThreadEscape(const char* what);
// Printed messages of that level so far (0 for levels outside 0..255).
uint64_t logCount(int level);
int logVerbosity();
// Forgets the output (no more printing); used before a log file is closed.
void logDetach(FILE* output);

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread.
void blockTerminationSignals();
