// The path of the running executable as the system reported it when the
// process started, made absolute: the login item runs it, and a self-update
// finds the installed bundle from it. Links are not resolved.
#pragma once

#include <string>
#include <string_view>

namespace brisel {

// `reported` unchanged when it begins with "/"; otherwise `cwd` + "/" +
// `reported`, with a leading "./" dropped first when `reported` is longer
// than two characters. The path is not cleaned. Empty when `reported` is
// empty, or when it is relative and `cwd` is empty (the working directory
// could not be read).
std::string absolute_executable_path(std::string_view reported, std::string_view cwd);

// The running executable's path: what this platform reports for the process
// (Linux: the file name given to execve; macOS: the loader's executable
// path), made absolute against the working directory. Call it at start-up,
// before anything changes the working directory. Empty when unknown.
std::string executable_path_from_process();

// What this platform reports as the executable's path; empty when nothing.
std::string reported_executable_path();

}  // namespace brisel
