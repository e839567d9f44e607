// The text form of a list of plug-in classes in the sensor manager's log lines: their
// names as a list, "['EventA', 'EventB']".
#pragma once

#include <json/value.h>

#include <string>

#include "base/pyvalue.h"

namespace sentrel {

template <class Classes>
std::string class_names_text(const Classes& classes) {
  Json::Value names(Json::arrayValue);
  for (const auto& c : classes) names.append(c->name);
  return host::py_repr(names);
}

}  // namespace sentrel
