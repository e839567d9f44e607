// Json::Rpc::Client: the transport-neutral part of a JSON-RPC client.
//
// Holds the server address, the port and the encapsulation format (raw text or
// netstring). It neither builds nor parses JSON; callers do that with jsoncpp. A client
// has no lock and is used by one thread at a time.
#pragma once

#include <string>

namespace Json {
namespace Rpc {

enum EncapsulatedFormat { RAW = 0, NETSTRING = 1 };

class Client {
 public:
  Client() = default;
  Client(std::string const& address, unsigned short port) : m_address(address), m_port(port) {}
  virtual ~Client() = default;

  virtual int Connect() { return 0; }
  // Takes one reply; returns its length, or -1 when none is there.
  virtual int Recv(std::string& out) = 0;
  virtual void Close() {}

  int GetSocket() const { return 0; }

  std::string GetAddress() const { return m_address; }
  void SetAddress(std::string const& address) { m_address = address; }
  unsigned short GetPort() const { return m_port; }
  void SetPort(unsigned short port) { m_port = port; }
  EncapsulatedFormat GetEncapsulatedFormat() const { return m_format; }
  void SetEncapsulatedFormat(EncapsulatedFormat format) { m_format = format; }

 private:
  EncapsulatedFormat m_format = RAW;
  std::string m_address;
  unsigned short m_port = 0;
};

}  // namespace Rpc
}  // namespace Json
