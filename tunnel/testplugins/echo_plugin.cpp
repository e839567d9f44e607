// Test plug-in "echo": answers channel data so tests can see it travel both ways.
//
// [echo] Channel = n   channel to own (default 9)
// [echo] Send = text   sent reliably (flags 1, id 1) when a session comes up
// Received data without flag bit 1 (acknowledgement) or bit 2 (a reply) is acknowledged
// when it asked for it (flag bit 0) and sent back with bit 2 set. Every event is logged
// at level 3 with the prefix "echo:" so tests can follow it.
#include <cstdlib>
#include <cstring>
#include <string>

#include "tunnel/ktl_plugin.h"

namespace {

class EchoPlugin final : public KTLPlugin {
 public:
  explicit EchoPlugin(KTLPluginInterface* host) : host_(host) {}

  void getInfo(KTLPluginInfo* info) override {
    info->name = "echo";
    info->channel = channel_;
  }
  void onSessionUp(KTLConnection* session, uint16_t type, uint16_t length, const uint8_t*,
                   const sockaddr*, int, int) override {
    host_->log(3, "echo: session up (identity type %u, length %u)", type, length);
    if (!send_.empty()) {
      const int r = host_->sendData(session, static_cast<uint8_t>(channel_), 1, 1,
                                    reinterpret_cast<const uint8_t*>(send_.data()),
                                    static_cast<uint32_t>(send_.size()));
      host_->log(3, "echo: sent %zu bytes, result %d", send_.size(), r);
    }
  }
  void onSessionDown(KTLConnection*, uint16_t reason) override {
    host_->log(3, "echo: session down, reason %u", reason);
  }
  void onData(KTLConnection* session, uint8_t channel, uint16_t id, uint8_t flags,
              const uint8_t* data, uint32_t length) override {
    if (flags & 2) {
      host_->log(3, "echo: ack channel %u id %u", channel, id);
      return;
    }
    if (flags & 4) {
      host_->log(3, "echo: reply %u bytes: %.*s", length, static_cast<int>(length),
                 reinterpret_cast<const char*>(data));
      return;
    }
    if (flags & 1) host_->sendData(session, channel, id, 2, nullptr, 0);
    host_->sendData(session, channel, id, 4, data, length);
    host_->log(3, "echo: echoed %u bytes", length);
  }
  void onFdEvent(int, short) override {}
  void configure(const char* section, const char* key, const char* value) override {
    if (strcmp(section, "echo") != 0) return;
    if (strcmp(key, "Channel") == 0) channel_ = static_cast<uint32_t>(atoi(value));
    if (strcmp(key, "Send") == 0) send_ = value;
  }
  void start() override { host_->log(3, "echo: started"); }
  void onAuthReply(KTLAuthRequest*) override { host_->log(3, "echo: auth reply"); }

 private:
  KTLPluginInterface* host_;
  uint32_t channel_ = 9;
  std::string send_;
};

}  // namespace

extern "C" KTLPlugin* CreateKTLPlugin(int, KTLPluginInterface* host) {
  return new EchoPlugin(host);
}

extern "C" void DestroyKTLPlugin(KTLPlugin* plugin) { delete static_cast<EchoPlugin*>(plugin); }
