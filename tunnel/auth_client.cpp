/*
 * Carries requests about peers to a local daemon from one worker thread, so that the submitting
 * thread never waits for a reply. A request goes from the pending list to current_ and, if an
 * answer is wanted, on to the done list; these moves are made under mutex_, and count_ covers all
 * three places. One pipe wakes the worker, one tells the main loop of completed requests, and one
 * ends the worker's waits on Stop. A failed exchange closes the socket and puts its request back
 * at the head, to be sent again after reconnecting.
 */
#include "tunnel/auth_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tunnel/log.h"

namespace {

// On failure both ends become -1, which closeFd passes over.
void makePipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) fds[0] = fds[1] = -1;
}

// Resetting the descriptor makes a second call harmless and keeps a reused number from being
// closed by mistake.
void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// The value of the byte does not matter, only that the pipe becomes readable. Errors other than an
// interrupted call are dropped.
void writeByte(int fd) {
  const uint8_t zero = 0;
  ssize_t n;
  do n = write(fd, &zero, 1);
  while (n < 0 && errno == EINTR);
}

}  // namespace

// Does not follow `next`, so a request must be out of its list first. Null is accepted.
void freeAuthRequest(KTLAuthRequest* request) {
  if (!request) return;
  free(request->data);
  free(request->answer);
  free(request);
}

// The pipes exist before Start, so requests can be submitted and NotifyFd read while no worker
// runs; they also outlive a Stop and a later Start.
KTLAuthClient::KTLAuthClient(std::string socketPath, uid_t allowedUid, int retryMs)
    : path_(std::move(socketPath)), allowedUid_(allowedUid), retryMs_(retryMs) {
  makePipe(wakePipe_);
  makePipe(notifyPipe_);
  makePipe(stopPipe_);
}

// The worker polls these pipes, so it has to be joined before they are closed.
KTLAuthClient::~KTLAuthClient() {
  Stop();
  closeFd(wakePipe_[0]);
  closeFd(wakePipe_[1]);
  closeFd(notifyPipe_[0]);
  closeFd(notifyPipe_[1]);
  closeFd(stopPipe_[0]);
  closeFd(stopPipe_[1]);
}

// A second call while the worker runs does nothing. stop_ is cleared before the thread starts, or
// Run would leave at once after an earlier Stop.
void KTLAuthClient::Start() {
  if (worker_.joinable()) return;
  socket_ = -1;
  stop_ = false;
  worker_.start([this] { Run(); }, 128 * 1024, &logThreadEscape);
}

// Sets the flag first and writes the byte second, so a worker woken by the byte finds stop_ true.
// The worker never reads that byte, so each later poll of the stop pipe returns at once too.
// Requests the main loop has not taken are freed here, and pointers to them are dead afterwards.
void KTLAuthClient::Stop() {
  if (worker_.joinable()) {
    stop_ = true;
    writeByte(stopPipe_[1]);
    worker_.join();
    // Drain the stop byte so a later Start begins clean.
    uint8_t b;
    // Without O_NONBLOCK the read on the emptied pipe would block for ever.
    while (fcntl(stopPipe_[0], F_SETFL, O_NONBLOCK) == 0 && read(stopPipe_[0], &b, 1) == 1) {
    }
  }
  std::lock_guard<std::mutex> hold(mutex_);
  FreeList(pendingHead_);
  FreeList(doneHead_);
  freeAuthRequest(current_);
  pendingHead_ = pendingTail_ = doneHead_ = doneTail_ = current_ = nullptr;
  count_ = 0;
  wakePending_ = cancelCurrent_ = false;
  CloseSocket();
}

void KTLAuthClient::FreeList(KTLAuthRequest* head) {
  while (head) {
    KTLAuthRequest* next = head->next;
    freeAuthRequest(head);
    head = next;
  }
}

// Copies the identity, so the caller's buffer may go after the return. The client owns the request
// until TakeCompleted hands it out. One submitted without wantsAnswer is freed by the worker when
// done, possibly before the caller looks at the returned pointer.
KTLAuthRequest* KTLAuthClient::Submit(int32_t kind, KTLTransportLayer* owner,
                                      const uint8_t* identity, uint32_t size, bool wantsAnswer) {
  auto* r = static_cast<KTLAuthRequest*>(calloc(1, sizeof(KTLAuthRequest)));
  if (!r) return nullptr;
  r->kind = kind;
  r->owner = owner;
  r->wantsAnswer = wantsAnswer ? 1 : 0;
  // malloc(0) may return null, which would look like a lack of memory, so an empty identity gets
  // one byte.
  r->data = static_cast<uint8_t*>(malloc(size ? size : 1));
  if (!r->data) {
    free(r);
    return nullptr;
  }
  if (size) memcpy(r->data, identity, size);
  r->dataSize = size;
  bool wake = false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // The test comes before the increment: with 2048 held one more is accepted, and with 2049 the
    // next is refused.
    if (count_ > kMaxHeld) {
      freeAuthRequest(r);
      return nullptr;
    }
    if (pendingTail_)
      pendingTail_->next = r;
    else
      pendingHead_ = r;
    pendingTail_ = r;
    ++count_;
    // wakePending_ means that a wake byte is in the pipe or the worker is still emptying the list.
    // Ten quick submissions thus write one byte, not ten.
    if (!wakePending_) {
      wakePending_ = true;
      wake = true;
    }
  }
  if (wake) writeByte(wakePipe_[1]);
  return r;
}

// A pending or completed request is unlinked and freed here. The current one is in use by the
// worker without the mutex, so it is only marked, and Run frees it after the exchange. A pointer
// found in none of these places is compared but never dereferenced.
void KTLAuthClient::Cancel(KTLAuthRequest* r) {
  std::unique_lock<std::mutex> hold(mutex_);
  auto unlinkFrom = [&](KTLAuthRequest*& head, KTLAuthRequest*& tail) {
    KTLAuthRequest* prev = nullptr;
    for (KTLAuthRequest* p = head; p; prev = p, p = p->next) {
      if (p != r) continue;
      if (prev)
        prev->next = p->next;
      else
        head = p->next;
      // Removing the last element moves the tail back to its predecessor, or to null when the list
      // is now empty.
      if (tail == p) tail = prev;
      return true;
    }
    return false;
  };
  if (unlinkFrom(pendingHead_, pendingTail_) || unlinkFrom(doneHead_, doneTail_)) {
    --count_;
    hold.unlock();
    freeAuthRequest(r);
    return;
  }
  if (r && r == current_) cancelCurrent_ = true;
}

// Ownership passes to the caller, who frees the request with freeAuthRequest. Null is possible
// even after a notify byte, because Cancel can remove a completed request and leaves its byte in
// the pipe.
KTLAuthRequest* KTLAuthClient::TakeCompleted() {
  std::lock_guard<std::mutex> hold(mutex_);
  KTLAuthRequest* r = doneHead_;
  if (r) {
    doneHead_ = r->next;
    if (!doneHead_) doneTail_ = nullptr;
    r->next = nullptr;
    --count_;
  }
  return r;
}

void KTLAuthClient::CloseSocket() { closeFd(socket_); }

// False means that the worker must end. An interrupted poll starts again with the full `ms`.
bool KTLAuthClient::SleepOrStop(int ms) {
  struct pollfd p = {stopPipe_[0], POLLIN, 0};
  while (!stop_) {
    int n = poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  return !stop_;
}

// May leave socket_ open when it fails; Run closes it before the pause.
bool KTLAuthClient::ConnectOnce() {
  CloseSocket();
  socket_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) return false;
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // Equal length is refused too, since the terminating zero left by memset needs the last byte.
  if (path_.size() >= sizeof addr.sun_path) return false;
  memcpy(addr.sun_path, path_.c_str(), path_.size());
  if (connect(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  // Anyone who can create the socket file could otherwise hand out public keys.
  struct ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(socket_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  if (cred.uid != 0 && cred.uid != allowedUid_) {
    logMessage(2, "KTL auth: socket %s is served by user %u, which is not allowed",
               path_.c_str(), static_cast<unsigned>(cred.uid));
    return false;
  }
  return true;
}

void KTLAuthClient::Run() {
  blockTerminationSignals();
  while (!stop_) {
    // Connect, retrying without limit.
    while (!stop_ && !ConnectOnce()) {
      logMessage(2, "KTL auth: error connecting to socket %s. Will retry in %d seconds",
                 path_.c_str(), retryMs_ / 1000);
      CloseSocket();
      if (!SleepOrStop(retryMs_)) return;
    }
    // Requests put back by a failed exchange are not left waiting for the next
    // submission: wake ourselves when any are pending.
    bool wake = false;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      // When the flag is already set, a byte is still waiting in the pipe and a second one is not
      // needed.
      if (pendingHead_ && !wakePending_) wakePending_ = wake = true;
    }
    if (wake) writeByte(wakePipe_[1]);
    bool connected = true;
    while (connected && !stop_) {
      struct pollfd p[3] = {{socket_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0},
                            {stopPipe_[0], POLLIN, 0}};
      int n = poll(p, 3, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // The socket stays open here; Stop closes it once the worker is joined.
      if (stop_ || p[2].revents) return;
      if (p[0].revents) {
        // The daemon never speaks unasked: input, hang-up or error all mean it is gone.
        logMessage(2, "KTL auth: Disconnected from socket %s", path_.c_str());
        CloseSocket();
        break;
      }
      if (!(p[1].revents & POLLIN)) continue;
      uint8_t b;
      if (read(wakePipe_[0], &b, 1) < 0 && errno != EINTR && errno != EAGAIN) continue;
      KTLAuthRequest* r;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        r = TakeNextLocked();
      }
      // One wake byte covers the whole list: the loop goes on until nothing is pending or the
      // connection fails. The mutex is free during Process, so Submit and Cancel do not wait for
      // the daemon.
      while (r) {
        const int result = Process(r);
        bool notify = false;
        {
          std::lock_guard<std::mutex> hold(mutex_);
          if (result == 1) {
            if (!r->wantsAnswer || cancelCurrent_) {
              --count_;
              // Cleared before TakeNextLocked makes another request current, or the cancellation
              // would hit that one as well.
              cancelCurrent_ = false;
              freeAuthRequest(r);
            } else {
              r->next = nullptr;
              if (doneTail_)
                doneTail_->next = r;
              else
                doneHead_ = r;
              doneTail_ = r;
              notify = true;
            }
            r = TakeNextLocked();
          } else {
            if (cancelCurrent_) {
              --count_;
              cancelCurrent_ = false;
              freeAuthRequest(r);
            } else {
              // Back at the head, not the tail, so the order of submission survives the reconnect.
              r->next = pendingHead_;
              pendingHead_ = r;
              if (!pendingTail_) pendingTail_ = r;
            }
            current_ = nullptr;
            wakePending_ = false;
            r = nullptr;
            connected = false;
          }
        }
        // Written after the request is in the done list, so a reader woken by the byte can find
        // it.
        if (notify) writeByte(notifyPipe_[1]);
      }
    }
  }
}

// The flag is cleared under the same lock that saw the list empty. A Submit that comes later sees
// it false and writes a new byte, so no request is left without a wake-up.
KTLAuthRequest* KTLAuthClient::TakeNextLocked() {
  KTLAuthRequest* r = pendingHead_;
  if (r) {
    pendingHead_ = r->next;
    if (!pendingHead_) pendingTail_ = nullptr;
    r->next = nullptr;
  } else {
    wakePending_ = false;
  }
  current_ = r;
  return r;
}

int KTLAuthClient::Process(KTLAuthRequest* r) {
  switch (r->kind) {
    case KTL_AUTH_KEY:
      return FetchKey(r);
    case KTL_AUTH_CONNECT:
      return SendIdentity(r, 3);
    case KTL_AUTH_DISCONNECT:
      return SendIdentity(r, 4);
    default:
      // Completing an unknown kind, rather than failing it, keeps it from being put back and
      // retried for ever.
      r->ok = 0;
      return 1;
  }
}

// Returns 0 only when the send failed. An unusable identity returns 1 with ok = 0, and a
// successful send leaves ok as it was. A usable record has at least 10 bytes: type 1, a length of
// 6 or more, and the six address bytes.
int KTLAuthClient::SendIdentity(KTLAuthRequest* r, uint16_t type) {
  uint16_t idType = 0, idLength = 0;
  if (r->dataSize >= 4) {
    memcpy(&idType, r->data, 2);
    memcpy(&idLength, r->data + 2, 2);
  }
  // Only a hardware address that is really in the record is ever sent.
  if (r->dataSize < 4 || idType != 1 || idLength < 6 || r->dataSize < 4u + 6u) {
    r->ok = 0;
    return 1;
  }
  uint8_t payload[8] = {};
  memcpy(payload, r->data + 4, 6);
  if (!SendFrame(type, payload, sizeof payload)) {
    CloseSocket();
    return 0;
  }
  return 1;
}

int KTLAuthClient::FetchKey(KTLAuthRequest* r) {
  // Set beforehand so that a 0 after SendIdentity can only mean that nothing was sent and no reply
  // will come.
  r->ok = 1;
  if (SendIdentity(r, 5) == 0) return 0;
  if (r->ok == 0) return 1;
  uint8_t lookup[kLookupReplyMax];
  uint16_t type = 0;
  int n = ReceiveFrame(type, lookup, sizeof lookup);
  // After a bad or unexpected frame the position in the stream is unknown, so the connection is
  // given up instead of reading on.
  if (n < 0 || type != 6) {
    CloseSocket();
    return 0;
  }
  const uint32_t value = LookupValue(lookup, n);
  if (value == 0) {
    r->ok = 0;
    return 1;
  }
  if (SendIdentity(r, 1) == 0) return 0;
  uint8_t reply[kKeyReplyMax];
  n = ReceiveFrame(type, reply, sizeof reply);
  if (n < 0 || type != 2) {
    CloseSocket();
    return 0;
  }
  TakeKeyReply(r, value, reply, n);
  return 1;
}

// Bytes 01 02 03 04 at offset 8 give 0x01020304. A payload under 12 bytes counts as 0, no key.
uint32_t KTLAuthClient::LookupValue(const uint8_t* payload, int n) {
  if (n < 12) return 0;
  return (static_cast<uint32_t>(payload[8]) << 24) | (static_cast<uint32_t>(payload[9]) << 16) |
         (static_cast<uint32_t>(payload[10]) << 8) | payload[11];
}

void KTLAuthClient::TakeKeyReply(KTLAuthRequest* r, uint32_t value, const uint8_t* payload,
                                 int n) {
  if (n <= 8) {
    r->ok = 0;
    return;
  }
  // A payload of 13 bytes holds a key of 5. The answer is then 4 + 4 + 5 = 13 bytes, which is why
  // answerSize can be set to n.
  const uint32_t keyLength = static_cast<uint32_t>(n) - 8;
  auto* blob = static_cast<uint8_t*>(malloc(8 + keyLength));
  if (!blob) {
    r->ok = 0;
    return;
  }
  memcpy(blob, &value, 4);
  memcpy(blob + 4, &keyLength, 4);
  memcpy(blob + 8, payload + 8, keyLength);
  free(r->answer);
  r->answer = blob;
  r->answerSize = static_cast<uint32_t>(n);
  r->ok = 1;
}

// A short send counts as failure. MSG_NOSIGNAL turns a closed peer into an error return instead of
// a SIGPIPE that could end the process.
bool KTLAuthClient::SendFrame(uint16_t type, const uint8_t* payload, uint16_t length) {
  uint8_t header[8];
  const uint32_t magic = kMagic;
  memcpy(header, &magic, 4);
  memcpy(header + 4, &length, 2);
  memcpy(header + 6, &type, 2);
  if (send(socket_, header, 8, MSG_NOSIGNAL) != 8) return false;
  return send(socket_, payload, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
}

int KTLAuthClient::ReceiveFrame(uint16_t& type, uint8_t* payload, int maxPayload) {
  uint8_t header[8];
  if (!ReceiveAll(header, 8)) return -1;
  // The length is checked against the buffer before any payload is read: 13 bytes for a lookup
  // reply of at most 12 gives -1.
  const int length = ParseFrameHeader(header, maxPayload, type);
  if (length < 0) return -1;
  if (!ReceiveAll(payload, static_cast<size_t>(length))) return -1;
  return length;
}

int KTLAuthClient::ParseFrameHeader(const uint8_t* header, int maxPayload, uint16_t& type) {
  uint32_t magic;
  uint16_t length;
  memcpy(&magic, header, 4);
  memcpy(&length, header + 4, 2);
  memcpy(&type, header + 6, 2);
  if (magic != kMagic || length > maxPayload) return -1;
  return length;
}

// True only when all `length` bytes have arrived; a stream may deliver them in pieces. End of
// file, an error or a stop gives false, which the callers treat as a lost connection.
bool KTLAuthClient::ReceiveAll(uint8_t* buffer, size_t length) {
  size_t got = 0;
  while (got < length) {
    // Wait with the stop pipe so a silent daemon cannot hold the worker for ever.
    struct pollfd p[2] = {{socket_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    int n = poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (stop_ || p[1].revents) return false;
    ssize_t r = recv(socket_, buffer + got, length - got, 0);
    if (r == 0) return false;
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}
