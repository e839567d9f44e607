// KTLConnectionManager: the tunnel program's one manager object, and KTLConnection, a
// session bound to it.
//
// The manager owns the session socket (client: one session to the configured server,
// reconnecting 10 s after it ends; server: a UDP port serving many peers), the sessions,
// the timer list (it is a TimerList), the poll table (its own descriptors plus those
// plug-ins register), the channel table routing channel data to plug-ins, the loaded
// plug-ins and, in the server role, the authorization-daemon client.
//
// Threads: the initial thread constructs it, parses options and configuration
// (parseArguments), loads plug-ins, calls start() and later stop(), and destroys it. One
// main thread started by start() does all socket, timer, session and plug-in callback
// work; the only way in from outside is the control pipe (stop writes the quit byte).
// Tables have no locks: plug-ins call the host interface from callbacks on the main
// thread, or while they are loaded before that thread exists.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tunnel/config_file.h"
#include "base/small_thread.h"
#include "tunnel/ktl_plugin.h"
#include "tunnel/timer_list.h"
#include "tunnel/transport_layer.h"

class KTLAuthClient;
class KTLConnectionManager;

class KTLConnection : public KTLTransportLayer {
 public:
  explicit KTLConnection(KTLConnectionManager* manager);

  void onStateChanged(int oldState) override;
  void onData(uint8_t channel, uint16_t id, uint8_t flags, const uint8_t* data,
              uint32_t length) override;
  uint32_t assignConnectionId(uint32_t proposed) override;
  int getLocalIdentity(uint16_t* type, uint8_t* buffer, int capacity) override;
  void fallBackToTcp() override;

 private:
  KTLConnectionManager* manager_;
};

// Host interface handed to one plug-in.
class KTLConnectionPluginInterface : public KTLPluginInterface {
 public:
  explicit KTLConnectionPluginInterface(KTLConnectionManager* manager) : manager_(manager) {}
  int sendData(KTLConnection* session, uint8_t channel, uint16_t id, uint8_t flags,
               const uint8_t* data, uint32_t length) override;
  int addFd(int fd, short events) override;
  int removeFd(int fd) override;
  int claimChannel(int channel) override;
  int releaseChannel(int channel) override;
  void log(int level, const char* format, ...) override __attribute__((format(printf, 3, 4)));

  KTLPlugin* plugin = nullptr;

 private:
  KTLConnectionManager* manager_;
};

struct PluginRecord {
  void* library = nullptr;
  CreateKTLPluginFn create = nullptr;
  DestroyKTLPluginFn destroy = nullptr;
  KTLPlugin* plugin = nullptr;
  KTLConnectionPluginInterface* host = nullptr;  // owned
  std::string name;
  uint32_t channel = 0;
  int fd = -1;
  uint32_t events = 0;
};

enum KtlRole : uint8_t { KTL_ROLE_CLIENT = 0, KTL_ROLE_SERVER = 1 };

class KTLConnectionManager : public TimerList {
 public:
  // Receives the argv position of an option the manager does not know; returns true
  // when it consumed it (moving the position to the last argument it used).
  using OptionCallback = bool (*)(char**& position);

  explicit KTLConnectionManager(uint8_t role);
  ~KTLConnectionManager() override;

  void setLocalIdentity(uint16_t type, uint16_t length, const uint8_t* bytes);
  int getLocalIdentity(uint16_t* type, uint8_t* buffer, int capacity) const;

  // Options, configuration file, key checks, pid file, plug-ins, daemon start.
  bool parseArguments(char** argv, OptionCallback callback);
  bool applyConfigEntry(const std::string& section, const std::string& key,
                        const std::string& value);
  void loadPlugins(const std::vector<ConfigEntry>& entries);
  void unloadPlugins();

  // The clock of the new-peer rate window, in whole seconds (time() unless set); the window
  // starts anew at its reading. Set before start(): the main thread calls it.
  void setPeerWindowClock(std::function<time_t()> clock);

  // Empty on success, otherwise the error text.
  std::string start();
  void stop();

  int addFd(KTLPlugin* plugin, int fd, short events);
  int removeFd(KTLPlugin* plugin, int fd);
  int claimChannel(int channel, KTLPlugin* plugin);
  int releaseChannel(int channel, KTLPlugin* plugin);
  void useTcp() { useTcp_ = true; }

  // Called by KTLConnection.
  uint32_t assignConnectionId(KTLConnection* session, uint32_t proposed);
  void sessionStateChanged(KTLConnection* session, int oldState);
  void deliverChannelData(KTLConnection* session, uint8_t channel, uint16_t id, uint8_t flags,
                          const uint8_t* data, uint32_t length);

  // Read-only views for tests and the programs.
  uint8_t role() const { return role_; }
  bool usingTcp() const { return useTcp_; }
  const std::string& serverHost() const { return serverHost_; }
  uint16_t serverPort() const { return serverPort_; }
  int verbosity() const { return verbosity_; }
  bool daemonize() const { return daemon_; }
  const std::string& pidFilePath() const { return pidFilePath_; }
  const std::string& logFilePath() const { return logFilePath_; }
  const std::set<std::string>& disabledPlugins() const { return disabled_; }
  const std::vector<PluginRecord>& plugins() const { return plugins_; }
  KTLPlugin* channelOwner(int channel) const;
  size_t pollCount() const { return pollCount_; }
  const pollfd* pollEntries() const { return poll_.data(); }
  bool hasPrivateKey() const { return hostAuth_ != nullptr; }
  const std::string& setTimeCommand() const { return setTimeCommand_; }

  KTLCryptoHostAuth* hostAuth() const { return hostAuth_.get(); }
  KTLAuthClient* authClient() const { return authClient_.get(); }

  static std::string errorWithErrno(const std::string& text);

 private:
  void runMainLoop();
  void fireFirstTimer();
  void receiveAndRoute(uint8_t* buffer);
  void readStream(uint8_t* buffer);
  void route(uint8_t* buffer, int length, const sockaddr* source, socklen_t sourceLength);
  void handleAuthReply();
  void connectToServer();
  void scheduleReconnect();
  void removeConnection(KTLConnection* session);
  void deleteDeferred();
  void notifySessionUp(KTLConnection* session);
  void notifySessionDown(KTLConnection* session, uint16_t reason);
  bool isLive(const KTLTransportLayer* session) const;
  void teardown();
  void usage() const;
  bool createPidFile();
  void allocatePollTable();

  time_t windowStart_;
  uint8_t newPeers_ = 0;
  std::function<time_t()> peerWindowClock_;
  host::SmallThread mainThread_;
  int pipe_[2] = {-1, -1};
  int socket_ = -1;
  std::string serverHost_;
  uint16_t serverPort_;
  bool addressGiven_ = false;
  uint16_t identityType_ = 0;
  std::vector<uint8_t> identity_;
  uint8_t role_;
  bool useTcp_ = false;
  size_t pollCount_ = 0;
  std::vector<pollfd> poll_;
  std::vector<KTLPlugin*> pollHandlers_;
  Timer* reconnectTimer_ = nullptr;
  std::unique_ptr<KTLAuthClient> authClient_;
  int authNotifyFd_ = -1;
  uid_t authUser_ = 0;
  std::unique_ptr<KTLCryptoHostAuth> hostAuth_;
  std::set<std::string> disabled_;
  KTLPlugin* channels_[256] = {};
  std::vector<PluginRecord> plugins_;
  std::map<uint32_t, KTLConnection*> sessions_;
  std::set<KTLConnection*> pending_;
  KTLConnection* deferred_ = nullptr;
  std::string logFilePath_;
  FILE* logFile_ = nullptr;
  std::string pidFilePath_;
  int pidFd_ = -1;
  bool pidCreated_ = false;
  std::string executablePath_;
  std::string setTimeCommand_;
  int verbosity_ = 3;
  bool daemon_ = false;

  // TCP stream state (client): bytes read but not yet a whole message.
  std::vector<uint8_t> streamIn_;
  bool streamClosed_ = false;
};

// Default paths and the port, through syspaths so tests can move them.
std::string ktlDefaultConfigFile(uint8_t role);
std::string ktlDefaultPidFile(uint8_t role);
std::string ktlDefaultLogFile();
std::string ktlAuthSocketPath();
uint16_t ktlDefaultPort();
