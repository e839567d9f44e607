/*
 * Runs the tunnel's sessions, timers, authentication replies and plug-in callbacks on one thread
 * around a poll loop. start fills the fixed poll slots and launches runMainLoop; packets go from
 * receiveAndRoute or readStream to route, which picks a session by id or, on a server, creates
 * one. Sessions begin in pending_, move to sessions_ when assignConnectionId registers them, and
 * report state changes through sessionStateChanged, which informs plug-ins and parks a finished
 * session in deferred_ until it can be deleted. stop wakes the loop through a pipe and joins it
 * before shared state is released.
 */
#include "tunnel/connection_manager.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "tunnel/auth_client.h"
#include "tunnel/log.h"
#include "common/syspaths.h"
#include "tunnel/crypto/random_source.h"

namespace {
constexpr uint32_t kReconnectMs = 10000;
constexpr int kMaxNewPeersPerWindow = 5;
constexpr size_t kMainThreadStack = 512 * 1024;

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}
}  // namespace

std::string ktlDefaultConfigFile(uint8_t role) {
  return role == KTL_ROLE_SERVER ? "tunnelserver.conf"
                                 : syspaths::path("/etc/ktl/tunnelclient.conf");
}
std::string ktlDefaultPidFile(uint8_t role) {
  return syspaths::path(role == KTL_ROLE_SERVER ? "/var/run/tunnelserver.pid"
                                                : "/var/run/tunnelclient.pid");
}
std::string ktlDefaultLogFile() { return syspaths::path("/var/log/ktl.log"); }
std::string ktlAuthSocketPath() { return syspaths::path("/var/run/ktlauth.socket"); }
uint16_t ktlDefaultPort() {
  return static_cast<uint16_t>(syspaths::port("TUNNEL", kKtlDefaultPort));
}

// ---- KTLConnection ----

KTLConnection::KTLConnection(KTLConnectionManager* manager)
    : KTLTransportLayer(*manager, manager->hostAuth(), manager->authClient()),
      manager_(manager) {}

void KTLConnection::onStateChanged(int oldState) { manager_->sessionStateChanged(this, oldState); }

void KTLConnection::onData(uint8_t channel, uint16_t id, uint8_t flags, const uint8_t* data,
                           uint32_t length) {
  if (state() == KTL_STATE_ESTABLISHED)
    manager_->deliverChannelData(this, channel, id, flags, data, length);
}

uint32_t KTLConnection::assignConnectionId(uint32_t proposed) {
  return manager_->assignConnectionId(this, proposed);
}

int KTLConnection::getLocalIdentity(uint16_t* type, uint8_t* buffer, int capacity) {
  return manager_->getLocalIdentity(type, buffer, capacity);
}

void KTLConnection::fallBackToTcp() { manager_->useTcp(); }

// ---- plug-in host interface ----

int KTLConnectionPluginInterface::sendData(KTLConnection* session, uint8_t channel, uint16_t id,
                                           uint8_t flags, const uint8_t* data,
                                           uint32_t length) {
  if (!session) return 0;
  return session->sendData(channel, id, flags, data, length) ? 1 : 0;
}
int KTLConnectionPluginInterface::addFd(int fd, short events) {
  return manager_->addFd(plugin, fd, events);
}
int KTLConnectionPluginInterface::removeFd(int fd) { return manager_->removeFd(plugin, fd); }
int KTLConnectionPluginInterface::claimChannel(int channel) {
  return manager_->claimChannel(channel, plugin);
}
int KTLConnectionPluginInterface::releaseChannel(int channel) {
  return manager_->releaseChannel(channel, plugin);
}
void KTLConnectionPluginInterface::log(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  logv(level, format, args);
  va_end(args);
}

// ---- manager ----

KTLConnectionManager::KTLConnectionManager(uint8_t role)
    : windowStart_(time(nullptr)), serverPort_(ktlDefaultPort()), role_(role) {}

void KTLConnectionManager::setPeerWindowClock(std::function<time_t()> clock) {
  peerWindowClock_ = std::move(clock);
  // The window start must come from the same clock that route compares it with, so changing the
  // clock restarts the window.
  windowStart_ = peerWindowClock_ ? peerWindowClock_() : time(nullptr);
}

// stop does nothing if the thread is not running, so the second unloadPlugins covers a manager
// that was never started. The log lets go of the file before it is closed.
KTLConnectionManager::~KTLConnectionManager() {
  stop();
  unloadPlugins();
  // Sessions only exist while the main thread runs; stop() has deleted them.
  authClient_.reset();
  hostAuth_.reset();
  if (logFile_) {
    logDetach(logFile_);
    fclose(logFile_);
    logFile_ = nullptr;
  }
  closeFd(pidFd_);
  if (pidCreated_) unlink(pidFilePath_.c_str());
}

void KTLConnectionManager::setLocalIdentity(uint16_t type, uint16_t length,
                                            const uint8_t* bytes) {
  identityType_ = type;
  identity_.assign(bytes, bytes + length);
}

// With a null buffer it returns the length needed. With too small a buffer it copies nothing and
// returns -1, for example for 20 bytes and a capacity of 16.
int KTLConnectionManager::getLocalIdentity(uint16_t* type, uint8_t* buffer, int capacity) const {
  if (type) *type = identityType_;
  const int length = static_cast<int>(identity_.size());
  if (!buffer) return length;
  if (length > capacity) return -1;
  if (length) memcpy(buffer, identity_.data(), identity_.size());
  return length;
}

std::string KTLConnectionManager::errorWithErrno(const std::string& text) {
  const int e = errno;
  if (e == 0) return text;
  return text + ": " + strerror(e);
}

void KTLConnectionManager::allocatePollTable() {
  // Slot 0 is the control pipe, slot 1 the socket and, on a server, slot 2 the auth notification;
  // plug-in descriptors follow. pollHandlers_ runs parallel to poll_.
  pollCount_ = role_ == KTL_ROLE_SERVER ? 3 : 2;
  poll_.assign(16, pollfd{-1, 0, 0});
  pollHandlers_.assign(16, nullptr);
}

std::string KTLConnectionManager::start() {
  if (mainThread_.joinable()) return "Already started";
  logMessage(3, "Starting KTL");
  if (poll_.empty()) allocatePollTable();
  if (role_ == KTL_ROLE_SERVER) {
    socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0) return errorWithErrno("Error opening socket");
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(serverPort_);
    addr.sin_addr.s_addr = serverHost_.empty() ? htonl(INADDR_ANY) : inet_addr(serverHost_.c_str());
    if (bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::string err = errorWithErrno("Error binding UDP socket");
      closeFd(socket_);
      return err;
    }
  }
  if (pipe2(pipe_, O_CLOEXEC) != 0) return errorWithErrno("Error creating control pipe");
  poll_[0] = pollfd{pipe_[0], POLLIN, 0};
  // A client opens its socket later, in connectToServer, which then fills this slot.
  poll_[1] = pollfd{socket_, POLLIN, 0};
  if (role_ == KTL_ROLE_SERVER) {
    authClient_.reset(new KTLAuthClient(ktlAuthSocketPath(), authUser_));
    authClient_->Start();
    authNotifyFd_ = authClient_->NotifyFd();
    poll_[2] = pollfd{authNotifyFd_, POLLIN, 0};
  }
  // Plug-in callbacks run on this thread too, so it gets more than the bare loop needs.
  if (!mainThread_.start([this] { runMainLoop(); }, kMainThreadStack, &logThreadEscape))
    return errorWithErrno("Error starting main thread");
  return "";
}

void KTLConnectionManager::stop() {
  if (!mainThread_.joinable()) return;
  logMessage(3, "Stopping KTL");
  const uint8_t quit = 1;
  ssize_t n;
  // runMainLoop takes the byte 1 as quit. If an interrupted write were not repeated, the join
  // below would wait for a loop that was never told to end.
  do n = write(pipe_[1], &quit, 1);
  while (n < 0 && errno == EINTR);
  mainThread_.join();
  // The loop's calls into plug-ins ended with the join, so none is running during the unload. The
  // poll table still exists for descriptors they remove.
  unloadPlugins();
  poll_.clear();
  pollHandlers_.clear();
  pollCount_ = 0;
  closeFd(pipe_[0]);
  closeFd(pipe_[1]);
  closeFd(socket_);
  reconnectTimer_ = nullptr;
  // The worker is stopped here rather than left running into the destructor.
  authClient_.reset();
  authNotifyFd_ = -1;
}

// A session can end inside one of its own methods, where deleting it would free an object still in
// use. removeConnection parks it in deferred_, and the loop deletes it here after that call has
// returned.
void KTLConnectionManager::deleteDeferred() {
  if (deferred_) {
    delete deferred_;
    deferred_ = nullptr;
  }
}

void KTLConnectionManager::runMainLoop() {
  blockTerminationSignals();
  updateNow();
  if (role_ == KTL_ROLE_CLIENT) connectToServer();
  const size_t firstPluginIndex = role_ == KTL_ROLE_SERVER ? 3 : 2;
  logMessage(3, "KTL main thread started");
  std::vector<uint8_t> buffer(kKtlMaxMessage);
  while (true) {
    // A plug-in callback that throws must not take the loop (and every session) down.
    try {
      deleteDeferred();
      updateNow();
      int t = pollTimeout();
      if (t == 0) {
        fireFirstTimer();
        continue;
      }
      // A client TCP session with unsent bytes waits for the socket to take them.
      poll_[1].events = POLLIN;
      if (role_ == KTL_ROLE_CLIENT && useTcp_ && !pending_.empty() &&
          (*pending_.begin())->hasPendingOutput())
        poll_[1].events |= POLLOUT;
      if (role_ == KTL_ROLE_CLIENT && streamClosed_) poll_[1].fd = -1;
      const int n = poll(poll_.data(), pollCount_, t);
      if (n == 0) {
        fireFirstTimer();
        continue;
      }
      if (n < 0) {
        if (errno == EINTR) {
          logMessage(1, "KTL client error: '%s' - ignored", strerror(errno));
          continue;
        }
        logMessage(1, "KTL client error: '%s' - main cycle break", strerror(errno));
        break;
      }
      if (poll_[0].revents & POLLIN) {
        uint8_t b = 0;
        if (read(pipe_[0], &b, 1) == 1 && b == 1) {
          logMessage(2, "Control pipe send quit");
          break;
        }
      }
      if (poll_[1].revents) {
        if (poll_[1].revents & POLLOUT && !pending_.empty())
          (*pending_.begin())->flushOutput();
        // Error and hang-up bits lead here as well as POLLIN, because the read is what collects
        // the socket's error or the end of the stream.
        if (poll_[1].revents & ~POLLOUT) receiveAndRoute(buffer.data());
      } else if (role_ == KTL_ROLE_SERVER && (poll_[2].revents & POLLIN)) {
        // The notification byte stays unread until this call, so a reply that arrives together
        // with socket traffic is reported again by a later poll.
        handleAuthReply();
      }
      for (size_t i = firstPluginIndex; i < pollCount_; ++i) {
        const short ready = static_cast<short>(poll_[i].events & poll_[i].revents);
        if (ready && pollHandlers_[i]) {
          // Copied because the callback may call addFd or removeFd, which can reallocate or shift
          // the table. If the handler in slot 3 removes its own descriptor, slot 4 moves into slot
          // 3 while the loop goes on to slot 4; the moved descriptor waits for the next poll.
          const int fd = poll_[i].fd;
          const short returned = poll_[i].revents;
          poll_[i].revents = 0;  // served; entries shifted by a removal are not served twice
          pollHandlers_[i]->onFdEvent(fd, returned);
        }
      }
    } catch (const std::exception& e) {
      logMessage(1, "KTL client error: '%s' - ignored", e.what());
    }
  }
  teardown();
  logMessage(3, "KTL goodbye");
}

// A timer without an owner is the manager's own reconnect timer. The timer is freed here after its
// callback, so the callback must not keep it.
void KTLConnectionManager::fireFirstTimer() {
  updateNow();
  Timer* timer = popFirst();
  if (!timer) return;
  if (timer->owner) {
    timer->owner->onTimer(timer);
  } else if (timer == reconnectTimer_) {
    logMessage(3, "Reconnecting to server");
    // Cleared first because connectToServer, when it fails, cancels reconnectTimer_ if set; that
    // would be the timer now firing, which is deleted below.
    reconnectTimer_ = nullptr;
    connectToServer();
  }
  delete timer;
  deleteDeferred();
}

void KTLConnectionManager::receiveAndRoute(uint8_t* buffer) {
  if (role_ == KTL_ROLE_CLIENT && useTcp_) {
    readStream(buffer);
    return;
  }
  sockaddr_storage source;
  socklen_t sourceLength = sizeof(sockaddr_in);
  memset(&source, 0, sizeof source);
  ssize_t n = recvfrom(socket_, buffer, kKtlMaxMessage, MSG_DONTWAIT,
                       reinterpret_cast<sockaddr*>(&source), &sourceLength);
  if (n < kKtlHeaderSize) return;
  route(buffer, static_cast<int>(n), reinterpret_cast<sockaddr*>(&source), sourceLength);
}

// Splits the TCP byte stream into messages, each preceded by its length in two bytes, high byte
// first: 0x01 0x2C announces 300 bytes. If only 200 of them have arrived, they stay in streamIn_
// for the next call. Complete messages are removed by a single erase at the end.
void KTLConnectionManager::readStream(uint8_t* buffer) {
  uint8_t chunk[16384];
  ssize_t n = recv(socket_, chunk, sizeof chunk, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    // The server closed the stream (or it failed): stop polling it, so the loop does
    // not spin on a socket that stays readable; the session's timers end the session.
    streamClosed_ = true;
    streamIn_.clear();
    poll_[1].fd = -1;
    return;
  }
  streamIn_.insert(streamIn_.end(), chunk, chunk + n);
  size_t offset = 0;
  while (streamIn_.size() - offset >= 2) {
    const size_t length = (static_cast<size_t>(streamIn_[offset]) << 8) | streamIn_[offset + 1];
    if (length > static_cast<size_t>(kKtlMaxMessage)) {
      // Nothing after a bad length can be trusted to start a message: drop the stream.
      shutdown(socket_, SHUT_RDWR);
      streamClosed_ = true;
      streamIn_.clear();
      poll_[1].fd = -1;
      return;
    }
    if (streamIn_.size() - offset < 2 + length) break;
    memcpy(buffer, streamIn_.data() + offset + 2, length);
    offset += 2 + length;
    // A message shorter than a header is skipped, but the stream stays in step because offset has
    // already passed it.
    if (length >= static_cast<size_t>(kKtlHeaderSize)) {
      sockaddr_storage zero;
      memset(&zero, 0, sizeof zero);
      route(buffer, static_cast<int>(length), reinterpret_cast<sockaddr*>(&zero), 16);
      if (streamClosed_) return;
    }
  }
  streamIn_.erase(streamIn_.begin(), streamIn_.begin() + static_cast<long>(offset));
}

// The first four bytes are the connection id in little-endian order; 0 marks a peer without a
// session. A server ignores an unknown id. A client hands the packet to its pending session,
// because the id is not in sessions_ until assignConnectionId puts it there.
void KTLConnectionManager::route(uint8_t* buffer, int length, const sockaddr* source,
                                 socklen_t sourceLength) {
  const uint32_t id = getLe32(buffer);
  if (id != 0) {
    auto it = sessions_.find(id);
    if (it != sessions_.end())
      it->second->receivePacket(buffer, length, source, sourceLength);
    else if (role_ == KTL_ROLE_CLIENT && !pending_.empty())
      (*pending_.begin())->receivePacket(buffer, length, source, sourceLength);
    return;
  }
  const time_t now = peerWindowClock_ ? peerWindowClock_() : time(nullptr);
  if (difftime(now, windowStart_) >= 1.0) {
    newPeers_ = 0;
    windowStart_ = now;
  }
  if (role_ == KTL_ROLE_CLIENT) return;
  // Limits the sessions that unknown peers can make the server create: five packets with id 0 are
  // admitted in a window and the sixth is dropped. Counting comes before startServer, so failed
  // attempts use up the limit too.
  if (newPeers_ >= kMaxNewPeersPerWindow) return;
  ++newPeers_;
  KTLConnection* session = new KTLConnection(this);
  if (!session->startServer(socket_, source, sourceLength)) {
    delete session;
    return;
  }
  pending_.insert(session);
  session->receivePacket(buffer, length, source, sourceLength);
  // A session that received its id or was removed during receivePacket has left pending_ and is
  // not touched. One still waiting for a hello got nowhere with its first packet and is not kept.
  if (pending_.count(session) && (session->state() == KTL_STATE_WAIT_HELLO ||
                                  session->state() == KTL_STATE_CLOSED)) {
    pending_.erase(session);
    // Otherwise deleteDeferred would delete the session a second time.
    if (deferred_ == session) deferred_ = nullptr;
    // The destructor cancels every timer the session owns; cancelling them here first
    // would leave its own timer fields pointing at freed timers.
    delete session;
  }
}

// One byte is read for one completed request, which keeps the two in step. Plug-ins see the
// request before the session does, and it is freed here afterwards, so neither may keep the
// pointer.
void KTLConnectionManager::handleAuthReply() {
  uint8_t b;
  if (read(authNotifyFd_, &b, 1) != 1) return;
  KTLAuthRequest* request = authClient_ ? authClient_->TakeCompleted() : nullptr;
  if (!request) return;
  for (PluginRecord& p : plugins_) p.plugin->onAuthReply(request);
  // The session may have ended while the request was being worked on or in a plug-in callback
  // above; isLive compares pointers without following them.
  if (isLive(request->owner)) request->owner->onAuthResult(request);
  freeAuthRequest(request);
}

bool KTLConnectionManager::isLive(const KTLTransportLayer* session) const {
  for (const auto& entry : sessions_)
    if (entry.second == session) return true;
  for (KTLConnection* s : pending_)
    if (s == session) return true;
  return false;
}

// Replaces the socket, forgets what was left of the old stream and tries once. Name resolution
// blocks the main loop while it lasts. On failure a retry is set for 10000 ms later; after a
// successful start it is the session's end that sets one, through sessionStateChanged.
void KTLConnectionManager::connectToServer() {
  logMessage(3, "KTL initialization as client, start");
  closeFd(socket_);
  streamIn_.clear();
  streamClosed_ = false;
  socket_ = socket(AF_INET, (useTcp_ ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (poll_.size() > 1) poll_[1] = pollfd{socket_, POLLIN, 0};
  hostent* host = gethostbyname(serverHost_.c_str());
  if (!host || host->h_addrtype != AF_INET || !host->h_addr_list || !host->h_addr_list[0]) {
    logMessage(1, "Cannot resolve host name %s, will retry soon", serverHost_.c_str());
  } else {
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    memcpy(&addr.sin_addr, host->h_addr_list[0], sizeof addr.sin_addr);
    addr.sin_port = htons(serverPort_);
    KTLConnection* session = new KTLConnection(this);
    if (session->startClient(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr,
                             useTcp_)) {
      pending_.insert(session);
      return;
    }
    logMessage(1, "Cannot connect to the server %s, will retry soon", serverHost_.c_str());
    delete session;
  }
  if (reconnectTimer_) cancel(reconnectTimer_);
  reconnectTimer_ = schedule(now() + kReconnectMs, nullptr, nullptr);
}

// Cancelling the earlier timer keeps a single retry outstanding, with the delay counted from the
// latest call.
void KTLConnectionManager::scheduleReconnect() {
  if (role_ != KTL_ROLE_CLIENT) return;
  if (reconnectTimer_) cancel(reconnectTimer_);
  reconnectTimer_ = schedule(now() + kReconnectMs, nullptr, nullptr);
}

// A client takes the proposed id as it is. A server draws random ids until one is free; 0 is
// refused because route reads it as a new peer. Without random bytes it counts upwards: from 7,
// with 8 taken, it reaches 9.
uint32_t KTLConnectionManager::assignConnectionId(KTLConnection* session, uint32_t proposed) {
  uint32_t id = proposed;
  if (role_ == KTL_ROLE_SERVER) {
    do {
      uint8_t r[4];
      // A failing random source must not spin for ever: count upwards instead.
      if (readRandom(r, 4) == 4)
        id = getLe32(r);
      else
        ++id;
    } while (id == 0 || sessions_.count(id));
  }
  pending_.erase(session);
  sessions_[id] = session;
  return id;
}

void KTLConnectionManager::removeConnection(KTLConnection* session) {
  if (!pending_.count(session)) {
    auto it = sessions_.find(session->connectionId());
    if (it != sessions_.end() && it->second == session) sessions_.erase(it);
  } else {
    pending_.erase(session);
  }
  // There is one slot, so a different session still parked there is deleted now. The same session
  // may be passed twice, when a plug-in ends it during notifySessionUp, and must not be deleted
  // then.
  if (deferred_ && deferred_ != session) delete deferred_;
  deferred_ = session;
}

// On the step from ESTABLISHED to CLOSING plug-ins are told and a client sets its retry; the later
// step to CLOSED just removes the session. A direct step to CLOSED does both. A failed handshake
// is not reported to plug-ins, which were not told of the session.
void KTLConnectionManager::sessionStateChanged(KTLConnection* session, int old) {
  const int now = session->state();
  if (now == old) return;
  if (now == KTL_STATE_ESTABLISHED) {
    notifySessionUp(session);
    if (session->state() == KTL_STATE_CLOSED) removeConnection(session);
    return;
  }
  const bool ending = now == KTL_STATE_CLOSING || now == KTL_STATE_CLOSED;
  const bool wasEnding = old == KTL_STATE_CLOSING || old == KTL_STATE_CLOSED;
  if (ending && !wasEnding) {
    if (old == KTL_STATE_ESTABLISHED) notifySessionDown(session, session->lastDisconnectReason());
    if (!session->isServer()) scheduleReconnect();
    // The state is read again because a plug-in callback may have closed the session meanwhile.
    if (session->state() == KTL_STATE_CLOSED) removeConnection(session);
    return;
  }
  if (now == KTL_STATE_CLOSED && old == KTL_STATE_CLOSING) removeConnection(session);
}

// On a server an established session with the same identity is closed first, before the plug-ins
// hear of the new one. A client passes type 0, length 0 and no bytes.
void KTLConnectionManager::notifySessionUp(KTLConnection* session) {
  uint16_t type = 0;
  const uint8_t* bytes = nullptr;
  uint16_t length = 0;
  if (role_ == KTL_ROLE_SERVER) {
    type = session->peerIdentityType();
    length = static_cast<uint16_t>(session->peerIdentity().size());
    bytes = session->peerIdentity().data();
    for (auto& entry : sessions_) {
      KTLConnection* other = entry.second;
      if (other != session && other->state() == KTL_STATE_ESTABLISHED &&
          other->hasIdentity(type, bytes, length)) {
        // closeSession can lead to removeConnection, which erases from sessions_ and invalidates
        // the iterator, so the loop must end here.
        other->closeSession(KTL_REASON_REPLACED);
        break;
      }
    }
  }
  for (PluginRecord& p : plugins_)
    p.plugin->onSessionUp(session, type, length, bytes, session->peerAddress(),
                          static_cast<int>(session->peerAddressLength()), 0);
}

void KTLConnectionManager::notifySessionDown(KTLConnection* session, uint16_t reason) {
  for (PluginRecord& p : plugins_) p.plugin->onSessionDown(session, reason);
}

void KTLConnectionManager::deliverChannelData(KTLConnection* session, uint8_t channel,
                                              uint16_t id, uint8_t flags, const uint8_t* data,
                                              uint32_t length) {
  if (session->state() != KTL_STATE_ESTABLISHED) return;
  if (KTLPlugin* owner = channels_[channel])
    owner->onData(session, channel, id, flags, data, length);
}

// Takes no lock, so call it before start or from a callback on the main thread. Adding a known
// descriptor again replaces its events and makes no second entry.
int KTLConnectionManager::addFd(KTLPlugin* plugin, int fd, short events) {
  if (poll_.empty()) allocatePollTable();
  for (size_t i = 2; i < pollCount_; ++i) {
    if (pollHandlers_[i] == plugin && poll_[i].fd == fd) {
      poll_[i].events = events;
      return 1;
    }
  }
  if (pollCount_ == poll_.size()) {
    poll_.resize(poll_.size() + 16, pollfd{-1, 0, 0});
    pollHandlers_.resize(poll_.size(), nullptr);
  }
  poll_[pollCount_] = pollfd{fd, events, 0};
  pollHandlers_[pollCount_] = plugin;
  ++pollCount_;
  return 1;
}

int KTLConnectionManager::removeFd(KTLPlugin* plugin, int fd) {
  for (size_t i = 2; i < pollCount_; ++i) {
    if (pollHandlers_[i] == plugin && poll_[i].fd == fd) {
      // Entries move down so that the first pollCount_ slots have no gaps: with slots 3 to 5 in
      // use, removing slot 4 moves slot 5 into it and pollCount_ falls from 6 to 5.
      for (size_t j = i + 1; j < pollCount_; ++j) {
        poll_[j - 1] = poll_[j];
        pollHandlers_[j - 1] = pollHandlers_[j];
      }
      --pollCount_;
      poll_[pollCount_] = pollfd{-1, 0, 0};
      pollHandlers_[pollCount_] = nullptr;
      return 1;
    }
  }
  return 0;
}

// A second claim fails even when it comes from the plug-in that already owns the channel.
int KTLConnectionManager::claimChannel(int channel, KTLPlugin* plugin) {
  if (channel <= 0 || channel > 255 || channels_[channel]) return 0;
  channels_[channel] = plugin;
  return 1;
}

int KTLConnectionManager::releaseChannel(int channel, KTLPlugin* plugin) {
  if (channel <= 0 || channel > 255 || channels_[channel] != plugin) return 0;
  channels_[channel] = nullptr;
  return 1;
}

KTLPlugin* KTLConnectionManager::channelOwner(int channel) const {
  return channel > 0 && channel <= 255 ? channels_[channel] : nullptr;
}

// Works on copies because closeSession can reach removeConnection, which erases from the originals
// during the loop. Pending sessions are deleted without a shutdown call.
void KTLConnectionManager::teardown() {
  std::map<uint32_t, KTLConnection*> byId = sessions_;
  std::set<KTLConnection*> pending = pending_;
  for (auto& entry : byId) {
    KTLConnection* session = entry.second;
    session->closeSession(KTL_REASON_SHUTDOWN);
    // closeSession may have parked this session; it is deleted directly below, and leaving it in
    // the slot would delete it twice.
    if (deferred_ == session) deferred_ = nullptr;
    delete session;
  }
  for (KTLConnection* session : pending) {
    if (deferred_ == session) deferred_ = nullptr;
    delete session;
  }
  // A session parked before teardown is in neither copy and is deleted here.
  deleteDeferred();
  sessions_.clear();
  pending_.clear();
}
