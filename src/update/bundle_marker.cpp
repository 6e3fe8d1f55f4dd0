/*
 * Writes and reads the bundle's marker, and compares its list with what is on disk. files_below
 * gathers the paths a marker lists and marker_json turns a marker into text; in the other
 * direction read_marker bounds the read and hands the text to parse_marker, whose result
 * foreign_entries checks against the folder. Paths are matched as plain strings, so both walks
 * build them alike: relative and joined with "/".
 */
#include "update/bundle_marker.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <set>

#include "util/files.hpp"
#include "util/json.hpp"
#include "util/sizes.hpp"

namespace brisel::update {

namespace fs = std::filesystem;

namespace {

// A relative path whose components are neither empty, "." nor "..".
bool safe_relative(std::string_view path) {
  // A NUL is refused because a path handed on as a C string would end there and name another file
  // than the one checked.
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos)
    return false;
  // Takes one component per turn: "a/b" gives "a", then "b", where no slash is left and the path
  // passes. "a//b" and "a/" both yield an empty component and are refused.
  for (;;) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

// Descends into real folders only: a link to a folder is listed like a file. An empty folder
// leaves no trace in `out`.
void list_files(const fs::path& dir, const std::string& prefix, std::vector<std::string>& out) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string rel = prefix + it->path().filename().string();
    const fs::file_type type = it->symlink_status(ec).type();
    if (type == fs::file_type::directory) {
      list_files(it->path(), rel + "/", out);
    } else {
      out.push_back(rel);
    }
  }
}

void find_foreign(const fs::path& dir, const std::string& prefix,
                  const std::set<std::string>& files, const std::set<std::string>& folders,
                  std::vector<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // The top folder has an empty prefix and is reported as "."; a folder below it keeps its
    // slash, as in "lib/".
    out.push_back(prefix.empty() ? "." : prefix);
    return;
  }
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      out.push_back(prefix + "?");
      return;
    }
    const std::string rel = prefix + it->path().filename().string();
    std::error_code sec;
    const fs::file_type type = it->symlink_status(sec).type();
    // The kind must match as well as the name: a folder where the marker lists a file is foreign,
    // and so is a file where it implies a folder.
    if (type == fs::file_type::directory && folders.contains(rel)) {
      find_foreign(it->path(), rel + "/", files, folders, out);
    } else if ((type == fs::file_type::regular || type == fs::file_type::symlink) &&
               files.contains(rel)) {
      continue;
    } else {
      out.push_back(rel);
    }
  }
}

}  // namespace

std::string marker_json(BundleMarker marker) {
  std::sort(marker.files.begin(), marker.files.end());
  // unique drops only equal neighbours, so it depends on the sort before it.
  marker.files.erase(std::unique(marker.files.begin(), marker.files.end()), marker.files.end());
  json::Writer w;
  w.begin_object();
  w.key("name").string(marker.name);
  w.key("version").string(marker.version);
  w.key("files").begin_array();
  for (const auto& f : marker.files) w.string(f);
  w.end_array();
  w.end_object();
  return w.take() + "\n";
}

std::optional<BundleMarker> parse_marker(std::string_view text) {
  boost::json::value v;
  if (json::parse_first(text, v) || !v.is_object()) return std::nullopt;
  const auto& o = v.as_object();
  BundleMarker m;
  if (!json::read_string(o, "name", m.name) || m.name.empty()) return std::nullopt;
  if (!json::read_string(o, "version", m.version)) return std::nullopt;
  const boost::json::value* files = json::member(o, "files");
  if (files == nullptr || !files->is_array()) return std::nullopt;
  for (const auto& f : files->as_array()) {
    // One bad path refuses the whole marker, so a caller never gets a shortened list.
    if (!f.is_string() || !safe_relative(f.as_string())) return std::nullopt;
    m.files.emplace_back(f.as_string());
  }
  std::sort(m.files.begin(), m.files.end());
  m.files.erase(std::unique(m.files.begin(), m.files.end()), m.files.end());
  return m;
}

std::optional<BundleMarker> read_marker(const fs::path& bundle) {
  const fs::path path = bundle / kBundleMarker;
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() != fs::file_type::regular) return std::nullopt;
  bool truncated = false;
  const auto text = files::read_file(path, sizes::kMaxBundleMarker, &truncated);
  // A text cut off at the limit is refused, since its list of files could not be complete.
  if (!text || truncated) return std::nullopt;
  return parse_marker(*text);
}

std::vector<std::string> foreign_entries(const fs::path& bundle, const BundleMarker& marker) {
  const std::set<std::string> files(marker.files.begin(), marker.files.end());
  std::set<std::string> folders;
  for (const auto& f : marker.files) {
    // Every prefix that ends before a slash is a folder of the package: "a/b/c" adds "a" and
    // "a/b".
    for (auto slash = f.find('/'); slash != std::string::npos; slash = f.find('/', slash + 1))
      folders.insert(f.substr(0, slash));
  }
  std::vector<std::string> out;
  find_foreign(bundle, "", files, folders, out);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> files_below(const fs::path& folder) {
  std::vector<std::string> out;
  list_files(folder, "", out);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace brisel::update
