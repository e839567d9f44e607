// Json::Rpc::HttpClient: JSON-RPC requests as HTTP POSTs through libcurl.
//
// Send() makes one POST with the headers "Content-Type: application/json-rpc" and
// "Accept: application/json-rpc", bounded by a connect and a total time-out. The whole
// reply body of one transfer is kept as one received entry (libcurl may hand it over in
// several pieces; they are joined), cut at its first NUL byte. Recv() hands the entries
// out oldest first. A reply longer than kMaxReplyBytes ends the transfer at that point and
// fails it (nothing is kept of it), so a peer that sends without end cannot fill the
// memory. A transfer also ends, failed, soon after the process is asked to stop
// (common/stop_request.h). Transport failures are reported only through Send()'s result, with
// libcurl's error text on standard error.
//
// One thread at a time; the libcurl global state is set up per construction and torn
// down per destruction, so clients are made and destroyed on one thread.
#pragma once

#include <cstddef>
#include <list>
#include <string>

#include "jsonrpc/jsonrpc_client.h"

typedef void CURL;
struct curl_slist;

namespace Json {
namespace Rpc {

class HttpClient : public Client {
 public:
  // Time-outs of every transfer; a silent server cannot hold a caller longer.
  static const long kConnectTimeoutMs = 5000;
  static const long kTotalTimeoutMs = 30000;
  // The longest reply taken; the replies this client serves are a few kilobytes at most.
  static constexpr size_t kMaxReplyBytes = 1024 * 1024;

  HttpClient();
  explicit HttpClient(std::string const& address);
  HttpClient(std::string const& address, unsigned short port);
  ~HttpClient() override;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // 0 on success, -1 with an empty address (nothing sent), else libcurl's result code.
  int Send(std::string const& request);
  int Recv(std::string& out) override;
  int WaitRecv(std::string& out);
  int WaitRecv(std::string& out, unsigned int seconds);

  void SetRecvListSize(int limit) { m_limit = limit < 0 ? -1 : limit; }
  int GetRecvListSize() const { return m_limit; }
  void ChangeAddress(std::string const& address) { SetAddress(address); }
  void ChangePort(unsigned short port);

  int Connect() override { return 0; }
  void Close() override {}
  int GetSocket() const { return -1; }

  // libcurl write callback: appends one piece of the reply to the transfer in progress.
  static unsigned int StaticRecv(void* data, unsigned int size, unsigned int count, void* client);
  void StoreRecv(std::string const& chunk);
  // Around one transfer: BeginReply() before it, StaticRecv() for each piece, then
  // EndReply(true) stores the joined reply as one entry, EndReply(false) drops a reply cut
  // off by a failed transfer. Send() does this around libcurl; callable without a network
  // (the fuzz target drives the reply handling so).
  void BeginReply();
  void EndReply(bool whole);
  // The size of the reply of the transfer in progress (tests: it never passes the bound).
  size_t PendingSize() const { return m_pending.size(); }

 private:
  void Initialize();

  CURL* m_curl = nullptr;
  curl_slist* m_headers = nullptr;
  std::list<std::string> m_chunks;
  int m_limit = -1;
  // The reply of the transfer in progress, and whether a NUL has ended it.
  std::string m_pending;
  bool m_pendingCut = false;
  // Set when the reply grew past kMaxReplyBytes: the rest is refused.
  bool m_pendingTooLong = false;
};

}  // namespace Rpc
}  // namespace Json
