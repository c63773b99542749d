// Loader of the step slimming fixtures in tests/data/steps (format in the
// README there).
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace orim::stepslim::testing {

struct GoldenCase {
  std::string File;
  std::string Name;
  std::string Kind;
  std::string In;       // JSON text, markers expanded
  std::string Stored;   // JSON text, or "-" when the step is not stored
  std::string Preview;  // JSON text, or empty when the file gives none
};

// For test names in failure reports: "file: case".
inline void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.File << ": " << c.Name; }

// Expands <<b64:N>> and <<rep:S:N>> markers (the count follows the last colon).
std::string ExpandMarkers(const std::string& text);
// The first n characters of the fixtures' base64 stream.
std::string Base64Stream(size_t n);

// Every case of every *.cases file in the folder, in file and case order.
std::vector<GoldenCase> LoadGoldenCases(const std::string& dir);

}  // namespace orim::stepslim::testing
