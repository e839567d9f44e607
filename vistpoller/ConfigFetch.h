// A meter's settings from the local configuration service: JSON-RPC 2.0 "get_config" over
// HTTP to http://127.0.0.1:<CTL_PORT_HMCONFIG, 8082>/, params an array of one meter
// identifier, ids from a per-form counter starting at 1000.
//
// rpcGetConfig fills a driver (normal mode, and the bus wrappers for each of their
// drivers); rpcGetBusConfig fills the BusConfig record of one meter (single-bus mode).
// Both print what they read on standard output. When the request cannot be sent (the
// client has no address) they print "Error while sending data!" on standard error and
// leave everything unchanged. Any reply that is not a JSON-RPC 2.0 answer to this very
// request (nothing received, not JSON, another "id" or "jsonrpc") prints "Parse error!"
// and "Error while receiving data!" on standard error and ends the process with exit
// status 1 (requestExit, ExitRequest.h), before any meter is polled. Members of another
// JSON type never fail: a decimal string reads as its number, anything else as missing (0
// or ""); but a "serial" that is no address (a text that is no number, a negative or
// broken number) leaves its meter unpolled (HCDBaseDriver::setConfiguredSerial) rather
// than addressing meter 0.
//
// Daemon thread only; each call blocks until its HTTP exchange ends (the client's time-outs),
// or throws stopreq::Stopped when the process is asked to stop meanwhile.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>

#include "vistpoller/HCDBaseDriver.h"

// One meter's settings in single-bus mode.
struct BusConfig {
  std::string uuid;
  uint32_t serial = 0;
  bool serialUsable = true;  // false: "serial" was no address (serialText: its JSON text)
  std::string serialText;
  std::string manufacturer;
  std::string portName;
  int32_t subsystemCount = 0;
  int32_t parity = 0;  // 1 for "E", else 2
  int32_t speed = 0;   // speed code, bus form
  unsigned baud = 0;   // the configured line speed in baud (0: none)
  std::string systemTypes[6];
};

// What the daemon reads from "result".
struct MeterSettings {
  uint32_t serial = 0;
  bool serialUsable = true;  // false: "serial" was no address (serialText: its JSON text)
  std::string serialText;
  std::string portName;
  std::string manufacturer;
  std::string systemTypes[6];
  std::string portAlias;
  uint32_t speed = 0;      // "speed"
  uint32_t portSpeed = 0;  // "port_params"."speed"
  std::string parity;      // "port_params"."parity"
};

// The request text for `uuid` with `id`.
std::string configRequest(const std::string& uuid, unsigned id);
// True when `text` is a JSON object with "jsonrpc" "2.0" and "id" `id`; `*result` is then
// its "result" (null when missing).
bool readConfigReply(const std::string& text, unsigned id, Json::Value* result);
// The members of a "result" (anything; a non-object reads as all missing).
MeterSettings settingsFromResult(const Json::Value& result);

// Speed codes: the driver form (1200 -> 0) and the bus form (1200 -> 1); 1 for others.
int32_t driverSpeedCode(uint32_t baud);
int32_t busSpeedCode(uint32_t baud);
// Pause flag of a port alias: false only for the five lines no outside program pauses.
bool pauseFlagOfAlias(const std::string& alias);
int32_t parityCode(const std::string& parity);

// The service's address, http://127.0.0.1:<port>/.
std::string configServiceAddress();

// Stores `s` into the driver as rpcGetConfig does (subsystem_count is added to).
void applySettings(const MeterSettings& s, HCDBaseDriver& driver);
void fillBusConfig(const std::string& uuid, const MeterSettings& s, BusConfig& record);

void rpcGetConfig(HCDBaseDriver& driver);
void rpcGetBusConfig(const std::string& uuid, BusConfig& record);
