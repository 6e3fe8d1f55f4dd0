// Unpacking a release package with libarchive, so that nothing lands outside
// the extraction folder.
//
// libarchive's own safety flags refuse ".." and writing through links, but
// still create a link entry that points outside, so every entry is checked
// here before it is written. Entry names are joined to the extraction
// folder's resolved path, which holds neither links nor "..".
#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <string_view>

#include "platform/linux/bundle_linux.hpp"
#include "update/update_errors.hpp"
#include "util/files.hpp"

namespace brisel::platform {

namespace fs = std::filesystem;
using update::UpdateErrc;

namespace {

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

// A relative path none of whose components is "..".
bool stays_below(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  while (!path.empty()) {
    const auto slash = path.find('/');
    if (path.substr(0, slash) == "..") return false;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return true;
}

// Why `entry` may not be written; nothing when it may.
std::error_code check_entry(archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  if (name == nullptr || !stays_below(name)) return UpdateErrc::kUnsafeArchiveEntry;
  if (const char* target = archive_entry_hardlink(entry)) {
    if (!stays_below(target)) return UpdateErrc::kUnsafeArchiveEntry;
  }
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
    case AE_IFDIR:
      return {};
    case AE_IFLNK: {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || !stays_below(target)) return UpdateErrc::kUnsafeArchiveEntry;
      return {};
    }
    default:
      return UpdateErrc::kUnsafeArchiveEntry;
  }
}

}  // namespace

std::error_code unpack_zip(const fs::path& package, const fs::path& dest, std::uint64_t max_total) {
  if (std::error_code ec = files::make_dirs(dest, 0700)) return ec;
  std::error_code ec;
  const fs::path root = fs::canonical(dest, ec);
  if (ec) return ec;

  const std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
  const std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
  if (!in || !out) return std::make_error_code(std::errc::not_enough_memory);
  archive_read_support_format_zip(in.get());
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  if (archive_read_open_filename(in.get(), package.c_str(), std::size_t{64} * 1024) != ARCHIVE_OK)
    return UpdateErrc::kBadArchive;

  std::uint64_t declared = 0;  // what the headers announce, checked before writing
  std::uint64_t written = 0;   // what the data really holds
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return UpdateErrc::kBadArchive;
    if (std::error_code bad = check_entry(entry)) return bad;
    if (archive_entry_filetype(entry) == AE_IFREG && archive_entry_size_is_set(entry) &&
        archive_entry_size(entry) > 0) {
      declared += static_cast<std::uint64_t>(archive_entry_size(entry));
      if (declared > max_total) return UpdateErrc::kArchiveTooLarge;
    }
    archive_entry_set_pathname(entry, (root / archive_entry_pathname(entry)).c_str());
    if (const char* target = archive_entry_hardlink(entry))
      archive_entry_set_hardlink(entry, (root / target).c_str());
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) return UpdateErrc::kBadArchive;

    for (;;) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      const int d = archive_read_data_block(in.get(), &block, &size, &offset);
      if (d == ARCHIVE_EOF) break;
      if (d < ARCHIVE_WARN) return UpdateErrc::kBadArchive;
      written += size;
      if (written > max_total) return UpdateErrc::kArchiveTooLarge;
      if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN)
        return UpdateErrc::kBadArchive;
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) return UpdateErrc::kBadArchive;
  }
  // Sets the folders' modes and times, which wait until their contents are in.
  if (archive_write_close(out.get()) != ARCHIVE_OK) return UpdateErrc::kBadArchive;
  return {};
}

}  // namespace brisel::platform
