/*
 * Reads, edits, compares and masks a configuration held as a JSON tree, addressed by paths of text
 * and integer keys. Writing and removing each have an acting form and a probe on a const tree;
 * both find their target through parent_map, so they agree on the outcome and on the errors
 * thrown. Differences come out as A, R and M records, which can then be masked as a list. Nothing
 * is remembered between calls, and wrong key types, unreadable JSON and too deep input to a
 * difference end in TreeError.
 */
#include "sentrel/confstore_tree.h"

#include <json/value.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <sstream>

#include "common/json_read.h"
#include "common/json_text.h"
#include "base/pyvalue.h"

namespace sentrel {

namespace {

// In JsonCpp a real with a whole value is integral too, so 2.0 passes as an index and 2.5 does
// not.
bool is_index(const Json::Value& key) { return key.isIntegral() && !key.isBool(); }

std::string key_text(const Json::Value& key) { return host::py_repr(key); }

}  // namespace

// An empty list is accepted: tree_read then returns the whole tree, while writes and removals
// answer kMissing. Negative integers pass as well, since tree_read counts them from the end.
ConfigPath path_from_json(const Json::Value& array) {
  if (!array.isArray()) throw TreeError("a configuration path must be a list of keys");
  ConfigPath path;
  path.reserve(array.size());
  for (const Json::Value& key : array) {
    if (!key.isString() && !is_index(key)) {
      throw TreeError("a path key must be a text or an integer, not " + key_text(key));
    }
    path.push_back(key);
  }
  return path;
}

Json::Value path_to_json(const ConfigPath& path) {
  Json::Value out(Json::arrayValue);
  for (const Json::Value& key : path) out.append(key);
  return out;
}

std::string path_text(const ConfigPath& path) { return host::py_repr(path_to_json(path)); }

// A scalar counts 0, an empty map or list 1, and {"a": {"b": 1}} 2. The limit bounds the
// recursion, so the result is at most limit + 1, which is enough to tell that a tree is too deep.
int tree_depth(const Json::Value& value, int limit) {
  if (!value.isObject() && !value.isArray()) return 0;
  if (limit <= 0) return 1;
  int deepest = 0;
  for (const Json::Value& member : value) {
    deepest = std::max(deepest, tree_depth(member, limit - 1));
    // The result is already limit + 1 here, so further members cannot raise it.
    if (deepest >= limit) break;
  }
  return 1 + deepest;
}

bool tree_equal(const Json::Value& a, const Json::Value& b) { return host::py_equal(a, b); }

// The returned reference points into `config`, so it lasts only as long as that node is neither
// removed nor replaced.
const Json::Value& tree_read(const Json::Value& config, const ConfigPath& path) {
  const Json::Value* node = &config;
  for (const Json::Value& key : path) {
    if (node->isObject()) {
      if (!key.isString()) throw TreeError("KeyError: " + key_text(key));
      // Both ends of the range must lie in the same buffer; asString() makes a copy, so it
      // supplies only the length. Using find keeps a missing key apart from a member that is null.
      const Json::Value* member = node->find(key.asCString(), key.asCString() + key.asString().size());
      if (!member) throw TreeError("KeyError: " + key_text(key));
      node = member;
    } else if (node->isArray()) {
      if (!is_index(key)) throw TreeError("TypeError: list indices must be integers, not " + key_text(key));
      Json::LargestInt i = key.asLargestInt();
      Json::LargestInt n = static_cast<Json::LargestInt>(node->size());
      // In a list of 3, index -1 becomes 2, while -4 becomes -1 and is refused below.
      if (i < 0) i += n;
      if (i < 0 || i >= n) throw TreeError("IndexError: list index out of range");
      node = &(*node)[static_cast<Json::ArrayIndex>(i)];
    } else {
      throw TreeError("TypeError: " + key_text(*node) + " cannot be indexed by " + key_text(key));
    }
  }
  return *node;
}

namespace {

// The map that holds the last key of `path`, found the way tree_write walks: null for an
// empty path or a key missing on the way (maps on the way are never created).
template <class Node>
Node* parent_map(Node& config, const ConfigPath& path) {
  // Lists are refused at every step, even as the holder of the last key, although tree_read can
  // pass through them. Node is const or mutable, so one walk serves probes and real changes.
  Node* node = &config;
  for (size_t i = 0; i < path.size(); ++i) {
    const Json::Value& key = path[i];
    if (!node->isObject()) {
      throw TreeError("TypeError: " + std::string(node->isArray() ? "a list" : "a value") +
                      " cannot be written into by key " + key_text(key));
    }
    if (!key.isString()) throw TreeError("TypeError: map keys must be texts, not " + key_text(key));
    // For ["a", "b", "c"] this returns the map at a.b; whether "c" exists there is left to the
    // caller.
    if (i + 1 == path.size()) return node;
    const std::string& k = key.asString();
    // The check must precede the step: operator[] on a mutable map would insert a null member for
    // a missing key.
    if (!node->find(k.data(), k.data() + k.size())) return nullptr;
    node = &(*node)[k];
  }
  return nullptr;  // empty path
}

// The walk of tree_write over a mutable or a const tree; stores only when `store`.
template <class Node>
WriteOutcome write_walk(Node& config, const ConfigPath& path, const Json::Value& value,
                        void (*store)(Node&, const std::string&, const Json::Value&)) {
  Node* parent = parent_map(config, path);
  if (!parent) return WriteOutcome::kMissing;
  // A non-null parent proves that the path is not empty and that its last key is a text.
  const std::string& k = path.back().asString();
  const Json::Value* member = parent->find(k.data(), k.data() + k.size());
  // Both arms lvalues: with a temporary on one side the member (['sensors'] for a confirm of
  // the sensors: most of the tree) would be copied for the comparison.
  static const Json::Value kAbsent;
  // An absent member compares as null, so writing null to a missing key is kUnchanged and creates
  // no key.
  if (tree_equal(member ? *member : kAbsent, value)) return WriteOutcome::kUnchanged;
  if (store) store(*parent, k, value);
  return WriteOutcome::kStored;
}

void store_member(Json::Value& node, const std::string& key, const Json::Value& value) {
  node[key] = value;
}

}  // namespace

WriteOutcome tree_write_outcome(Json::Value& config, const ConfigPath& path,
                                const Json::Value& value) {
  return write_walk<Json::Value>(config, path, value, &store_member);
}

WriteOutcome tree_write_probe(const Json::Value& config, const ConfigPath& path,
                              const Json::Value& value) {
  return write_walk<const Json::Value>(config, path, value, nullptr);
}

// False covers both an equal value and a missing parent; tree_write_outcome tells them apart.
bool tree_write(Json::Value& config, const ConfigPath& path, const Json::Value& value) {
  return tree_write_outcome(config, path, value) == WriteOutcome::kStored;
}

// kMissing means that the path is empty or a map on the way is absent, kUnchanged that only the
// last key is. A member holding null counts as present and is removed.
WriteOutcome tree_remove_outcome(Json::Value& config, const ConfigPath& path) {
  Json::Value* parent = parent_map(config, path);
  if (!parent) return WriteOutcome::kMissing;
  const std::string& k = path.back().asString();
  if (!parent->find(k.data(), k.data() + k.size())) return WriteOutcome::kUnchanged;
  parent->removeMember(k);
  return WriteOutcome::kStored;
}

WriteOutcome tree_remove_probe(const Json::Value& config, const ConfigPath& path) {
  const Json::Value* parent = parent_map(config, path);
  if (!parent) return WriteOutcome::kMissing;
  const std::string& k = path.back().asString();
  return parent->find(k.data(), k.data() + k.size()) ? WriteOutcome::kStored : WriteOutcome::kUnchanged;
}

namespace {

// Each level lists additions, then removals, then changes and nested maps. From {"a": 1, "b":
// {"c": 2}} to {"b": {"c": 3}, "d": 4} the records are A ["d"], R ["a"], M ["b", "c"]. Lists are
// compared whole, so one changed element gives a single M record with both full lists.
void diff_into(const Json::Value& old_tree, const Json::Value& new_tree, Json::Value& prefix,
               Json::Value& out) {
  if (!old_tree.isObject() || !new_tree.isObject()) {
    throw TreeError("the difference needs two maps");
  }
  auto with_key = [&](const std::string& key) {
    Json::Value p = prefix;
    p.append(key);
    return p;
  };
  for (auto it = new_tree.begin(); it != new_tree.end(); ++it) {
    const std::string key = it.name();
    if (old_tree.isMember(key)) continue;
    Json::Value rec(Json::objectValue);
    rec["status"] = "A";
    rec["path"] = with_key(key);
    rec["new_value"] = *it;
    out.append(std::move(rec));
  }
  for (auto it = old_tree.begin(); it != old_tree.end(); ++it) {
    const std::string key = it.name();
    if (new_tree.isMember(key)) continue;
    Json::Value rec(Json::objectValue);
    rec["status"] = "R";
    rec["path"] = with_key(key);
    rec["old_value"] = *it;
    out.append(std::move(rec));
  }
  for (auto it = old_tree.begin(); it != old_tree.end(); ++it) {
    const std::string key = it.name();
    const Json::Value* nv = new_tree.find(key.data(), key.data() + key.size());
    if (!nv) continue;
    if (it->isObject() && nv->isObject()) {
      // The one prefix is shared by the whole recursion, so the key must come off again before the
      // next sibling is handled.
      prefix.append(key);
      diff_into(*it, *nv, prefix, out);
      Json::Value removed;
      prefix.removeIndex(prefix.size() - 1, &removed);
    } else if (!tree_equal(*it, *nv)) {
      Json::Value rec(Json::objectValue);
      rec["status"] = "M";
      rec["path"] = with_key(key);
      rec["old_value"] = *it;
      rec["new_value"] = *nv;
      out.append(std::move(rec));
    }
  }
}

}  // namespace

Json::Value dict_diff(const Json::Value& old_tree, const Json::Value& new_tree) {
  // diff_into has no depth limit of its own, so this check must come first to bound its recursion.
  if (tree_depth(old_tree) > kMaxTreeDepth || tree_depth(new_tree) > kMaxTreeDepth) {
    throw TreeError("the difference needs trees at most " + std::to_string(kMaxTreeDepth) +
                    " levels deep");
  }
  Json::Value out(Json::arrayValue);
  Json::Value prefix(Json::arrayValue);
  diff_into(old_tree, new_tree, prefix, out);
  return out;
}

std::string tree_to_json(const Json::Value& tree) { return jsontext::write(tree); }

Json::Value tree_from_json(const std::string& text) {
  Json::Value out;
  std::string errs;
  jsontext::ReadOptions options;
  options.max_depth = kMaxTreeDepth;
  if (!jsontext::read(text, &out, &errs, options)) throw TreeError("JSON decode error: " + errs);
  return out;
}

// Matches any of the words anywhere in the key, whatever the case: "rootPassword" is secret
// through "pass".
bool is_secret_key(const std::string& key) {
  std::string k(key);
  std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
  // "secname" is the SNMPv3 user name of an SNMP device: with the pass phrases it is the
  // device's credential, so it is masked like them.
  static const char* const kWords[] = {"pass", "secret", "community", "key", "readcom",
                                       "writecom", "trapcom", "secname"};
  for (const char* w : kWords) {
    if (k.find(w) != std::string::npos) return true;
  }
  return false;
}

namespace {

const char kMask[] = "***";

// A secret key hides its whole value, even a map or list, behind one mask. {"snmp": {"community":
// "x", "port": 161}} keeps the port and masks only the community.
Json::Value mask_value(const Json::Value& v) {
  if (v.isObject()) {
    Json::Value out(Json::objectValue);
    for (auto it = v.begin(); it != v.end(); ++it) {
      out[it.name()] = is_secret_key(it.name()) ? Json::Value(kMask) : mask_value(*it);
    }
    return out;
  }
  if (v.isArray()) {
    Json::Value out(Json::arrayValue);
    for (const Json::Value& e : v) out.append(mask_value(e));
    return out;
  }
  return v;
}

}  // namespace

// The value alone does not carry its own name, so the path is checked first: "x" at ["smtp",
// "password"] becomes the mask. A secret key anywhere on the path is enough, not just the last
// one.
Json::Value mask_secrets(const ConfigPath& path, const Json::Value& value) {
  for (const Json::Value& key : path) {
    if (key.isString() && is_secret_key(key.asString())) return Json::Value(kMask);
  }
  return mask_value(value);
}

// Paths and statuses stay readable. An M record under a secret key shows the same mask as old and
// new value, so it still tells that something changed there.
Json::Value mask_diff_secrets(const Json::Value& diff) {
  Json::Value out(Json::arrayValue);
  for (const Json::Value& rec : diff) {
    Json::Value r = rec;
    ConfigPath path;
    for (const Json::Value& k : rec["path"]) path.push_back(k);
    // A and R records carry only one of the two values; the test keeps the other from being added.
    if (r.isMember("old_value")) r["old_value"] = mask_secrets(path, rec["old_value"]);
    if (r.isMember("new_value")) r["new_value"] = mask_secrets(path, rec["new_value"]);
    out.append(std::move(r));
  }
  return out;
}

}  // namespace sentrel
