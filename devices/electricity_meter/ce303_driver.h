// CE303Driver ("ce303"): the CE303 reads the values of its group table in group requests
// of at most `max_group_size` commands (setting "max_group_size", default 3) and its
// journals and maximum power one command at a time (the base's get_values).
//
// One cycle: the identification, then update_group(), then update_values(). A failure
// that leaves the group step (a max_group_size that is no whole number) ends the cycle
// before the single commands; the polling thread logs it ("update_values exception").
// A max_group_size below 1 is taken as 1 (one warning at construction): groups of
// nothing would be sent for ever.
//
// get_group() logs everything at debug level: a failed group costs only its commands'
// values (null, "Can't get value {0}"), a value its reply cannot give is null with
// "convert error: {0}, {1}". Threads as CE30XMeterDriver.
#pragma once

#include "devices/electricity_meter/emeterdrv.h"

namespace emeter {

class CE303Driver : public CE30XMeterDriver {
 public:
  CE303Driver(sentrel::ConfigAccess& confstore, Json::Value conf);

  std::string class_name() const override { return "CE303Driver"; }
  std::string NAME() const override { return "ce303"; }
  RowTable value_cmds() const override { return ce303_value_cmds(); }
  static RowTable group_value_cmds() { return ce303_group_value_cmds(); }

  const Json::Value& max_group_size() const { return max_group_size_; }

  // The registered values of the group table, read in group requests.
  NamedValues get_group();
  void update_group();
  void update() override;

  // Consecutive slices of `items` of `group_size` (the last one shorter).
  template <class T>
  static std::vector<std::vector<T>> create_group(const std::vector<T>& items, size_t group_size) {
    std::vector<std::vector<T>> groups;
    for (size_t i = 0; i < items.size(); i += group_size)
      groups.emplace_back(items.begin() + i, items.begin() + std::min(items.size(), i + group_size));
    return groups;
  }

 private:
  Json::Value max_group_size_;
};

}  // namespace emeter
