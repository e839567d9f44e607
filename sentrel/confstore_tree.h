// Operations on configuration trees, shared by the configuration manager and the modules
// that keep copies of its nodes: key paths, deep copy, structural equality and the
// difference of two trees.
//
// A configuration path is a list of keys from the root: texts select members of maps,
// integers select elements of lists (reading only; negative positions count from the end).
// Equality is host::py_equal: 1 == 1.0 == true, "1" != 1, key order of maps never matters.
//
// Pure functions; safe from any thread on values the caller owns. Failures throw
// TreeError (a missing key, a node that cannot be indexed, a difference of non-maps).
#pragma once

#include <json/value.h>

#include "common/json_read.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace sentrel {

class TreeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using ConfigPath = std::vector<Json::Value>;

// A JSON array of texts and integers as a path; throws TreeError for anything else.
ConfigPath path_from_json(const Json::Value& array);
Json::Value path_to_json(const ConfigPath& path);
// List notation for log lines: ['system', 'confirmation_timeout'], [] for the root.
std::string path_text(const ConfigPath& path);

// The deepest tree the configuration manager keeps: the root map is level 1, each map or
// list nested in it one level more (scalars add none). Writes that would make a deeper
// tree are refused before anything is stored, and tree_from_json refuses deeper text, so
// every tree kept, saved and loaded again stays within this depth, and so do the
// recursive walks over it (difference, copy, compare, masking, the JSON writer and
// reader), far inside the smallest thread stack that runs one. Real trees are a handful
// of levels deep.
constexpr int kMaxTreeDepth = 64;
// A write of a whole tree over JSON-RPC carries it two levels down (request, parameters).
static_assert(kMaxTreeDepth + 2 <= jsontext::kMaxDepth, "the JSON reader must pass a whole tree");

// The depth of `value` as kMaxTreeDepth counts it, but at most `limit` + 1: the walk goes
// no deeper than that, so it is safe on a value of any depth.
int tree_depth(const Json::Value& value, int limit = kMaxTreeDepth);

// An independent deep copy (Json::Value copies deeply; this names the intent).
inline Json::Value make_copy(const Json::Value& config) { return Json::Value(config); }

// Structural equality of tree values.
bool tree_equal(const Json::Value& a, const Json::Value& b);

// The node of `config` at `path` (`config` itself for the empty path). Throws TreeError
// for a missing key, a position out of range or a node that cannot be indexed by the key.
const Json::Value& tree_read(const Json::Value& config, const ConfigPath& path);

// Stores a copy of `value` at `path` of `config` (every key a text selecting a map
// member). Returns false when nothing was stored: an empty path, a key missing on the way
// (maps are never created on the way), or a member already equal to `value` (a missing
// member counts as null). Throws TreeError when a node on the way, or the parent of the
// last key, is not a map.
bool tree_write(Json::Value& config, const ConfigPath& path, const Json::Value& value);

// tree_write telling why nothing was stored: kMissing for an empty path or a key missing
// on the way, kUnchanged for a member already equal to the value.
enum class WriteOutcome { kStored, kUnchanged, kMissing };
WriteOutcome tree_write_outcome(Json::Value& config, const ConfigPath& path,
                                const Json::Value& value);
// What tree_write_outcome would do, without storing anything (same failures).
WriteOutcome tree_write_probe(const Json::Value& config, const ConfigPath& path,
                              const Json::Value& value);

// Removes the member at `path` of `config` (every key a text selecting a map member):
// kStored when it was removed, kUnchanged when the last key names no member, kMissing for
// an empty path or a key missing on the way. Throws TreeError as tree_write does.
WriteOutcome tree_remove_outcome(Json::Value& config, const ConfigPath& path);
// What tree_remove_outcome would do, without removing anything (same failures).
WriteOutcome tree_remove_probe(const Json::Value& config, const ConfigPath& path);

// The difference from `old_tree` to `new_tree`, both maps: a list of change records
// {"status": "A"|"R"|"M", "path": [...], "new_value": ..., "old_value": ...}; first the
// added keys of a level, then the removed ones, then per common key either the nested
// records (both maps) or one "M" record (values unequal). Throws TreeError for non-maps
// and for trees deeper than kMaxTreeDepth (from outside, such as a JSON-RPC call's).
Json::Value dict_diff(const Json::Value& old_tree, const Json::Value& new_tree);

// The JSON text of a tree as the storages write it (compact, one line).
std::string tree_to_json(const Json::Value& tree);
// Parses any valid JSON text no deeper than kMaxTreeDepth; throws TreeError with the
// decoder's message otherwise.
Json::Value tree_from_json(const std::string& text);

// Whether a key names a secret: an SNMP community, an SNMPv3 user name (SecName), a pass
// phrase, a password, a key.
bool is_secret_key(const std::string& key);
// `value` as stored at `path`, for log lines: "***" in place of the whole value when a key
// of `path` names a secret, else a copy with every member under a secret key masked.
Json::Value mask_secrets(const ConfigPath& path, const Json::Value& value);
// A copy of a difference list with old_value/new_value masked by their record's path.
Json::Value mask_diff_secrets(const Json::Value& diff);

}  // namespace sentrel
