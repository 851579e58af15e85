#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace veltaro::test {

// Reading the server's log text in tests.
//
//   const std::size_t from = logIn(server.logsDir()).size();
//   ...                                                   // the server works
//   std::string written = textFrom(logIn(server.logsDir()), from);
//   EXPECT_EQ(countOf(written, "INFO  root - Completed."), 1u);

// Occurrences of `part` in `text` (non-overlapping).
std::size_t countOf(const std::string& text, const std::string& part);

// What `text` holds after position `from` ("" when it is not that long).
std::string textFrom(const std::string& text, std::size_t from);

// The whole log in `directory`: the files rolled at midnight (qvserver.<day>), oldest first,
// then the active file qvserver, so that positions in it stay valid across a roll. "" when
// the directory does not exist.
std::string logIn(const std::filesystem::path& directory);

}  // namespace veltaro::test
