// A temporary folder for the running test (support/test_files.hpp), named
// after it so that tests run side by side never share one.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "support/test_files.hpp"

namespace brisel::test {

inline TempDir per_test_dir(std::string_view what) {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return TempDir(what, info != nullptr ? info->name() : "");
}

}  // namespace brisel::test
