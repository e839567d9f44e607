#include "host/sensitivity_path_service.h"

#include <gtest/gtest.h>

#include "sentrel/msgqueue.h"

namespace host {
namespace {

Json::Value changes(std::initializer_list<std::vector<const char*>> paths) {
  Json::Value list(Json::arrayValue);
  for (const auto& p : paths) {
    Json::Value rec(Json::objectValue);
    rec["status"] = "M";
    rec["path"] = Json::Value(Json::arrayValue);
    for (const char* k : p) rec["path"].append(k);
    list.append(rec);
  }
  return list;
}

TEST(SensitivityPathService, ChangeTouchesAFollowedPath) {
  const std::vector<sentrel::ConfigPath> follow = {{"1w"}, {"system", "hysteresis"}};
  struct Case {
    Json::Value changes;
    bool touches;
  };
  const std::vector<Case> cases = {
      {changes({{"1w", "enabled"}}), true},            // under a followed path
      {changes({{"1w"}}), true},                       // the path itself
      {changes({{"system"}}), true},                   // a parent of a followed path
      {changes({{"system", "timezone"}}), false},      // a sibling
      {changes({{"sensors", "x"}, {"1w"}}), true},     // any record of the list
      {changes({{"1wire"}}), false},                   // keys compare whole
      {Json::Value(Json::arrayValue), false},
      {Json::Value("garbage"), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SensitivityPathService::touches(c.changes, follow), c.touches) << c.changes.toStyledString();
}

TEST(SensitivityPathService, NodeChangedWhenARecordBeginsWithTheKey) {
  const Json::Value list = changes({{"sensors", "T1", "name"}, {"db"}});
  struct Case {
    sentrel::ConfigPath key;
    bool changed;
  };
  const std::vector<Case> cases = {
      {{"sensors"}, true},
      {{"sensors", "T1"}, true},
      {{"sensors", "T2"}, false},
      {{"db"}, true},
      {{"db", "enabled"}, false},  // the record is above the key, not under it
      {{"sens"}, false},           // keys compare whole
      {{}, true},                  // the root begins every path
  };
  for (const auto& c : cases) {
    Json::Value shown(Json::arrayValue);
    for (const auto& k : c.key) shown.append(k);
    EXPECT_EQ(SensitivityPathService::is_node_changed(list, c.key), c.changed)
        << shown.toStyledString();
  }
  // A plain-text key answers as the one-key path does.
  EXPECT_TRUE(SensitivityPathService::is_node_changed(list, std::string("db")));
  EXPECT_FALSE(SensitivityPathService::is_node_changed(list, std::string("archive")));
  EXPECT_FALSE(SensitivityPathService::is_node_changed(Json::Value("x"), std::string("db")));
}

class ModeRecorder : public SensitivityPathService {
 public:
  ModeRecorder(ServiceManager& sm, std::vector<std::string>& calls, std::string name)
      : SensitivityPathService(sm, {}), calls_(calls), name_(std::move(name)) {}
  void set_low_memory_mode(bool state) override {
    if (name_ == "broken") {
      calls_.push_back("broken throws");
      throw std::runtime_error("cannot switch");
    }
    // The manager stores the mode before it calls the services.
    calls_.push_back(name_ + (state ? " on" : " off") +
                     (is_low_memory_mode() == state ? "" : " (stale)"));
  }

 private:
  std::vector<std::string>& calls_;
  std::string name_;
};

TEST(SensitivityPathService, LowMemoryModeReachesStartedServicesInStartOrder) {
  sentrel::MessageQueue queue("events");
  ServiceManager sm;
  sm.queue_event = &queue;
  std::vector<std::string> calls;
  ModeRecorder a(sm, calls, "a"), b(sm, calls, "b"), idle(sm, calls, "idle");
  ModeRecorder broken(sm, calls, "broken");
  b.start();
  broken.start();
  a.start();
  EXPECT_FALSE(a.is_low_memory_mode());
  EXPECT_THROW(sm.set_low_memory_mode(true), std::runtime_error);
  EXPECT_TRUE(idle.is_low_memory_mode());  // the mode is the host's, started or not
  b.stop();
  broken.stop();
  sm.set_low_memory_mode(false);
  a.stop();
  sm.set_low_memory_mode(true);
  // A service that throws does not keep the ones after it from being switched.
  EXPECT_EQ(calls, (std::vector<std::string>{"b on", "broken throws", "a on", "a off"}));
}

}  // namespace
}  // namespace host
