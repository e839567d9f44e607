/*
 * Reduces a configured community to one line of text, then names the first reason, if any, that
 * bars it from a configuration file.
 */
#include "services/snmp/snmp_community.h"

#include "base/pyvalue.h"

namespace services {

std::string clean_community(const Json::Value& value) {
  std::string text = value.isString() ? value.asString() : host::py_str(value);
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') out.push_back(c);
  return out;
}

std::string community_refusal(const std::string& community) {
  if (community.empty()) return "is empty";
  // Reading the bytes as unsigned keeps UTF-8 letters, such as 0xC3 0xBC, out of the c < 0x20
  // test.
  for (unsigned char c : community) {
    if (c == ' ' || c == '\t' || c == '\v' || c == '\f') return "holds white space";
    if (c < 0x20 || c == 0x7f) return "holds a control character";
    if (c == '#') return "holds '#'";
    if (c == '"' || c == '\'') return "holds a quote";
  }
  return "";
}

}  // namespace services
