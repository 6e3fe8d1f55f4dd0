// The control page: one HTML document with its style and script inline,
// built into the program with the build settings filled in.
#pragma once

#include <string_view>

namespace brisel::page {

std::string_view html();

}  // namespace brisel::page
