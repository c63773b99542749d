// Decoding shared by the catalogue document and the installed-skill marker.
#pragma once

#include <string_view>
#include <vector>

#include "json/json.h"
#include "skillcatalog/skillcatalog.h"

namespace orim::skillcatalog::detail {

// The "files" member of a record: a list of {path, size, sha256}.
Result<std::vector<File>> DecodeFiles(const json::Obj& parent, std::string_view record);

}  // namespace orim::skillcatalog::detail
