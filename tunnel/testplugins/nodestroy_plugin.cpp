// Test plug-in without DestroyKTLPlugin: the loader must not use it.
#include <cstdlib>

#include "tunnel/ktl_plugin.h"

extern "C" KTLPlugin* CreateKTLPlugin(int, KTLPluginInterface* host) {
  host->log(0, "nodestroy: created although it cannot be destroyed");
  abort();
}
