/*
 * Looks a variable up in a mutex-guarded map and runs the one-argument fw_printenv on a miss or
 * when the cache is bypassed.
 */
#include "host/fw_env_cache.h"

#include <map>
#include <mutex>

namespace host {

namespace {
std::mutex cache_mu;
std::map<std::string, std::string>& cache() {
  static auto* c = new std::map<std::string, std::string>();
  return *c;
}
}  // namespace

std::string fw_printenv(const std::string& variable, bool use_cache) {
  if (use_cache) {
    std::lock_guard<std::mutex> lock(cache_mu);
    auto it = cache().find(variable);
    if (it != cache().end()) return it->second;
  }
  // Runs without the lock, so other callers are not held up; two misses at once may both read.
  std::string value = fw_printenv(variable);
  std::lock_guard<std::mutex> lock(cache_mu);
  cache()[variable] = value;
  return value;
}

void fw_printenv_clear_cache() {
  std::lock_guard<std::mutex> lock(cache_mu);
  cache().clear();
}

}  // namespace host
