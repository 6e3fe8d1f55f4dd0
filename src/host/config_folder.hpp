// The configuration folder: the settings, the usage count, the instance file
// and the update folder live there. Linux keeps it where the freedesktop.org
// base directories put it; macOS where its applications keep theirs. Both
// rules are plain functions, built and tested everywhere; config_folder()
// applies this system's (config_folder_<os>.cpp).
#pragma once

#include <filesystem>
#include <string_view>

namespace brisel::host {

// `xdg_config_home` when it is an absolute path, else `home` + "/.config",
// joined with "brisel-node"; with neither, "brisel-node" relative to the
// working directory.
std::filesystem::path xdg_config_folder(std::string_view xdg_config_home, std::string_view home);

// `home` + "/Library/Application Support/brisel-node"; without a home,
// "brisel-node" relative to the working directory.
std::filesystem::path macos_config_folder(std::string_view home);

// This system's folder, from the environment (Linux: XDG_CONFIG_HOME and
// HOME; macOS: HOME). Read at start-up, before any thread may change the
// environment.
std::filesystem::path config_folder();

}  // namespace brisel::host
