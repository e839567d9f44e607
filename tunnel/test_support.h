// Test helpers for the tunnel: temporary folders, RSA keys made by openssl, a fake
// authorization daemon on a Unix socket, and running programs argv-style.
// Test code only (linked into tests, never into the programs).
#pragma once

#include <netinet/in.h>

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ktltest {

// A fresh folder under $TMPDIR (or /tmp), removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& text);
std::string readFile(const std::string& path);
void makeDirs(const std::string& path);

// Runs argv (no shell) and returns its exit status (-1 when it could not run).
int run(const std::vector<std::string>& argv);

// An RSA key pair made once per process with `openssl genrsa -traditional`.
struct KeyPair {
  std::string pemPath;           // traditional PEM private key
  std::vector<uint8_t> privateDer;
  std::vector<uint8_t> publicDer;  // SubjectPublicKeyInfo
};
const KeyPair& testKey();
const KeyPair& otherTestKey();

// A stand-in for the authorization daemon: answers lookups and key requests for every
// identity with `publicKey`, records notices. Runs on its own thread until destroyed.
// A client that is already trying to connect gets its answers at once: such a test hands
// the key and lookup value to the constructor, as setting them afterwards races with it.
class FakeAuthDaemon {
 public:
  struct Frame {
    uint16_t type;
    std::vector<uint8_t> payload;
  };
  explicit FakeAuthDaemon(std::string socketPath, std::vector<uint8_t> key = {}, uint32_t lookup = 1);
  ~FakeAuthDaemon();

  std::vector<uint8_t> publicKey;
  std::atomic<uint32_t> lookupValue{1};
  // Payload sizes of the replies; 0 keeps the normal size.
  std::atomic<int> lookupReplySize{12};
  std::atomic<int> keyReplySize{-1};  // -1: 8 + key
  std::atomic<bool> badMagicOnce{false};
  std::atomic<bool> oversizeLookupOnce{false};  // a 13-byte lookup reply, then hang up

  std::vector<Frame> frames();  // every frame received, in order
  int connections() const { return connections_; }
  bool waitFrames(size_t count, int timeoutMs);

 private:
  void serve();
  void handle(int fd);

  std::string path_;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::vector<Frame> frames_;
  std::thread thread_;
};

// A free loopback port for `type` (SOCK_DGRAM or SOCK_STREAM).
// A socket of `type` (SOCK_DGRAM, with SOCK_* flags or'ed in) bound to a free loopback
// port; `addr` receives the bound address.
int boundLoopbackSocket(int type, sockaddr_in& addr);
uint16_t freePort(int type);

}  // namespace ktltest
