/*
 * Reads and stores configuration subtrees through one replaceable backend. ConfigStoreHelper
 * passes its path to config_backend(), which returns the installed backend or makes the JSON-RPC
 * one when there is none. Failed calls and refused writes leave the backends as ConfigHelperError,
 * so the helper needs no error handling of its own.
 */
#include "host/opcli/config_helper.h"

#include "host/opcli/rpc_call.h"
#include "common/syspaths.h"

namespace opcli {

namespace {

constexpr int kConfstorePort = 4664;

Json::Value path_value(const KeyPath& path) {
  Json::Value p(Json::arrayValue);
  for (const std::string& k : path) p.append(k);
  return p;
}

std::string path_text(const KeyPath& path) {
  std::string t;
  for (const std::string& k : path) t += "/" + k;
  return t.empty() ? "/" : t;
}

std::shared_ptr<ConfigBackend>& backend_slot() {
  static std::shared_ptr<ConfigBackend> backend;
  return backend;
}

}  // namespace

Json::Value RpcConfigBackend::read(const KeyPath& path) {
  Json::Value params(Json::arrayValue);
  // The path is a single argument, itself an array: {"smtp"} is sent as params [["smtp"]].
  params.append(path_value(path));
  try {
    return rpc_call(syspaths::port("CONFSTORE", kConfstorePort), "read_config", params);
  } catch (const RpcError& e) {
    throw ConfigHelperError(std::string("configuration not readable: ") + e.what());
  }
}

void RpcConfigBackend::write(const KeyPath& path, const Json::Value& value) {
  Json::Value params(Json::arrayValue);
  params.append(path_value(path));
  params.append(value);
  Json::Value stored;
  try {
    stored = rpc_call(syspaths::port("CONFSTORE", kConfstorePort), "write_config", params);
  } catch (const RpcError& e) {
    throw ConfigHelperError(std::string("configuration not written: ") + e.what());
  }
  // Only a JSON true counts as stored; null or the number 1 is a refusal too.
  if (!stored.isBool() || !stored.asBool())
    throw ConfigHelperError("configuration not written: " + path_text(path) + " refused");
}

Json::Value MemoryConfigBackend::read(const KeyPath& path) {
  const Json::Value* node = &tree;
  for (const std::string& k : path) {
    if (!node->isObject() || !node->isMember(k)) return Json::Value();
    node = &(*node)[k];
  }
  return *node;
}

void MemoryConfigBackend::write(const KeyPath& path, const Json::Value& value) {
  Json::Value* node = &tree;
  // Every key but the last must already exist. Comparing i + 1 with size() avoids the wrap-round
  // of size() - 1 on an empty path.
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    if (!node->isObject() || !node->isMember(path[i]))
      throw ConfigHelperError("configuration not written: " + path_text(path) + " refused");
    node = &(*node)[path[i]];
  }
  if (path.empty()) {
    *node = value;
  } else {
    if (!node->isObject())
      throw ConfigHelperError("configuration not written: " + path_text(path) + " refused");
    (*node)[path.back()] = value;
  }
  ++writes;
}

void set_config_backend(std::shared_ptr<ConfigBackend> backend) {
  backend_slot() = std::move(backend);
}

ConfigBackend& config_backend() {
  auto& slot = backend_slot();
  if (!slot) slot = std::make_shared<RpcConfigBackend>();
  return *slot;
}

Json::Value ConfigStoreHelper::read_config() {
  Json::Value value = config_backend().read(DEFAULT_PATH);
  // Only null brings in the default; a stored empty object or false is kept as it is.
  config = value.isNull() ? DEFAULT_CONFIG : value;
  return config;
}

void ConfigStoreHelper::write_block(const std::function<void(Json::Value&)>& body) {
  // body changes a copy, and config takes it over only after the write, so after an exception
  // config still holds what was read.
  Json::Value mapping = read_config();
  body(mapping);
  config_backend().write(DEFAULT_PATH, mapping);
  config = mapping;
}

}  // namespace opcli
