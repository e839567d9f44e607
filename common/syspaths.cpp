/*
 * Root and ports share one process-wide object behind one mutex. The root is read from the
 * environment once, at the first root() call unless set_root() came earlier, so later changes of
 * CTL_ROOT go unnoticed; a port without an override is looked up at each call.
 */
#include "common/syspaths.h"

#include <cstdlib>
#include <map>
#include <mutex>

namespace syspaths {
namespace {

struct State {
  std::mutex mu;
  bool root_set = false;
  std::string root;
  std::map<std::string, int> ports;
};

State& state() {
  static State s;
  return s;
}

// Returns 0 for "no usable number", which port() turns into the default. Trailing text is refused:
// "12ab" stops strtol at 'a'.
int parse_port(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (*end != '\0' || v < 1 || v > 65535) return 0;
  return static_cast<int>(v);
}

}  // namespace

std::string root() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  if (!s.root_set) {
    const char* env = std::getenv("CTL_ROOT");
    s.root = env ? env : "";
    while (s.root.size() > 1 && s.root.back() == '/') s.root.pop_back();
    // The loop keeps a lone slash; left in, "/" + "/tmp" would give "//tmp".
    if (s.root == "/") s.root.clear();
    s.root_set = true;
  }
  return s.root;
}

std::string path(const std::string& abs) { return root() + abs; }

void set_root(const std::string& r) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  s.root = r;
  while (!s.root.empty() && s.root.back() == '/') s.root.pop_back();
  s.root_set = true;
}

int port(const std::string& name, int def) {
  State& s = state();
  {
    std::lock_guard<std::mutex> g(s.mu);
    auto it = s.ports.find(name);
    if (it != s.ports.end()) return it->second;
  }
  int v = parse_port(std::getenv(("CTL_PORT_" + name).c_str()));
  return v ? v : def;
}

void set_port(const std::string& name, int value) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  if (value <= 0)
    s.ports.erase(name);
  else
    s.ports[name] = value;
}

}  // namespace syspaths
