// Archives built by the tests (libarchive's writer, and raw tar headers for
// what a writer will not make).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orim::testarchive {

struct Entry {
  std::string name;
  std::string content;
  char type = 'f';  // 'f' file, 'd' folder, 's' symbolic link, 'h' hard link
  int mode = 0644;
  std::string target;  // of a link
};

void TarGz(const std::string& path, const std::vector<Entry>& entries);
// options: libarchive's writer options, such as "zip:zip64".
void Zip(const std::string& path, const std::vector<Entry>& entries, const char* options = nullptr);
// A gzip-compressed tar of one header declaring `size` bytes, with no data.
void TarGzDeclaring(const std::string& path, const std::string& name, int64_t size);
// A zip of stored (uncompressed) files written header by header; a file's
// headers declare `declared` bytes when given, else its data's size. The
// central directory may list the files in the reverse order of their data.
struct Stored {
  std::string name;
  std::string data;
  std::optional<uint32_t> declared;
};
void ZipStored(const std::string& path, const std::vector<Stored>& entries, bool reversed_directory = false);
// A zip whose only file's data is `actual` but whose headers declare `declared` bytes.
void ZipLying(const std::string& path, const std::string& name, const std::string& actual, uint32_t declared);

}  // namespace orim::testarchive
