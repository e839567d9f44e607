// Client of the local authorization daemon, used by the server role.
//
// Sessions submit requests (key request, connect notice, disconnect notice) for a peer
// identity; one worker thread carries them out one at a time over a Unix stream socket
// and hands completed key requests back to the main loop through a notify pipe (one byte
// per completed request). The main loop never blocks on the daemon.
//
// Frames both ways: u32 magic 0xCDEF1234, u16 payload length, u16 type (host order),
// then the payload. Lookup (5) / lookup reply (6, <= 12 bytes, bytes 8..11 a big-endian
// nonzero value to go on), key request (1) / key reply (2, <= 1032 bytes, key DER from
// byte 8), connect (3) and disconnect (4) notices. The identity payload is the 6-byte
// hardware address and two zero bytes; other identities complete with ok = 0 unsent.
//
// The daemon's socket must belong to root or to the configured user (SO_PEERCRED);
// any other peer is treated like a failed connection.
//
// Threads: Submit, Cancel, TakeCompleted, NotifyFd on the main thread; the worker owns
// the socket. One mutex guards the queues; no I/O is done while it is held. The worker
// stops by flag and wake-up (Stop, or the destructor), never by cancellation.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/small_thread.h"

class KTLTransportLayer;

// Plain record, also seen by plug-ins (onAuthReply): field order is fixed.
struct KTLAuthRequest {
  KTLAuthRequest* next;
  int32_t kind;         // 1 key request, 2 connect notice, 3 disconnect notice
  uint8_t ok;           // 1 when a key request obtained a key
  KTLTransportLayer* owner;
  uint8_t wantsAnswer;  // 1: back to the main loop when done
  uint8_t* data;        // copy of the identity record (u16 type, u16 length, bytes)
  uint32_t dataSize;
  uint8_t* answer;      // u32 lookup value, u32 key length, key bytes
  uint32_t answerSize;
};

enum KtlAuthKind : int32_t {
  KTL_AUTH_KEY = 1,
  KTL_AUTH_CONNECT = 2,
  KTL_AUTH_DISCONNECT = 3,
};

// Frees a request and its arrays.
void freeAuthRequest(KTLAuthRequest* request);

class KTLAuthClient {
 public:
  static constexpr uint32_t kMagic = 0xCDEF1234u;
  static constexpr uint32_t kMaxHeld = 2048;

  // `socketPath`: the daemon's socket; `allowedUid`: the user besides root that may
  // serve it; `retryMs`: pause between connection attempts.
  KTLAuthClient(std::string socketPath, uid_t allowedUid, int retryMs = 10000);
  ~KTLAuthClient();
  KTLAuthClient(const KTLAuthClient&) = delete;
  KTLAuthClient& operator=(const KTLAuthClient&) = delete;

  void Start();
  // Ends the worker and frees every request held.
  void Stop();
  int NotifyFd() const { return notifyPipe_[0]; }
  // Null when more than kMaxHeld requests are held.
  KTLAuthRequest* Submit(int32_t kind, KTLTransportLayer* owner, const uint8_t* identity,
                         uint32_t size, bool wantsAnswer);
  void Cancel(KTLAuthRequest* request);
  KTLAuthRequest* TakeCompleted();

  // Reading the daemon's replies. The worker reads every reply through these; they hold no
  // state, so the fuzz target reads replies exactly as the worker does.
  static constexpr int kLookupReplyMax = 12;
  static constexpr int kKeyReplyMax = 1032;
  // The payload length of a frame from its 8-byte header, and its type; -1 when the magic
  // is wrong or the payload would be longer than `maxPayload`.
  static int ParseFrameHeader(const uint8_t* header, int maxPayload, uint16_t& type);
  // The value to go on from a lookup reply's `n` payload bytes; 0: no key for this peer.
  static uint32_t LookupValue(const uint8_t* payload, int n);
  // Completes a key request from the key reply's `n` payload bytes (key DER from byte 8)
  // and the lookup's `value`: answer and ok = 1, or ok = 0 when the reply holds no key.
  static void TakeKeyReply(KTLAuthRequest* r, uint32_t value, const uint8_t* payload, int n);

 private:
  void Run();
  bool ConnectOnce();
  bool SleepOrStop(int ms);
  // Makes the pending head the current request (mutex held); none: clears wake pending.
  KTLAuthRequest* TakeNextLocked();
  // 1 completed, 0 connection failed.
  int Process(KTLAuthRequest* r);
  int SendIdentity(KTLAuthRequest* r, uint16_t type);
  int FetchKey(KTLAuthRequest* r);
  bool SendFrame(uint16_t type, const uint8_t* payload, uint16_t length);
  int ReceiveFrame(uint16_t& type, uint8_t* payload, int maxPayload);
  bool ReceiveAll(uint8_t* buffer, size_t length);
  void CloseSocket();
  void FreeList(KTLAuthRequest* head);

  const std::string path_;
  const uid_t allowedUid_;
  const int retryMs_;

  std::mutex mutex_;
  KTLAuthRequest* pendingHead_ = nullptr;
  KTLAuthRequest* pendingTail_ = nullptr;
  KTLAuthRequest* doneHead_ = nullptr;
  KTLAuthRequest* doneTail_ = nullptr;
  uint32_t count_ = 0;
  KTLAuthRequest* current_ = nullptr;
  bool wakePending_ = false;
  bool cancelCurrent_ = false;

  host::SmallThread worker_;
  std::atomic<bool> stop_{false};
  int socket_ = -1;
  int wakePipe_[2] = {-1, -1};
  int notifyPipe_[2] = {-1, -1};
  int stopPipe_[2] = {-1, -1};
};
