// INFORoutines: the controller's information as the central server receives it.
//
// update() reads, each time: the ['info'] texts "id", "address", "owner", "installer",
// "responsible" and "comments" (as comments_str); "filled" (true when all six are non-empty
// texts); ['system', 'config_revision']; the first line of /etc/svnbuild, trimmed
// (svn_revision); and the boot-loader variables fwinfo<active> (fw_name), cid (crypto_id) and
// boardno, read through the cached reader. A value that cannot be read is left unset, and
// get() of its name throws: the caller leaves it out. update() itself fails only without a
// configuration manager.
//
// Threads: update() and get() may run on different threads (one lock).
#pragma once

#include <json/value.h>

#include <mutex>
#include <string>

namespace sentrel {
class ConfigStore;
}

namespace host {

class INFORoutines {
 public:
  static constexpr const char* SVNBUILD_PATH = "/etc/svnbuild";
  explicit INFORoutines(sentrel::ConfigStore* confman) : confman_(confman) {}

  void update();
  // The attribute of that name; throws std::out_of_range when it is not set.
  Json::Value get(const std::string& name) const;

 private:
  sentrel::ConfigStore* confman_;
  mutable std::mutex mu_;
  Json::Value attrs_ = Json::Value(Json::objectValue);
};

}  // namespace host
