// The sub-agent's sensor table "qrvAllSensorTable": one row per sensor of the sensor
// manager, in alias order, with the columns alias (2), name (3), enabled (4), security
// type (5), unit (6), state (7) and value (8), each the text form of what the sensor
// manager gives (host::py_str: 23.5, "20.0", "-2147483648", "None", "True").
//
// update() rebuilds the whole table with two requests to the sensor manager
// (get_all_sensors_views, then get_value_pairs of all ids); update_values() refreshes the
// state and value of the rows marked by set_update_flag(alias) with one get_value_pairs
// request for all of them. Rows are numbered 1, 2, 3, ... at each rebuild.
//
// A sensor whose view is empty (the sensor manager could not make it) is left out of the
// table and logged; a view lacking one of the five entries gives the empty text in that
// cell. Sensors that share an alias get one row each, in id order after the alias; a mark
// for that alias marks all of them.
//
// Failures: update() and update_values() pass every failure of the sensor manager on, the
// table staying as far as it got (a failed rebuild may leave fewer rows; a failed refresh
// keeps the marks of the rows it did not refresh). set_update_flag() never fails: an alias
// without a row is logged as "can't find sensor {alias}".
//
// Threads: no lock of its own. The owner (SNMPAgentX) holds its lock around every call;
// update() and update_values() run on the main thread, set_update_flag() on the reader's.
#pragma once

#include <json/value.h>

#include <map>
#include <string>
#include <vector>

#include "services/agentx/agentx_library.h"
#include "jsonrpc/jsonrpc_proxy.h"
#include "base/logging.h"

namespace agentx {

// The state and value cells of one row, with the row's refresh mark.
class SensorValueStateOIDs {
 public:
  // Writes the pair's state into column 7 and its value into column 8; unmarked.
  SensorValueStateOIDs(std::string id, SnmpTableRow& row, const Json::Value& value_state_pair);

  const std::string& id() const { return id_; }
  bool need_to_update() const { return need_to_update_; }
  void set_update_flag() { need_to_update_ = true; }
  // Takes a new (value, state) pair, writes it into the row and clears the mark.
  void update(const Json::Value& value_state_pair);

 private:
  void update_row();

  std::string id_;
  SnmpTableRow* row_;
  std::string value_;
  std::string state_;
  bool need_to_update_ = false;
};

class SensorsTable {
 public:
  static constexpr int kFirstColumn = 2;
  static constexpr int kLastColumn = 8;

  // Registers the table, with no rows, through `agent`; `sensors` is the sensor manager.
  SensorsTable(AgentLibrary& agent, Json::Rpc::Proxy& sensors);

  void update();
  void update_values();
  void set_update_flag(const std::string& alias);

  // The ids of `views` (id -> view) in row order: by the text of their "alias" entry,
  // byte by byte (upper case before lower case, "T10" before "T2"), ids of one alias in
  // the map's order.
  static std::vector<std::string> get_sorted_ids(const Json::Value& views);

  // The records, by alias (for tests and the benchmark).
  const std::map<std::string, std::vector<SensorValueStateOIDs>>& records() const { return records_; }

 private:
  host::log::Logger& logger_;
  Json::Rpc::Proxy& sensors_;
  SnmpTable& table_;
  std::map<std::string, std::vector<SensorValueStateOIDs>> records_;
};

// The text of a view entry or pair element as a cell shows it: the text form of the
// value, the empty text when it is missing.
std::string cell_text(const Json::Value& view, const char* key);

}  // namespace agentx
