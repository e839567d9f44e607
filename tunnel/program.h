// Pieces of the tunnel programs' main functions: the -M option, the eth0 hardware
// address, and waiting for SIGINT or SIGTERM. Initial thread only.
#pragma once

#include <cstdint>

class KTLConnectionManager;

// Option callback for KTLConnectionManager::parseArguments: handles -M <mac>.
bool parseMacOption(char**& position);
// The bytes of a -M given on the command line; false when none was given.
bool macOptionValue(uint8_t mac[6]);
// Parses "%x:%x:%x:%x:%x:%x", each at most ff.
bool parseMac(const char* text, uint8_t mac[6]);
// True when argv holds a -M option (so eth0 need not be read).
bool hasMacOption(char** argv);
// Reads the hardware address of `interface`; false when it cannot be read.
bool readInterfaceMac(const char* interface, uint8_t mac[6]);

// Blocks SIGINT, SIGTERM and SIGHUP and installs the flag handler: call before start()
// so every thread the program creates inherits the blocked mask.
void prepareTerminationSignals();
// Prints "Press ^C to quit" and waits until SIGINT or SIGTERM arrived.
void waitForTermination();

// Starts the manager, waits for SIGINT or SIGTERM and stops it. Exit status: 0 after a
// normal stop; 1 when start failed ("Error starting connection manager: ..." on stderr).
int runUntilTerminated(KTLConnectionManager& manager);
