// One stored notification entry (JSON text) through both of its readers:
//  - the notification service's builder (services/notification_parser.h) on a real sensor
//    manager holding one controller sensor "CNT"; an entry that builds has its triggers
//    unregistered again at once;
//  - the operator tools' reader (scripts/stuff/notification_parser.h), then serialize() of
//    the record it read. What serialize() writes must read back to a record that writes the
//    same entry again: the tools store exactly that text.
// Both may refuse an entry only with the errors their headers name (std::runtime_error or
// std::logic_error kinds); anything else, jsoncpp's own type errors included, escapes and
// counts as a crash.
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "services/notification/testing/alertsvc_rig.h"
#include "sentrel/events.h"
#include "services/notification/live_notification_parser.h"
#include "services/notification/notification_service.h"
#include "sentrel/testing/sensorhub_testing.h"
#include "scripts/stuff/notification_record_parser.h"

namespace {

struct Service : services::testing::AlertRig {
  Service() {
    build_managers();
    const Json::Value cnt = sentrel::testing::record("SensorTest", "CNT");
    sensors_conf.write_config({"sensors", "cnt"}, cnt);
    if (!hub->load_sensor("cnt", cnt)) std::abort();
    hub->put_value_pair("cnt", sentrel::ValuePair("armed", "norm"), true);
    service = std::make_shared<services::ServiceNotification>(sm);
  }

  std::shared_ptr<services::ServiceNotification> service;
};

void build_in_service(Service& s, const Json::Value& entry) {
  try {
    services::NotificationPtr n = services::NotificationConfParser(*s.service, "n1", entry).parse();
    n->unregister_triggers();
  } catch (const std::runtime_error&) {
  } catch (const std::logic_error&) {
  }
}

void read_in_tools(const Json::Value& entry) {
  Json::Value written;
  try {
    written = alerttool::NotificationConfParser("n1", entry).parse()->serialize();
  } catch (const std::runtime_error&) {
    return;
  }
  std::unique_ptr<alerttool::NotificationData> again;
  try {
    again = alerttool::NotificationConfParser("n1", written).parse();
  } catch (const std::runtime_error&) {
    std::abort();  // the tools refuse what they wrote themselves
  }
  if (again->serialize() != written) std::abort();
  again->format_conditions();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Service* service = new Service();
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> reader(b.newCharReader());
  Json::Value entry;
  const char* text = reinterpret_cast<const char*>(data);
  if (!reader->parse(text, text + size, &entry, nullptr)) return 0;
  build_in_service(*service, entry);
  read_in_tools(entry);
  return 0;
}
