// Test plug-in "conflict": claims a channel another plug-in also wants.
//
// [conflict] Channel = n   channel named in getInfo (default 9, the echo plug-in's)
// [conflict] Fd = n        descriptor named (with POLLIN) in the getInfo after start
// KTL_CONFLICT_CLAIM=n      (environment) channel claimed through the host interface
//                           while the plug-in is being created
#include <poll.h>

#include <cstdlib>
#include <cstring>

#include "tunnel/ktl_plugin.h"

namespace {

class ConflictPlugin final : public KTLPlugin {
 public:
  explicit ConflictPlugin(KTLPluginInterface* host) : host_(host) {
    // Claims made while being created are undone if the plug-in turns out disabled.
    const char* claim = getenv("KTL_CONFLICT_CLAIM");
    if (claim) host_->claimChannel(atoi(claim));
  }
  void getInfo(KTLPluginInfo* info) override {
    info->name = "conflict";
    info->channel = channel_;
    if (started_ && fd_ >= 0) {
      info->fd = fd_;
      info->events = POLLIN;
    }
  }
  void onSessionUp(KTLConnection*, uint16_t, uint16_t, const uint8_t*, const sockaddr*, int,
                   int) override {}
  void onSessionDown(KTLConnection*, uint16_t) override {}
  void onData(KTLConnection*, uint8_t, uint16_t, uint8_t, const uint8_t*, uint32_t) override {}
  void onFdEvent(int, short) override {}
  void configure(const char* section, const char* key, const char* value) override {
    if (strcmp(section, "conflict") == 0 && strcmp(key, "Channel") == 0)
      channel_ = static_cast<uint32_t>(atoi(value));
    if (strcmp(section, "conflict") == 0 && strcmp(key, "Fd") == 0) fd_ = atoi(value);
  }
  void start() override {
    started_ = true;
    host_->log(3, "conflict: started");
  }
  void onAuthReply(KTLAuthRequest*) override {}

 private:
  KTLPluginInterface* host_;
  uint32_t channel_ = 9;
  int fd_ = -1;
  bool started_ = false;
};

}  // namespace

extern "C" KTLPlugin* CreateKTLPlugin(int, KTLPluginInterface* host) {
  return new ConflictPlugin(host);
}

extern "C" void DestroyKTLPlugin(KTLPlugin* plugin) {
  delete static_cast<ConflictPlugin*>(plugin);
}
