#include "sensitivity_path_service.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace host
