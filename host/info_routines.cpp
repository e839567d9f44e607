/*
 * Collects identity, revision and boot-loader values into a local JSON object, then replaces the
 * shared one in a single step under the lock. A concurrent get() therefore sees the old set or the
 * new one, and slow reads do not hold it up.
 */
#include "host/info_routines.h"

#include <fstream>
#include <stdexcept>

#include "sentrel/confstore.h"
#include "host/fw_env_cache.h"
#include "common/syspaths.h"

namespace host {

namespace {
std::string trim(const std::string& s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  // Without this return, an all-blank text would hand npos to substr() as the start, which throws.
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}
}  // namespace

void INFORoutines::update() {
  if (!confman_) throw std::runtime_error("no configuration manager");
  Json::Value a(Json::objectValue);
  Json::Value info = confman_->read_config({"info"});
  if (!info.isObject()) info = Json::Value(Json::objectValue);
  bool filled = true;
  for (const char* key : {"id", "address", "owner", "installer", "responsible", "comments"}) {
    // A missing key becomes an empty text, which turns "filled" false.
    Json::Value v = info.get(key, "");
    a[std::string(key) == "comments" ? "comments_str" : key] = v;
    if (!v.isString() || v.asString().empty()) filled = false;
  }
  a["filled"] = filled;
  a["config_revision"] = confman_->read_config({"system", "config_revision"});
  std::ifstream svn(syspaths::path(SVNBUILD_PATH));
  std::string line;
  if (svn && std::getline(svn, line)) a["svn_revision"] = trim(line);
  try {
    // The inner read gives the suffix: "1" leads to fwinfo1. If either read throws, fw_name stays
    // unset.
    a["fw_name"] = fw_printenv("fwinfo" + fw_printenv("active", true), true);
  } catch (const std::exception&) {
  }
  for (auto [attr, var] : {std::pair<const char*, const char*>{"crypto_id", "cid"}, {"boardno", "boardno"}}) {
    try {
      a[attr] = fw_printenv(var, true);
    } catch (const std::exception&) {
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  attrs_ = a;
}

Json::Value INFORoutines::get(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!attrs_.isMember(name)) throw std::out_of_range("no information " + name);
  return attrs_[name];
}

}  // namespace host
