/*
 * Forwards every call unchanged to the ConfigStore held by reference, adding no locking or error
 * handling of its own, so the store must outlive the adapter. Keeping the bodies here lets the
 * header manage with a forward declaration of ConfigStore.
 */
#include "sentrel/config_access.h"

#include "sentrel/confstore.h"

namespace sentrel {

Json::Value ConfigStoreAccess::read_config(const ConfigPath& path, bool new_, bool copy_) {
  return store_.read_config(path, new_, copy_);
}

bool ConfigStoreAccess::write_config(const ConfigPath& path, const Json::Value& value,
                                     bool confirm, bool copy_) {
  return store_.write_config(path, value, confirm, copy_);
}

bool ConfigStoreAccess::remove_configs(const std::vector<ConfigPath>& paths, bool confirm) {
  return store_.remove_configs(paths, confirm);
}

std::optional<std::vector<std::string>> ConfigStoreAccess::read_config_keys(const ConfigPath& path) {
  return store_.read_config_keys(path);
}

void ConfigStoreAccess::confirm_path(const ConfigPath& path) { store_.confirm_path(path); }

}  // namespace sentrel
