// Walking the leaf paths of a composite setting: finding a leaf, setting
// one, and putting the decrypted secret leaves back into the plain value.
#pragma once

#include "json/json.h"
#include "registry/entry.h"

namespace orim::registry {

// Lookup follows the path through nested objects; nullptr when a step is
// missing or is not an object.
const json::Value* Lookup(const json::Value& v, const Path& p);

// SetLeaf sets the member at the path, creating missing objects on the
// way; a step that exists but is not an object leaves the value alone.
void SetLeaf(json::Value& v, const Path& p, json::Value leaf);

// ApplyLeaves overlays the pairs of a decrypted secret {"leaves": [[path,
// text], ...]} onto the plain value: a pair is applied only when every step
// of its path exists as an object and the last object already has the
// leaf's member (with any value, null included). Malformed pairs are
// skipped, so a leaf whose path is gone from the plain value is dropped.
void ApplyLeaves(json::Value& v, const json::Value& secret);

}  // namespace orim::registry
