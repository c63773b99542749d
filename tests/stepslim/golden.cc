/*
 * Reads the *.cases fixtures into GoldenCase records. LoadGoldenCases goes through the lines and
 * collects the text of the current section; Finish closes a case when the next header or the end
 * of the file comes, trims and expands its texts, and appends it to the result. Markers keep long
 * base64 or repeated texts out of the fixture files.
 */
#include "stepslim/golden.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace orim::stepslim::testing {

std::string Base64Stream(size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Characters come in fours, so the last round can pass n by up to 3 before the cut below; there
  // is never "=" padding.
  out.reserve(n + 4);
  for (size_t i = 0; out.size() < n; i += 3) {
    // Bytes 0, 1 and 2 are 7, 138 and 13, which encode to "B4oN".
    auto byte = [](size_t k) { return static_cast<unsigned>((k * 131 + 7) & 0xFF); };
    unsigned triple = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(triple >> shift) & 0x3F]);
  }
  out.resize(n);
  return out;
}

std::string ExpandMarkers(const std::string& text) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t start = text.find("<<", pos);
    if (start == std::string::npos) break;
    size_t end = text.find(">>", start);
    // A "<<" that is never closed ends the search, and the rest is copied as it stands.
    if (end == std::string::npos) break;
    std::string body = text.substr(start + 2, end - start - 2);
    std::string expansion;
    if (body.starts_with("b64:")) {
      expansion = Base64Stream(std::stoul(body.substr(4)));
    } else if (body.starts_with("rep:")) {
      // The last colon splits unit and count, so the unit may hold colons: <<rep:a:b:2>> gives
      // "a:ba:b".
      size_t colon = body.rfind(':');
      std::string unit = body.substr(4, colon - 4);
      size_t count = std::stoul(body.substr(colon + 1));
      expansion.reserve(unit.size() * count);
      for (size_t i = 0; i < count; ++i) expansion += unit;
    } else {
      // Not a marker ("<<" inside a text): keep it.
      out.append(text, pos, start + 2 - pos);
      pos = start + 2;
      continue;
    }
    out.append(text, pos, start - pos);
    out += expansion;
    pos = end + 2;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

namespace {

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

void Finish(GoldenCase& c, std::vector<GoldenCase>& out) {
  if (c.Name.empty()) return;
  // Trimming comes before expanding, so blanks made by a marker survive.
  c.In = ExpandMarkers(Trim(c.In));
  c.Stored = ExpandMarkers(Trim(c.Stored));
  c.Preview = ExpandMarkers(Trim(c.Preview));
  if (c.Kind.empty() || c.In.empty() || c.Stored.empty()) {
    throw std::runtime_error(c.File + ": case '" + c.Name + "' lacks kind, in or stored");
  }
  out.push_back(std::move(c));
  c = GoldenCase{};
}

}  // namespace

std::vector<GoldenCase> LoadGoldenCases(const std::string& dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".cases") files.push_back(entry.path());
  }
  // A directory is listed in no fixed order; sorting keeps case order and test numbers stable.
  std::sort(files.begin(), files.end());
  std::vector<GoldenCase> out;
  for (const auto& path : files) {
    std::ifstream in(path);
    GoldenCase c;
    // Points into c, which is refilled in place and never replaced, so the pointer stays valid.
    std::string* section = nullptr;
    std::string line;
    while (std::getline(in, line)) {
      // Lines starting with "#" are dropped inside sections too.
      if (line.starts_with("#")) continue;
      if (line.starts_with("=== ")) {
        Finish(c, out);
        c.File = path.filename().string();
        c.Name = line.substr(4);
        section = nullptr;
      } else if (line.starts_with("kind: ")) {
        c.Kind = Trim(line.substr(6));
      } else if (line == "--- in") {
        section = &c.In;
      } else if (line == "--- stored") {
        section = &c.Stored;
      } else if (line == "--- preview") {
        section = &c.Preview;
      } else if (section != nullptr) {
        *section += line;
        *section += '\n';
      }
    }
    // The last case has no header after it to close it.
    Finish(c, out);
  }
  return out;
}

}  // namespace orim::stepslim::testing
