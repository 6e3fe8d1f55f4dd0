// Writes zip archives for tests, byte by byte: stored (uncompressed) entries
// with any name and any Unix file type and mode, so that a test can make
// archives no honest packer would (names with "..", links pointing out,
// FIFOs, devices).
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace brisel::test {

struct ZipEntry {
  std::string name;                     // as stored; folders end in "/"
  std::uint32_t mode = S_IFREG | 0644;  // Unix type and permission bits
  std::string data;                     // a file's bytes, or a link's target
};

inline std::uint32_t crc32(std::string_view data) {
  static const auto kTable = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (const char ch : data) c = kTable[(c ^ static_cast<std::uint8_t>(ch)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

inline void write_zip(const std::filesystem::path& file, const std::vector<ZipEntry>& entries) {
  std::string out;
  std::string central;
  const auto u16 = [](std::string& s, std::uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
  };
  const auto u32 = [&u16](std::string& s, std::uint32_t v) {
    u16(s, v & 0xFFFF);
    u16(s, v >> 16);
  };
  for (const auto& e : entries) {
    const auto offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t crc = crc32(e.data);
    const auto size = static_cast<std::uint32_t>(e.data.size());
    const auto name_len = static_cast<std::uint32_t>(e.name.size());
    u32(out, 0x04034b50);
    u16(out, 20);    // version needed
    u16(out, 0);     // flags
    u16(out, 0);     // stored
    u16(out, 0);     // time
    u16(out, 0x21);  // date: 1980-01-01
    u32(out, crc);
    u32(out, size);
    u32(out, size);
    u16(out, name_len);
    u16(out, 0);
    out += e.name;
    out += e.data;

    u32(central, 0x02014b50);
    u16(central, (3 << 8) | 20);  // made by Unix: the mode is in the external attributes
    u16(central, 20);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0x21);
    u32(central, crc);
    u32(central, size);
    u32(central, size);
    u16(central, name_len);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u32(central, e.mode << 16);
    u32(central, offset);
    central += e.name;
  }
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  u32(out, 0x06054b50);
  u16(out, 0);
  u16(out, 0);
  u16(out, static_cast<std::uint32_t>(entries.size()));
  u16(out, static_cast<std::uint32_t>(entries.size()));
  u32(out, static_cast<std::uint32_t>(central.size()));
  u32(out, cd_offset);
  u16(out, 0);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << out;
}

// The entries of the folder tree at `dir`, stored under `top` + "/".
inline std::vector<ZipEntry> zip_entries_of(const std::filesystem::path& dir,
                                            const std::string& top) {
  std::vector<ZipEntry> entries{{top + "/", S_IFDIR | 0755, ""}};
  for (const auto& it : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string rel = top + "/" + std::filesystem::relative(it.path(), dir).string();
    struct stat st {};
    ::lstat(it.path().c_str(), &st);
    if (S_ISDIR(st.st_mode)) {
      entries.push_back({rel + "/", static_cast<std::uint32_t>(st.st_mode), ""});
    } else if (S_ISLNK(st.st_mode)) {
      entries.push_back({rel, static_cast<std::uint32_t>(st.st_mode),
                         std::filesystem::read_symlink(it.path()).string()});
    } else {
      std::ifstream in(it.path(), std::ios::binary);
      entries.push_back({rel, static_cast<std::uint32_t>(st.st_mode),
                         std::string(std::istreambuf_iterator<char>(in), {})});
    }
  }
  return entries;
}

}  // namespace brisel::test
