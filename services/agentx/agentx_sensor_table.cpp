/*
 * Fills the sensor table from the sensor manager's answers and keeps a record per row that can
 * rewrite its state and value cells. A rebuild fetches the views, sorts the ids by alias, fetches
 * the pairs, then makes each row and its record together. Marking only touches records; a later
 * update_values() gathers the marked ones, asks for their pairs in one call and lets each record
 * write its cells and clear its mark. Records point at rows, so both have to be emptied together.
 */
#include "services/agentx/agentx_sensor_table.h"

#include <algorithm>
#include <stdexcept>

#include "services/agentx/agentx_mib.h"
#include "base/pyvalue.h"

namespace agentx {
namespace {

// The columns hold state before value, the pairs value before state: element 0 goes to column 8
// and element 1 to column 7.
constexpr int kStateColumn = 7;
constexpr int kValueColumn = 8;
// The view entries of columns 2 to 6, in column order.
constexpr const char* kViewColumns[] = {"alias", "name", "enabled", "security_type", "dim"};

// The (value, state) pair as the sensor manager gives it: a list of two elements.
const Json::Value& pair_element(const Json::Value& pair, Json::ArrayIndex i) {
  // The shape is checked before indexing, so a text or a list of three ends in this exception.
  if (!pair.isArray() || pair.size() != 2) throw std::runtime_error("malformed value pair " + host::py_repr(pair));
  return pair[i];
}

std::string view_alias(const Json::Value& view) { return cell_text(view, "alias"); }

// Null and other non-objects count as empty too.
bool is_empty_view(const Json::Value& view) { return !view.isObject() || view.empty(); }

}  // namespace

std::string cell_text(const Json::Value& view, const char* key) {
  // Without the isMember test a missing key would read as null and show as "None" instead of the
  // empty text.
  if (!view.isObject() || !view.isMember(key)) return "";
  return host::py_str(view[key]);
}

SensorValueStateOIDs::SensorValueStateOIDs(std::string id, SnmpTableRow& row,
                                           const Json::Value& value_state_pair)
    : id_(std::move(id)),
      row_(&row),
      value_(host::py_str(pair_element(value_state_pair, 0))),
      state_(host::py_str(pair_element(value_state_pair, 1))) {
  update_row();
}

void SensorValueStateOIDs::update(const Json::Value& value_state_pair) {
  // Both texts are made before a member changes, so a malformed pair leaves the record, its cells
  // and its mark as they were.
  std::string value = host::py_str(pair_element(value_state_pair, 0));
  std::string state = host::py_str(pair_element(value_state_pair, 1));
  value_ = std::move(value);
  state_ = std::move(state);
  update_row();
  need_to_update_ = false;
}

void SensorValueStateOIDs::update_row() {
  row_->set_cell(kStateColumn, state_);
  row_->set_cell(kValueColumn, value_);
}

SensorsTable::SensorsTable(AgentLibrary& agent, Json::Rpc::Proxy& sensors)
    : logger_(host::log::get_logger("agentxsvc")),
      sensors_(sensors),
      table_(agent.register_table(kAllSensorTable.name, mib_oid(kAllSensorTable), kFirstColumn,
                                  kLastColumn)) {}

std::vector<std::string> SensorsTable::get_sorted_ids(const Json::Value& views) {
  std::vector<std::pair<std::string, std::string>> keyed;  // (alias, id) in the map's order
  for (auto it = views.begin(); it != views.end(); ++it) keyed.emplace_back(view_alias(*it), it.name());
  // Only aliases are compared. Being stable, the sort keeps equal aliases in the map's key order:
  // s2 "D", s1 "D", s0 "C" gives s0, s1, s2.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> ids;
  ids.reserve(keyed.size());
  for (auto& k : keyed) ids.push_back(std::move(k.second));
  return ids;
}

void SensorsTable::update() {
  // Emptied before the first request, so a failed rebuild shows no stale rows. Marks vanish with
  // the records.
  table_.clear();
  records_.clear();

  logger_.debug("get_all_sensors_views");
  const Json::Value all_views = sensors_.call("get_all_sensors_views");
  if (!all_views.isObject()) throw std::runtime_error("get_all_sensors_views gave no map");
  Json::Value views(Json::objectValue);
  for (auto it = all_views.begin(); it != all_views.end(); ++it) {
    if (is_empty_view(*it)) {
      logger_.warning("sensor " + it.name() + " has no view; left out of the table");
      continue;
    }
    views[it.name()] = *it;
  }

  logger_.debug("get_sorted_ids");
  const std::vector<std::string> ids = get_sorted_ids(views);

  logger_.debug("get_value_pairs");
  Json::Value id_list(Json::arrayValue);
  for (const std::string& id : ids) id_list.append(id);
  // The id list is a single argument, hence a list within a list: [["s1","s2"]].
  Json::Value params(Json::arrayValue);
  params.append(id_list);
  const Json::Value pairs = sensors_.call("get_value_pairs", params);
  if (!pairs.isObject()) throw std::runtime_error("get_value_pairs gave no map");

  std::int32_t n = 0;
  for (const std::string& id : ids) {
    ++n;
    HOST_LOG_DEBUG(logger_, "add row " + std::to_string(n));
    const Json::Value& view = views[id];
    // Checked before add_row(): if the third id has no pair, rows 1 and 2 stay and no third is
    // begun.
    if (!pairs.isMember(id)) throw std::runtime_error("get_value_pairs gave no pair for " + id);
    SnmpTableRow& row = table_.add_row(n);
    int column = kFirstColumn;
    // The five entries fill columns 2 to 6; the record made next writes 7 and 8.
    for (const char* key : kViewColumns) row.set_cell(column++, cell_text(view, key));
    records_[view_alias(view)].emplace_back(id, row, pairs[id]);
  }
}

void SensorsTable::update_values() {
  // These pointers into records_ hold because nothing below adds or removes a record.
  std::vector<SensorValueStateOIDs*> marked;
  for (auto& entry : records_)
    for (SensorValueStateOIDs& r : entry.second)
      if (r.need_to_update()) marked.push_back(&r);

  Json::Value id_list(Json::arrayValue);
  for (const SensorValueStateOIDs* r : marked) id_list.append(r->id());
  Json::Value params(Json::arrayValue);
  params.append(id_list);
  // The request goes out even when nothing is marked, with an empty id list.
  const Json::Value pairs = sensors_.call("get_value_pairs", params);
  if (!pairs.isObject()) throw std::runtime_error("get_value_pairs gave no map");

  for (SensorValueStateOIDs* r : marked) {
    HOST_LOG_DEBUG(logger_, "update sensor id " + r->id());
    if (!pairs.isMember(r->id())) throw std::runtime_error("get_value_pairs gave no pair for " + r->id());
    // Clears the mark of this record only, so a failure further on leaves the remaining ones
    // marked for the next attempt.
    r->update(pairs[r->id()]);
  }
}

void SensorsTable::set_update_flag(const std::string& alias) {
  auto it = records_.find(alias);
  if (it == records_.end()) {
    logger_.error("can't find sensor " + alias);
    return;
  }
  for (SensorValueStateOIDs& r : it->second) r.set_update_flag();
}

}  // namespace agentx
