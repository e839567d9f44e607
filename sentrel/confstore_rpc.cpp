// The operations that ConfigStore serves by JSON-RPC. Arguments come by position or by
// name, with the names and defaults of the C++ methods; a path is a JSON list of keys.
#include "sentrel/confstore.h"
#include "base/jsonrpc_server.h"
#include "base/pyvalue.h"

namespace sentrel {

namespace {

// A TreeError from the path conversion becomes InvalidParams, so a malformed path is reported as a
// bad argument of the request and not as a failure of the operation. No default is passed, unlike
// in truth_arg, so a path is a required argument.
ConfigPath path_arg(const host::Params& p, size_t index, const std::string& name) {
  try {
    return path_from_json(p.arg(index, name));
  } catch (const TreeError& e) {
    throw host::InvalidParams(e.what());
  }
}

// The value goes through py_truth, so a caller is not held to a JSON boolean. The default is
// wrapped as a JSON value and takes the same route as an argument that was sent.
bool truth_arg(const host::Params& p, size_t index, const std::string& name, bool def) {
  return host::py_truth(p.arg(index, name, Json::Value(def)));
}

}  // namespace

// rpc_ must be set before this runs, as it is dereferenced at once. The handlers keep a plain
// `this`, so the store has to outlive any call the server makes into them.
void ConfigStore::register_rpc_methods() {
  host::JsonRpcServer& s = *rpc_;
  // An operation without arguments and without a result.
  auto no_args = [&s](const char* name, std::function<void()> op) {
    // op is captured by value because the handler stays with the server after this function
    // returns; s is a reference used only during registration.
    s.add_method(name, [op](const host::Params& p) {
      p.accept_only({});
      op();
      return Json::Value();
    });
  };
  // Tree access.
  s.add_method("read_config", [this](const host::Params& p) {
    p.accept_only({"path", "new", "copy_"});
    return read_config(path_arg(p, 0, "path"), truth_arg(p, 1, "new", false),
                       truth_arg(p, 2, "copy_", false));
  });
  s.add_method("write_config", [this](const host::Params& p) {
    p.accept_only({"path", "value", "confirm", "copy_"});
    // write_config gives a bool and is wrapped here, while is_confirmed already gives a JSON value
    // and is returned as it is.
    return Json::Value(write_config(path_arg(p, 0, "path"), p.arg(1, "value"),
                                    truth_arg(p, 2, "confirm", true),
                                    truth_arg(p, 3, "copy_", false)));
  });
  s.add_method("confirm_path", [this](const host::Params& p) {
    p.accept_only({"path"});
    confirm_path(path_arg(p, 0, "path"));
    return Json::Value();
  });
  // Differences.
  s.add_method("get_diff", [this](const host::Params& p) {
    p.accept_only({"config_old", "config_new"});
    return get_diff(p.arg(0, "config_old"), p.arg(1, "config_new"));
  });
  s.add_method("get_diff_storage", [this](const host::Params& p) {
    p.accept_only({"storage_type_old", "storage_type_new"});
    return get_diff_storage(p.arg_string(0, "storage_type_old"), p.arg_string(1, "storage_type_new"));
  });
  // Storages.
  s.add_method("get_config", [this](const host::Params& p) {
    p.accept_only({"storage_type"});
    return get_config(p.arg_string(0, "storage_type"));
  });
  // Trial, confirmation and rollback.
  no_args("apply", [this] { apply(); });
  no_args("confirm", [this] { confirm(); });
  s.add_method("revert", [this](const host::Params& p) {
    p.accept_only({"revert_new"});
    // Without an argument only the running side is reverted; true also drops the pending edits.
    revert(truth_arg(p, 0, "revert_new", false));
    return Json::Value();
  });
  no_args("revert_new", [this] { revert_new(); });
  no_args("start_confirmation_timer", [this] { start_confirmation_timer(); });
  no_args("stop_confirmation_timer", [this] { stop_confirmation_timer(); });
  s.add_method("is_confirmed", [this](const host::Params& p) {
    p.accept_only({});
    return is_confirmed();
  });
  // Administration.
  s.add_method("get_storage_info", [this](const host::Params& p) {
    p.accept_only({"storage_type"});
    return get_storage_info(p.arg_string(0, "storage_type"));
  });
  s.add_method("backup", [this](const host::Params& p) {
    p.accept_only({"to"});
    // Null means success; a failure comes back as a text in the result, and update_from follows
    // the same convention.
    return backup(p.arg_string(0, "to", "reserved"));
  });
  s.add_method("update_from", [this](const host::Params& p) {
    p.accept_only({"storage_type", "updatable_storage_type", "force_revision"});
    return update_from(p.arg_string(0, "storage_type"),
                       p.arg_string(1, "updatable_storage_type", "new"),
                       truth_arg(p, 2, "force_revision", false));
  });
}

}  // namespace sentrel
