// Search folding: one form for Persian text typed on different keyboards or
// pasted from Arabic sources, and for Latin letter case.
#pragma once

#include <string>
#include <string_view>

namespace orim::text {

// Fold cleans s (CleanString) and then maps each character: Arabic yeh and
// kaf become the Persian yeh and keheh, the zero-width non-joiner and every
// nonspacing mark (category Mn) are removed, and every other character
// becomes the simple lower-case mapping of its simple upper-case mapping.
// Pure; safe on any number of threads. The store wraps it as the SQL
// function fold.
std::string Fold(std::string_view s);

}  // namespace orim::text
