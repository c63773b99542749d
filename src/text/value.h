// Cleaning and capping of whole JSON model values: every string and every
// object key is cleaned, every string (never a key) capped.
#pragma once

#include <cstddef>

#include "json/json.h"

namespace orim::text {

// CleanText gives a value of the same shape with every string and every Obj
// key passed through CleanString. Two keys that clean to the same text merge
// into one member at the first one's position, holding the last one's value.
// Every other value (null, booleans, numbers, invalid values) is kept.
json::Value CleanText(const json::Value& v);
// The same on a value the caller hands over: cleaned where it is, so that
// texts that need no change are neither copied nor moved.
json::Value CleanText(json::Value&& v);

// capAll gives a value of the same shape with every string capped to n
// characters by CapString. Keys are not capped and stay in their order.
json::Value capAll(const json::Value& v, size_t n);
// The same on a value the caller hands over, capped where it is.
json::Value capAll(json::Value&& v, size_t n);

}  // namespace orim::text
