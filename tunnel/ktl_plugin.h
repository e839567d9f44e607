// The binary interface between the tunnel program and its plug-ins.
//
// A plug-in is a shared object KTLPlugin_<name>.so exporting, with C linkage,
//   KTLPlugin* CreateKTLPlugin(int server, KTLPluginInterface* host);  // null: declines
//   void DestroyKTLPlugin(KTLPlugin* plugin);
// The host calls a plug-in only through KTLPlugin's virtual table and the plug-in calls
// the host only through KTLPluginInterface's, so the order of the virtual operations
// below (the two the host never calls included) and the plain records are the interface
// itself: never reorder, insert or remove anything here.
//
// Threads: CreateKTLPlugin, getInfo, configure, start and DestroyKTLPlugin run on the
// program's initial thread; every other callback on the main thread. The host interface
// takes no lock: call it from those callbacks only. A session handle is valid from
// onSessionUp until the end of onSessionDown for it.
#pragma once

#include <sys/socket.h>

#include <cstdint>

class KTLConnection;
struct KTLAuthRequest;

struct KTLPluginInfo {
  const char* name;  // owned by the plug-in; compared with configuration section names
  uint32_t channel;  // channel to claim at load time (1..255), 0 for none
  int fd;            // descriptor to watch from the start, -1 for none
  uint32_t events;   // poll events for it (low 16 bits)
};

class KTLPlugin {
 public:
  virtual void getInfo(KTLPluginInfo* info) = 0;
  virtual void onSessionUp(KTLConnection* session, uint16_t identityType,
                           uint16_t identityLength, const uint8_t* identity,
                           const sockaddr* address, int addressLength, int reserved) = 0;
  virtual void onSessionDown(KTLConnection* session, uint16_t reason) = 0;
  virtual void reserved1() {}  // never called by the host
  virtual void reserved2() {}  // never called by the host
  virtual void onData(KTLConnection* session, uint8_t channel, uint16_t id, uint8_t flags,
                      const uint8_t* data, uint32_t length) = 0;
  virtual void onFdEvent(int fd, short revents) = 0;
  virtual void configure(const char* section, const char* key, const char* value) = 0;
  virtual void start() = 0;
  virtual void onAuthReply(KTLAuthRequest* request) = 0;

 protected:
  ~KTLPlugin() = default;  // destroyed only by the plug-in's own DestroyKTLPlugin
};

class KTLPluginInterface {
 public:
  // Flags bit 0: reliable (retransmitted until acknowledged); bit 1: acknowledgement.
  // 0 when the session is not established or length > 64000, else 1.
  virtual int sendData(KTLConnection* session, uint8_t channel, uint16_t id, uint8_t flags,
                       const uint8_t* data, uint32_t length) = 0;
  virtual int addFd(int fd, short events) = 0;
  virtual int removeFd(int fd) = 0;
  virtual int claimChannel(int channel) = 0;
  virtual int releaseChannel(int channel) = 0;
  virtual void log(int level, const char* format, ...) __attribute__((format(printf, 3, 4))) = 0;
  virtual ~KTLPluginInterface() = default;
};

extern "C" {
typedef KTLPlugin* (*CreateKTLPluginFn)(int server, KTLPluginInterface* host);
typedef void (*DestroyKTLPluginFn)(KTLPlugin* plugin);
}
