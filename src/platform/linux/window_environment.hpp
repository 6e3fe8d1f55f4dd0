// What the window's process finds in its environment for the web engine's
// side in it (window_process.cpp sets it, page_view.cpp takes it out again).
#pragma once

#include <string_view>

namespace brisel::platform {

// Set in the window's process's environment when it starts: no EGL vendor
// library for it to load; make_page_view() takes it out again once the view
// is made, before the web process starts.
inline constexpr std::string_view kNoEglVendors = "__EGL_VENDOR_LIBRARY_FILENAMES";
inline constexpr std::string_view kNoEglVendorsValue = "/dev/null";

}  // namespace brisel::platform
