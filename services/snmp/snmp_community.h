// Communities of the SNMP service as they go into configuration files of net-snmp programs.
//
// clean_community() is a community's text form (a non-text value as the configuration's text
// form) with every carriage return and line feed taken out, so a directive stays on its line.
// community_refusal() tells why a cleaned community cannot go into such a file ("" when it
// can): an empty one, or one holding white space, '#', a quote or a control character, would
// end the directive early or add words to it (a second word of "rocommunity" limits the
// sources the daemon answers). Messages never hold the community itself (it is a secret).
#pragma once

#include <json/value.h>

#include <string>

namespace services {

std::string clean_community(const Json::Value& value);
std::string community_refusal(const std::string& community);

}  // namespace services
