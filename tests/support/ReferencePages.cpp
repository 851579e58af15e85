/*
 * Lists the HTML pages of one documentation folder, sorted because a directory is read in no fixed
 * order.
 */
#include "support/ReferencePages.h"

#include <algorithm>

namespace veltaro::test {

const std::filesystem::path kReferencePages = "/usr/share/doc/python3.11/html/library";

std::vector<std::filesystem::path> referencePages(std::size_t count) {
    std::vector<std::filesystem::path> paths;
    if (std::filesystem::is_directory(kReferencePages)) {
        for (const auto& entry : std::filesystem::directory_iterator(kReferencePages)) {
            if (entry.path().extension() == ".html") {
                paths.push_back(entry.path());
            }
        }
    }
    std::sort(paths.begin(), paths.end());
    // Without min(), resize() would pad the list with empty paths when fewer pages exist than
    // asked for.
    paths.resize(std::min(paths.size(), count));
    return paths;
}

}  // namespace veltaro::test
