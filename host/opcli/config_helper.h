// ConfigStoreHelper: the operator tools' access to one subtree of the configuration.
//
// A helper names a key path (DEFAULT_PATH) and what stands for it when nothing is stored
// there (DEFAULT_CONFIG). read_config() returns the mapping at the path and keeps it in
// `config`. write_block(body) is the write block: it reads the mapping afresh, lets `body`
// change it in place and, only when `body` returns normally, stores the whole mapping back
// at the path. An exception from `body` reaches the caller and nothing is stored. A store
// the configuration manager refuses (its write_config answers false) or a failed call is an
// error (ConfigHelperError), never a silent success.
//
// The configuration is reached through a process-wide backend: by default the
// configuration manager's JSON-RPC on 127.0.0.1 (CTL_PORT_CONFSTORE, 4664); tests install
// an in-memory tree with set_config_backend(). Single-threaded (the operator's console).
#pragma once

#include <json/value.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace opcli {

using KeyPath = std::vector<std::string>;

class ConfigHelperError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ConfigBackend {
 public:
  virtual ~ConfigBackend() = default;
  // The value at `path`; null when nothing is stored there.
  virtual Json::Value read(const KeyPath& path) = 0;
  // Stores `value` at `path`; throws ConfigHelperError when it is not stored.
  virtual void write(const KeyPath& path, const Json::Value& value) = 0;
};

// The configuration manager over JSON-RPC (read_config / write_config).
class RpcConfigBackend : public ConfigBackend {
 public:
  Json::Value read(const KeyPath& path) override;
  void write(const KeyPath& path, const Json::Value& value) override;
};

// A tree in memory, for tests. A write whose parent path is missing is refused, as the
// configuration manager refuses it.
class MemoryConfigBackend : public ConfigBackend {
 public:
  explicit MemoryConfigBackend(Json::Value tree = Json::Value(Json::objectValue))
      : tree(std::move(tree)) {}
  Json::Value read(const KeyPath& path) override;
  void write(const KeyPath& path, const Json::Value& value) override;

  Json::Value tree;
  int writes = 0;
};

// The backend every helper uses from now on (null restores the JSON-RPC one).
void set_config_backend(std::shared_ptr<ConfigBackend> backend);
ConfigBackend& config_backend();

class ConfigStoreHelper {
 public:
  ConfigStoreHelper(KeyPath default_path, Json::Value default_config)
      : DEFAULT_PATH(std::move(default_path)), DEFAULT_CONFIG(std::move(default_config)) {}
  virtual ~ConfigStoreHelper() = default;

  Json::Value read_config();
  void write_block(const std::function<void(Json::Value&)>& body);

  const KeyPath DEFAULT_PATH;
  const Json::Value DEFAULT_CONFIG;
  Json::Value config;  // what read_config() read last
};

}  // namespace opcli
