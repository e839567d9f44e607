// Test fixture of the history service: the rig of history_rig.h, the service's log lines
// in memory, the announcements and system-log actions recorded, and a virtual clock.
#pragma once

#include <gtest/gtest.h>
#include <syslog.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "services/history/history_records.h"
#include "services/history/testing/history_rig.h"
#include "base/testing/jsonrpc_test_client.h"
#include "base/pyvalue.h"

namespace services::testing {

class HistoryFixture : public ::testing::Test, public HistoryRig {
 protected:
  static constexpr double kStart = 1700000000.0;  // 2023-11-14 22:13:20 UTC

  HistoryFixture()
      : HistoryRig(R"({"db": {"sensorset": "selected"}, "syslog": {"sensorset": "selected"},
                       "archive": {"enabled": false, "period": 10}, "sensors": {}})") {}

  void SetUp() override {
    history_logger().set_level(host::log::DEBUG);
    history_logger().add_handler(log);
    qe.subscribe("", "EventHistoryUpdate", sentrel::make_handler(this, "updates", [this](sentrel::Message& m) {
      update_senders.push_back(m.sender().source_name());
      return Json::Value();
    }));
    qa.subscribe("", "EventSyslog", sentrel::make_handler(this, "syslog", [this](sentrel::Message& m) {
      auto& e = dynamic_cast<sentrel::EventSyslog&>(m);
      syslog_lines.emplace_back(e.priority, e.text);
      syslog_senders.push_back(m.sender().source_name());
      return Json::Value();
    }));
  }

  void TearDown() override {
    drain();
    qe.unsubscribe("", "EventHistoryUpdate", sentrel::make_handler(this, "updates", nullptr));
    qa.unsubscribe("", "EventSyslog", sentrel::make_handler(this, "syslog", nullptr));
    history_logger().remove_handler(log);
    history_logger().set_level(host::log::NOTSET);
  }

  // A sensor record written and the sensor loaded, then the record made running (so the
  // change event finds the sensor loaded, as the sensor manager's own loading does).
  std::shared_ptr<FlaggedSensor> add_sensor(const std::string& id, const std::string& name,
                                            const std::string& flags_json = "{}",
                                            const std::string& alias = "") {
    Json::Value rec = sentrel::testing::record("SensorFlagged", alias.empty() ? id : alias);
    rec["view"]["name"] = name;
    rec["history"] = host::testing::parse_json(flags_json);
    EXPECT_TRUE(conf->write_config({"sensors", id}, rec, false));
    EXPECT_TRUE(hub->load_sensor(id, rec));
    conf->confirm_path({"sensors", id});
    return std::dynamic_pointer_cast<FlaggedSensor>(hub->get_sensor_by_id(id));
  }

  // Every stored row.
  Json::Value rows() { return db->get_history_server(-1, {1, 2, 10, 11, 16, 32, 138}, 10000); }
  // The stored rows (of one type, or all) without id and description:
  // [name, value, state, caption, type, timestamp].
  std::vector<std::string> row_texts(int type = 0) {
    std::vector<std::string> out;
    for (const Json::Value& r : rows()) {
      if (type && r[5] != type) continue;
      Json::Value short_row(Json::arrayValue);
      for (int c = 1; c <= 6; ++c) short_row.append(r[c]);
      out.push_back(host::py_repr(short_row));
    }
    return out;
  }
  size_t logged(const std::string& msg) const { return log->count(msg); }

  VirtualClock clock{kStart};
  std::shared_ptr<host::log::MemoryHandler> log = std::make_shared<host::log::MemoryHandler>();
  std::vector<std::string> update_senders;
  std::vector<std::pair<int, std::string>> syslog_lines;
  std::vector<std::string> syslog_senders;
};

}  // namespace services::testing
