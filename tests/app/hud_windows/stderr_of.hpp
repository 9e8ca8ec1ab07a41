#pragma once
// What a piece of code writes to standard error while it runs.
#include <functional>
#include <string>

#include <gtest/gtest.h>

inline std::string stderr_of(const std::function<void()>& body) {
  testing::internal::CaptureStderr();
  body();
  return testing::internal::GetCapturedStderr();
}
