// Loading and unloading of the plug-ins (members of KTLConnectionManager).
#include <dlfcn.h>
#include <glob.h>

#include "tunnel/connection_manager.h"
#include "tunnel/log.h"
#include "common/syspaths.h"

void KTLConnectionManager::loadPlugins(const std::vector<ConfigEntry>& entries) {
  std::string pattern;
  if (role_ == KTL_ROLE_SERVER) {
    const size_t slash = executablePath_.rfind('/');
    pattern = (slash == std::string::npos ? std::string() : executablePath_.substr(0, slash + 1)) +
              "plugins/KTLPlugin_*.so";
  } else {
    pattern = syspaths::path("/usr/lib/KTLPlugin_*.so");
  }
  glob_t found;
  if (glob(pattern.c_str(), GLOB_MARK, nullptr, &found) != 0) {
    globfree(&found);
    return;
  }
  for (size_t i = 0; i < found.gl_pathc; ++i) {
    if (logCount(0) != 0) break;
    void* library = dlopen(found.gl_pathv[i], RTLD_NOW);
    if (!library) continue;
    auto* host = new KTLConnectionPluginInterface(this);
    auto create = reinterpret_cast<CreateKTLPluginFn>(dlsym(library, "CreateKTLPlugin"));
    auto destroy = reinterpret_cast<DestroyKTLPluginFn>(dlsym(library, "DestroyKTLPlugin"));
    KTLPlugin* plugin = create && destroy ? create(role_, host) : nullptr;
    if (!plugin) {
      dlclose(library);
      delete host;
      continue;
    }
    host->plugin = plugin;
    KTLPluginInfo info = {nullptr, 0, -1, 0};
    plugin->getInfo(&info);
    // A plug-in without a name matches no section.
    const std::string name = info.name ? info.name : "";
    if (disabled_.count(name)) {
      logMessage(2, "Plugin %s in disabled in configuration, unloading", name.c_str());
      for (KTLPlugin*& owner : channels_)
        if (owner == plugin) owner = nullptr;
      destroy(plugin);
      dlclose(library);
      delete host;
      continue;
    }
    for (const ConfigEntry& e : entries)
      plugin->configure(e.section.c_str(), e.key.c_str(), e.value.c_str());
    plugin->start();
    info = KTLPluginInfo{nullptr, 0, -1, 0};
    plugin->getInfo(&info);
    PluginRecord record;
    record.library = library;
    record.create = create;
    record.destroy = destroy;
    record.plugin = plugin;
    record.host = host;
    record.name = info.name ? info.name : "";
    record.channel = info.channel & 0xFF;
    record.fd = info.fd;
    record.events = info.events & 0xFFFF;
    if (record.channel != 0) {
      if (!channels_[record.channel])
        channels_[record.channel] = plugin;
      else
        logMessage(0, "Plugin %s wants to use already claimed channel %u", record.name.c_str(),
                   record.channel);
    }
    plugins_.push_back(record);
    if (record.fd >= 0) addFd(plugin, record.fd, static_cast<short>(record.events));
  }
  globfree(&found);
}

void KTLConnectionManager::unloadPlugins() {
  for (PluginRecord& record : plugins_) {
    record.destroy(record.plugin);
    dlclose(record.library);
    delete record.host;
  }
  plugins_.clear();
  for (KTLPlugin*& owner : channels_) owner = nullptr;
}
