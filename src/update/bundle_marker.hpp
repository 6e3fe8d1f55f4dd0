// The bundle's marker: a file that only the package puts into the bundle,
// naming the program, its version and every file the package put there.
//
// The marker is what makes a folder a bundle that updates itself: a folder
// that merely holds the program (a build folder, the Debian package's system
// install, a folder the owner copied the program into) has none. And since
// the marker lists what belongs to the bundle, an update can tell the
// package's files from the owner's: a bundle folder that holds anything else
// is never moved or replaced (UpdateErrc::kForeignFiles).
//
//   {"name":"brisel-node","version":"0.8.0",
//    "files":["brisel-node","brisel-node.bundle","brisel-node.desktop",...]}
//
// "files" are paths relative to the bundle, "/"-separated, without "." or
// ".." components; the folders above them belong to the bundle too.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel::update {

// The marker's file name inside the bundle, and the program's name in it.
inline constexpr std::string_view kBundleMarker = "brisel-node.bundle";
inline constexpr std::string_view kBundleName = "brisel-node";

struct BundleMarker {
  std::string name;
  std::string version;
  std::vector<std::string> files;  // sorted, without duplicates
};

// The marker's text (files sorted).
std::string marker_json(BundleMarker marker);

// The marker in `text`; nullopt unless it is an object with a non-empty
// "name", a "version" and a "files" array of safe relative paths.
std::optional<BundleMarker> parse_marker(std::string_view text);

// The marker of the bundle folder `bundle`: a regular file (not a link)
// named kBundleMarker, read and parsed; nullopt when there is none.
std::optional<BundleMarker> read_marker(const std::filesystem::path& bundle);

// What `bundle` holds that `marker` does not account for, as relative paths
// (a foreign folder is named once, not what is inside it). Links are not
// followed. An entry that cannot be listed counts as foreign.
std::vector<std::string> foreign_entries(const std::filesystem::path& bundle,
                                         const BundleMarker& marker);

// Every file below `folder` (regular files and links, not folders), as
// sorted relative paths: what a package's marker lists.
std::vector<std::string> files_below(const std::filesystem::path& folder);

}  // namespace brisel::update
