/*
 * Helpers that count and cut text, and one that joins a directory's log files into a single string
 * whose length can serve as a starting position for a later read.
 */
#include "support/LogText.h"

#include "support/TempDir.h"

#include <algorithm>
#include <system_error>
#include <vector>

namespace veltaro::test {

namespace fs = std::filesystem;

std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // The search resumes behind each hit, so "aa" occurs twice in "aaaa". The part must not be
    // empty, as its length is the step.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++n;
    }
    return n;
}

std::string textFrom(const std::string& text, std::size_t from) {
    return from < text.size() ? text.substr(from) : "";
}

std::string logIn(const fs::path& directory) {
    std::error_code error;
    if (!fs::is_directory(directory, error)) {
        return "";
    }
    std::vector<fs::path> rolled;
    for (const auto& entry : fs::directory_iterator(directory)) {
        // qvserver.Mon ... qvserver.Sun; the crash record qvserver.crashes is no log.
        const std::string name = entry.path().filename().string();
        if (name.rfind("qvserver.", 0) == 0 && name != "qvserver.crashes") {
            rolled.push_back(entry.path());
        }
    }
    // Day names do not sort by date (Fri comes before Mon), so the time of last writing decides.
    std::sort(rolled.begin(), rolled.end(),
              [](const auto& a, const auto& b) { return fs::last_write_time(a) < fs::last_write_time(b); });
    std::string text;
    for (const auto& path : rolled) {
        text += readFile(path);
    }
    // This name has no dot, so the loop above did not collect it.
    if (fs::exists(directory / "qvserver")) {
        text += readFile(directory / "qvserver");
    }
    return text;
}

}  // namespace veltaro::test
