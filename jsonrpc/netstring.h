// Netstring codec: "<decimal length>:<bytes>,".
//
// Used by Json::Rpc::HttpClient when its encapsulation format is NETSTRING. Pure
// functions, safe on any thread. decode() throws netstring::NetstringException with a
// fixed message naming the first check that failed.
#pragma once

#include <exception>
#include <string>

namespace netstring {

class NetstringException : public std::exception {
 public:
  explicit NetstringException(std::string const& msg) : m_msg(msg) {}
  const char* what() const noexcept override { return m_msg.c_str(); }

 private:
  std::string m_msg;
};

std::string encode(std::string const& text);
std::string decode(std::string const& text);

}  // namespace netstring
