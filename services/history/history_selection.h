// SensorsHistoryConfig: which sensors the history service journals, archives and mirrors,
// taken from the "history" flags of the sensors' view dictionaries.
//
// Four sets of sensor ids, one per flag: "archive" -> archive_ids, "state" ->
// change_state_ids, "value" -> change_value_ids, "syslog" -> syslog_ids. A flag counts when
// it tests true (a missing flag, null, false, 0, "" are off; the text "false" is on).
//
// update() builds the new sets aside and puts them in place at once, so a reader on another
// thread (the event consumer, the archive thread) sees either the old sets or the new ones,
// never a half-built mix; when update() fails (a "history" entry that tests true but is no
// map) the old sets stay whole. sets() hands out the sets in force; they never change after.
// update_one() takes in the view of one sensor (one added at run time) and keeps every other
// sensor's entries as they are, without the views of all sensors.
#pragma once

#include <json/value.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace services {

class SensorsHistoryConfig {
 public:
  struct Sets {
    std::set<std::string> archive_ids;
    std::set<std::string> change_state_ids;
    std::set<std::string> change_value_ids;
    std::set<std::string> syslog_ids;
    std::set<std::string> seen_ids;  // every sensor of the views the sets were built from
  };

  SensorsHistoryConfig();

  // Every set empty.
  void clear();
  // `sensors_config`: sensor id -> view dictionary. Throws std::runtime_error for a
  // "history" entry that tests true and is no map.
  void update(const Json::Value& sensors_config);
  // Sensor `id` as update() would take it with `view` as its entry; the other sensors'
  // entries stay. Throws as update() does; the sets then stay whole.
  void update_one(const std::string& id, const Json::Value& view);

  std::shared_ptr<const Sets> sets() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Sets> sets_;
};

}  // namespace services
