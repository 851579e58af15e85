#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace veltaro::test {

// Real HTML pages for the tests of analysis, excerpts and rebuilds: the Python 3.11 library
// reference from Debian's python3.11-doc, which the test use of scripts/install-deps.sh
// installs.
extern const std::filesystem::path kReferencePages;

// The first `count` pages in name order (none when the folder is missing).
std::vector<std::filesystem::path> referencePages(std::size_t count);

}  // namespace veltaro::test
