#pragma once

#include <functional>
#include <string>

namespace veltaro::test {

// The message of the VeltaroError that `action` throws, or "(no failure)" when it returns.
// Any other exception passes through.
//
//   EXPECT_EQ(failureOf([] { CategoryEvaluator::getCategoryIds("11", "x"); }), "...");
std::string failureOf(const std::function<void()>& action);

}  // namespace veltaro::test
