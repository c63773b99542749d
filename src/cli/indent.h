// Indent lays out compact JSON text with one member or element per line
// and `indent` per level ("key": value), leaving strings untouched and
// empty lists and objects as [] and {}. The command line uses it over the
// compact writer of the JSON model for config show.
#pragma once

#include <string>
#include <string_view>

namespace orim::cli {

std::string Indent(std::string_view compact, std::string_view indent);

}  // namespace orim::cli
