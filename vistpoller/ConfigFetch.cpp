/*
 * Asks the configuration service on this machine for the settings of one uuid and turns the
 * JSON-RPC reply into the fields of a driver or of a bus record. Both entry points share one path:
 * a request with a new id, fetch, the check of the reply's envelope, then settingsFromResult,
 * whose MeterSettings goes to applySettings or fillBusConfig. A request that could not be sent
 * leaves the target as it was, while a reply that fails the check ends in requestExit.
 */
#include "vistpoller/ConfigFetch.h"

#include <json/reader.h>

#include <cstdlib>
#include <iostream>
#include <memory>

#include "common/address_text.h"
#include "common/json_text.h"
#include "common/stop_request.h"
#include "common/syspaths.h"
#include "jsonrpc/jsonrpc_httpclient.h"
#include "vistpoller/ExitRequest.h"
#include "vistpoller/SerialLine.h"

namespace {

// The id ties a reply to its request. The counters are stepped without a lock, so two threads must
// not make requests of the same kind at once.
unsigned gDriverRequestId = 1000;
unsigned gBusRequestId = 1000;

// A JSON value as an unsigned 32-bit number: a whole number in range, or a decimal string
// of one; anything else reads as missing (0).
uint32_t readUInt(const Json::Value& v) {
  if (v.isUInt()) return v.asUInt();
  if (v.isString()) {
    const std::string s = v.asString();
    // Ten digits hold the largest value, 4294967295, and keep strtoull far from overflow.
    // "4294967296" also has ten digits and is turned to 0 by the range test below.
    if (s.empty() || s.size() > 10) return 0;
    for (char c : s)
      if (c < '0' || c > '9') return 0;
    const unsigned long long n = std::strtoull(s.c_str(), nullptr, 10);
    return n <= 0xFFFFFFFFull ? static_cast<uint32_t>(n) : 0;
  }
  return 0;
}

// "serial": a whole number of 32 bits or a decimal text of one (common/address_text.h);
// missing reads as 0. Anything else is no address: false, and 0.
bool readSerial(const Json::Value& v, uint32_t* serial) {
  *serial = 0;
  // A missing serial is accepted as 0, while a value such as -5 gives false with the same 0, so
  // callers need the returned flag to tell the two apart.
  if (v.isNull()) return true;
  if (v.isUInt()) {
    *serial = v.asUInt();
    return true;
  }
  return v.isString() && addresstext::ParseAddressText(v.asString(), 0, UINT32_MAX, serial);
}

std::string readString(const Json::Value& v) { return v.isString() ? v.asString() : std::string(); }

// Gives a null value when the object is no object or lacks the name, so lookups can be chained
// without checks: with no "port_params", its "name" simply reads as empty. The reference points
// into `object` or to the shared null, so `object` must outlive it.
const Json::Value& member(const Json::Value& object, const char* name) {
  static const Json::Value kNull;
  if (!object.isObject()) return kNull;
  const Json::Value* found = object.find(name, name + std::char_traits<char>::length(name));
  return found ? *found : kNull;
}

[[noreturn]] void failReceive() {
  std::cerr << "Parse error!" << std::endl;
  std::cerr << "Error while receiving data!" << std::endl;
  requestExit(1);
}

// Sends the request; false when it could not be sent. Ends the process on a bad reply.
bool fetch(const std::string& request, unsigned id, bool echo, Json::Value* result) {
  std::string reply;
  {
    Json::Rpc::HttpClient client(configServiceAddress());
    const int rc = client.Send(request);
    // A transfer ended by the stop request says nothing about the service.
    stopreq::throwIfRequested();
    if (rc == -1) {
      std::cerr << "Error while sending data!" << std::endl;
      return false;
    }
    if (client.Recv(reply) < 0) reply.clear();  // nothing came: an empty reply
  }
  if (echo) std::cout << "Received: " << reply << std::endl;
  // An empty reply fails this check too, so a failed receive ends the process, whereas a failed
  // send returns false to the caller.
  if (!readConfigReply(reply, id, result)) failReceive();
  return true;
}

}  // namespace

// The host is fixed to loopback; only the port can vary.
std::string configServiceAddress() {
  return "http://127.0.0.1:" + std::to_string(syspaths::port("HMCONFIG", 8082)) + "/";
}

std::string configRequest(const std::string& uuid, unsigned id) {
  Json::Value req(Json::objectValue);
  req["jsonrpc"] = "2.0";
  req["id"] = id;
  req["method"] = "get_config";
  // The parameters are positional: an array whose one element is the uuid.
  req["params"] = Json::Value(Json::arrayValue);
  req["params"].append(uuid);
  return jsontext::write(req);
}

// Accepts only an object with version "2.0" and the id that was sent, and writes *result only
// then. A reply without "result" still passes and gives null, from which the settings read as
// empty names and zero speeds.
bool readConfigReply(const std::string& text, unsigned id, Json::Value* result) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &root, nullptr)) return false;
  } catch (const std::exception&) {
    return false;  // past the reader's nesting limit
  }
  if (!root.isObject()) return false;
  const Json::Value& version = member(root, "jsonrpc");
  const Json::Value& rid = member(root, "id");
  if (!version.isString() || version.asString() != "2.0") return false;
  if (!rid.isUInt() || rid.asUInt() != id) return false;
  *result = member(root, "result");
  return true;
}

MeterSettings settingsFromResult(const Json::Value& result) {
  MeterSettings s;
  const Json::Value& port = member(result, "port_params");
  const Json::Value& systems = member(result, "systems");
  const Json::Value& serial = member(result, "serial");
  s.serialUsable = readSerial(serial, &s.serial);
  // The text is stored even when readSerial refused the value.
  s.serialText = jsontext::write(serial);
  s.portName = readString(member(port, "name"));
  s.manufacturer = readString(member(result, "manufacturer"));
  for (int i = 0; i < 6; ++i) {
    const std::string key = "system_" + std::to_string(i + 1) + "_type";
    s.systemTypes[i] = readString(member(systems, key.c_str()));
  }
  s.portAlias = readString(member(result, "port_alias"));
  s.speed = readUInt(member(result, "speed"));
  s.portSpeed = readUInt(member(port, "speed"));
  s.parity = readString(member(port, "parity"));
  return s;
}

// A speed that speedCodeOfBaud does not know gets code 1, so the code alone cannot show that the
// speed was unknown; the callers store 0 as the plain speed for that.
int32_t driverSpeedCode(uint32_t baud) {
  const int code = speedCodeOfBaud(baud);
  return code < 0 ? 1 : code;
}

// For a bus, 1200 is set to code 1 without asking the table.
int32_t busSpeedCode(uint32_t baud) { return baud == 1200 ? 1 : driverSpeedCode(baud); }

// The match is exact, so an empty or unlisted alias gives true.
bool pauseFlagOfAlias(const std::string& alias) {
  static const char* const kUnpaused[] = {"serial232.0", "serial485.4", "serial232.D", "serial485.1",
                                          "serial485.2"};
  for (const char* a : kUnpaused)
    if (alias == a) return false;
  return true;
}

// Only a capital "E" gives 1; a missing parity, or "e", gives 2.
int32_t parityCode(const std::string& parity) { return parity == "E" ? 1 : 2; }

void applySettings(const MeterSettings& s, HCDBaseDriver& driver) {
  driver.setConfiguredSerial(s.serial, s.serialUsable, s.serialText);
  driver.dev = s.portName;
  driver.km56iFlag = s.manufacturer == "km-5-6i";
  for (int i = 0; i < 6; ++i)
    if (!s.systemTypes[i].empty()) ++driver.subsystem_count;
  for (unsigned i = 0; i < 6; ++i) driver.setSystemType(i, s.systemTypes[i]);
  driver.pauseFlag = pauseFlagOfAlias(s.portAlias);
  driver.tc_baud = driverSpeedCode(s.portSpeed);
  driver.tc_speed = speedCodeOfBaud(s.portSpeed) < 0 ? 0 : s.portSpeed;
  driver.tc_parity = parityCode(s.parity);
}

void fillBusConfig(const std::string& uuid, const MeterSettings& s, BusConfig& record) {
  record.uuid = uuid;
  record.serial = s.serial;
  record.serialUsable = s.serialUsable;
  record.serialText = s.serialText;
  record.portName = s.portName;
  record.manufacturer = s.manufacturer;
  record.subsystemCount = 0;
  for (int i = 0; i < 6; ++i) {
    record.systemTypes[i] = s.systemTypes[i];
    if (!s.systemTypes[i].empty()) ++record.subsystemCount;
  }
  // The meter's own speed goes before the port's: 2400 with a port speed of 9600 gives 2400, and 0
  // or a missing value falls back to 9600. applySettings looks at the port's speed alone.
  const uint32_t baud = s.speed != 0 ? s.speed : s.portSpeed;
  record.speed = busSpeedCode(baud);
  record.baud = speedCodeOfBaud(baud) < 0 ? 0 : baud;
  record.parity = parityCode(s.parity);
}

void rpcGetConfig(HCDBaseDriver& driver) {
  const unsigned id = gDriverRequestId++;
  const std::string request = configRequest(driver.getUUID(), id);
  std::cout << "Query is: " << request << std::endl;
  Json::Value result;
  if (!fetch(request, id, true, &result)) return;
  applySettings(settingsFromResult(result), driver);
  // The cast prints the number as signed: 4294967295 shows as -1.
  std::cout << "tc_sernum: " << static_cast<int32_t>(driver.tc_sernum) << std::endl;
  std::cout << "dev: " << driver.dev << std::endl;
  std::cout << "manufacturer = " << readString(member(result, "manufacturer")) << std::endl;
  std::cout << "subsystem_count = " << driver.subsystem_count << std::endl;
  std::cout << "tc_baud: " << driver.tc_baud << std::endl;
  std::cout << "dev: " << driver.dev << std::endl;
  std::cout << "tc_parity: " << driver.tc_parity << std::endl;
}

void rpcGetBusConfig(const std::string& uuid, BusConfig& record) {
  const unsigned id = gBusRequestId++;
  Json::Value result;
  // Echo is off, so the reply is not printed here as it is for a driver. On false the record keeps
  // all its old values, uuid included.
  if (!fetch(configRequest(uuid, id), id, false, &result)) return;
  fillBusConfig(uuid, settingsFromResult(result), record);
  std::cout << "serial: " << record.serial << std::endl;
  std::cout << "port_name: " << record.portName << std::endl;
  std::cout << "manufacturer = " << record.manufacturer << std::endl;
  std::cout << "subsystem_count = " << record.subsystemCount << std::endl;
  std::cout << "speed: " << record.speed << std::endl;
  std::cout << "dev: " << record.portName << std::endl;
  std::cout << "tc_parity: " << record.parity << std::endl;
}
