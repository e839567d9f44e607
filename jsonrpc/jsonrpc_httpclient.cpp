#include "jsonrpc/jsonrpc_httpclient.h"

#include <curl/curl.h>

#include <cstring>
#include <ctime>
#include <iostream>

#include "common/stop_request.h"
#include "jsonrpc/netstring.h"

namespace Json {
namespace Rpc {

namespace {
size_t curl_write(char* data, size_t size, size_t count, void* client) {
  return HttpClient::StaticRecv(data, static_cast<unsigned int>(size),
                                static_cast<unsigned int>(count), client);
}
// Called by libcurl about once a second even while nothing arrives: a transfer in
// progress ends as soon as the process is asked to stop.
int curl_xferinfo(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return stopreq::requested() ? 1 : 0;
}
}  // namespace

HttpClient::HttpClient() { Initialize(); }

HttpClient::HttpClient(std::string const& address) {
  Initialize();
  SetAddress(address);
}

HttpClient::HttpClient(std::string const& address, unsigned short port) {
  Initialize();
  SetAddress(address);
  ChangePort(port);
}

HttpClient::~HttpClient() {
  if (m_curl) curl_easy_cleanup(m_curl);
  if (m_headers) curl_slist_free_all(m_headers);
  curl_global_cleanup();
}

void HttpClient::Initialize() {
  curl_global_init(CURL_GLOBAL_ALL);
  m_curl = curl_easy_init();
  if (!m_curl) return;
  curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, curl_write);
  curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, this);
  // Threads of the daemons must not get SIGALRM from the resolver's time-out.
  curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(m_curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(m_curl, CURLOPT_TIMEOUT_MS, kTotalTimeoutMs);
  curl_easy_setopt(m_curl, CURLOPT_XFERINFOFUNCTION, curl_xferinfo);
  curl_easy_setopt(m_curl, CURLOPT_NOPROGRESS, 0L);
  m_headers = curl_slist_append(m_headers, "Content-Type: application/json-rpc");
  m_headers = curl_slist_append(m_headers, "Accept: application/json-rpc");
  CURLcode rc = curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, m_headers);
  if (rc != CURLE_OK) {
    std::cerr << curl_easy_strerror(rc) << "\n";
    return;
  }
  rc = curl_easy_setopt(m_curl, CURLOPT_POST, 1L);
  if (rc != CURLE_OK) std::cerr << curl_easy_strerror(rc) << "\n";
}

void HttpClient::ChangePort(unsigned short port) {
  SetPort(port);
  if (!m_curl) return;
  CURLcode rc = curl_easy_setopt(m_curl, CURLOPT_PORT, static_cast<long>(port));
  if (rc != CURLE_OK) std::cerr << curl_easy_strerror(rc) << "\n";
}

int HttpClient::Send(std::string const& request) {
  if (GetAddress().empty()) return -1;
  if (!m_curl) return CURLE_FAILED_INIT;
  const std::string body =
      GetEncapsulatedFormat() == NETSTRING ? netstring::encode(request) : request;
  CURLcode rc = curl_easy_setopt(m_curl, CURLOPT_URL, GetAddress().c_str());
  if (rc != CURLE_OK) {
    std::cerr << curl_easy_strerror(rc) << "\n";
    return rc;
  }
  rc = curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, body.c_str());
  if (rc == CURLE_OK)
    rc = curl_easy_setopt(m_curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  if (rc == CURLE_OK) {
    BeginReply();
    rc = curl_easy_perform(m_curl);
  }
  if (rc != CURLE_OK) {
    EndReply(false);
    if (m_pendingTooLong)
      std::cerr << "reply longer than " << kMaxReplyBytes << " bytes: not taken\n";
    else
      std::cerr << curl_easy_strerror(rc) << "\n";
    return rc;
  }
  EndReply(true);
  return 0;
}

void HttpClient::BeginReply() {
  m_pending.clear();
  m_pendingCut = false;
  m_pendingTooLong = false;
}

void HttpClient::EndReply(bool whole) {
  // A transfer that broke off leaves a cut reply; it must not pass for a whole one.
  if (whole && !m_pendingTooLong) StoreRecv(m_pending);
  m_pending.clear();
  m_pending.shrink_to_fit();
}

unsigned int HttpClient::StaticRecv(void* data, unsigned int size, unsigned int count,
                                    void* client) {
  const size_t total = static_cast<size_t>(size) * count;
  HttpClient* self = static_cast<HttpClient*>(client);
  if (self->m_pendingTooLong) return 0;
  if (!self->m_pendingCut) {
    const char* bytes = static_cast<const char*>(data);
    const void* nul = std::memchr(bytes, '\0', total);
    const size_t take = nul ? static_cast<size_t>(static_cast<const char*>(nul) - bytes) : total;
    if (take > kMaxReplyBytes - self->m_pending.size()) {
      // Past the bound the reply cannot be an answer of ours: drop it and end the transfer
      // (a short count makes libcurl stop with a write error).
      self->m_pendingTooLong = true;
      self->m_pending.clear();
      self->m_pending.shrink_to_fit();
      return 0;
    }
    self->m_pending.append(bytes, take);
    if (nul) self->m_pendingCut = true;
  }
  return static_cast<unsigned int>(total);
}

void HttpClient::StoreRecv(std::string const& chunk) {
  m_chunks.push_back(chunk);
  if (m_limit != -1 && m_chunks.size() > static_cast<size_t>(m_limit)) m_chunks.pop_front();
}

int HttpClient::Recv(std::string& out) {
  if (m_chunks.empty()) return -1;
  out = std::move(m_chunks.front());
  m_chunks.pop_front();
  return static_cast<int>(out.size());
}

int HttpClient::WaitRecv(std::string& out) {
  // Replies arrive only during Send(), so an empty list cannot fill up by waiting.
  if (out.empty()) Recv(out);
  return static_cast<int>(out.size());
}

int HttpClient::WaitRecv(std::string& out, unsigned int seconds) {
  const std::time_t start = std::time(nullptr);
  while (out.empty()) {
    if (std::time(nullptr) >= start + static_cast<std::time_t>(seconds)) return 0;
    if (Recv(out) < 0) return 0;
  }
  return static_cast<int>(out.size());
}

}  // namespace Rpc
}  // namespace Json
