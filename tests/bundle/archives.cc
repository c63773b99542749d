/*
 * Writes the archives that the bundle tests unpack, from ordinary ones to ones whose headers don't
 * match their data. TarGz and Zip go through libarchive and share one entry writer. TarGzDeclaring
 * and ZipStored lay out the header bytes themselves, since a false size or a directory in another
 * order needs control over each field. ZipLying is a one-file use of ZipStored.
 */
#include "bundle/archives.h"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace orim::testarchive {

namespace {

// The caller must have opened the archive, and closes it afterwards. A header that can't be
// written aborts the whole test program, as a broken input would make later results meaningless.
void Write(archive* a, const std::vector<Entry>& entries) {
  for (const auto& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_perm(ae, static_cast<mode_t>(e.mode));
    switch (e.type) {
      case 'd':
        archive_entry_set_filetype(ae, AE_IFDIR);
        break;
      case 's':
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_symlink(ae, e.target.c_str());
        break;
      // A hard link is a regular entry with a link target. No size is set, and its content is not
      // written below.
      case 'h':
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_hardlink(ae, e.target.c_str());
        break;
      default:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_size(ae, static_cast<la_int64_t>(e.content.size()));
    }
    if (archive_write_header(a, ae) != ARCHIVE_OK) {
      std::fprintf(stderr, "archive header %s: %s\n", e.name.c_str(), archive_error_string(a));
      std::abort();
    }
    // The size went into the header first, since libarchive accepts data only up to the size
    // declared there.
    if (e.type == 'f' && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(ae);
  }
}

}  // namespace

void TarGz(const std::string& path, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_filename(a, path.c_str());
  Write(a, entries);
  archive_write_close(a);
  archive_write_free(a);
}

void Zip(const std::string& path, const std::vector<Entry>& entries, const char* options) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  // Options apply to a chosen format, so they come after the format and before the file is opened.
  if (options != nullptr && archive_write_set_options(a, options) != ARCHIVE_OK) {
    std::fprintf(stderr, "zip options %s: %s\n", options, archive_error_string(a));
    std::abort();
  }
  archive_write_open_filename(a, path.c_str());
  Write(a, entries);
  archive_write_close(a);
  archive_write_free(a);
}

void TarGzDeclaring(const std::string& path, const std::string& name, int64_t size) {
  char h[512] = {};
  std::snprintf(h, 100, "%s", name.c_str());
  std::snprintf(h + 100, 8, "%07o", 0644);
  std::snprintf(h + 108, 8, "%07o", 0);
  std::snprintf(h + 116, 8, "%07o", 0);
  // The field holds eleven octal digits and a NUL, so sizes up to 8 GiB - 1 fit. For example,
  // 2147483649 is written as 20000000001.
  std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  std::snprintf(h + 136, 12, "%011o", 0);
  h[156] = '0';
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  // The checksum is taken with its own field filled with blanks, so this must follow the other
  // fields. The six digits and NUL written afterwards leave the field's last blank in place.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h + 148, 8, "%06o", sum);
  gzFile g = gzopen(path.c_str(), "wb");
  gzwrite(g, h, sizeof h);
  gzclose(g);
}

void ZipStored(const std::string& path, const std::vector<Stored>& entries, bool reversed_directory) {
  std::string out;
  auto u16 = [&](uint16_t v) { out.append({static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}); };
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  std::vector<uint32_t> offsets, crcs;
  for (const auto& e : entries) {
    // Taken before the local header is appended, because the central directory must point to where
    // that header starts.
    offsets.push_back(static_cast<uint32_t>(out.size()));
    crcs.push_back(static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()))));
    // Only the sizes can be false; the checksum is that of the real data.
    const uint32_t declared = e.declared.value_or(static_cast<uint32_t>(e.data.size()));
    u32(0x04034b50); u16(10); u16(0); u16(0); u16(0); u16(0); u32(crcs.back()); u32(declared); u32(declared);
    u16(static_cast<uint16_t>(e.name.size())); u16(0); out += e.name; out += e.data;
  }
  const uint32_t cd = static_cast<uint32_t>(out.size());
  for (size_t k = 0; k < entries.size(); ++k) {
    // With two entries reversed, k = 0 picks entry 1 and k = 1 picks entry 0. Offsets and
    // checksums are looked up by i, so each record still points to its own data.
    const size_t i = reversed_directory ? entries.size() - 1 - k : k;
    const auto& e = entries[i];
    const uint32_t declared = e.declared.value_or(static_cast<uint32_t>(e.data.size()));
    u32(0x02014b50); u16(0x031e); u16(10); u16(0); u16(0); u16(0); u16(0); u32(crcs[i]); u32(declared); u32(declared);
    u16(static_cast<uint16_t>(e.name.size())); u16(0); u16(0); u16(0); u16(0); u32(0100644u << 16); u32(offsets[i]);
    out += e.name;
  }
  // Measured before the end record is appended, so it covers the directory records alone.
  const uint32_t cd_size = static_cast<uint32_t>(out.size()) - cd;
  const auto n = static_cast<uint16_t>(entries.size());
  u32(0x06054b50); u16(0); u16(0); u16(n); u16(n); u32(cd_size); u32(cd); u16(0);
  std::ofstream(path, std::ios::binary).write(out.data(), static_cast<std::streamsize>(out.size()));
}

void ZipLying(const std::string& path, const std::string& name, const std::string& actual, uint32_t declared) {
  ZipStored(path, {{name, actual, declared}});
}

}  // namespace orim::testarchive
