// libFuzzer target: the request line as read from a client socket.
#include "base/VeltaroError.h"
#include "protocol/GetParser.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

bool isLineWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\x0B' || c == '\f' || c == '\r';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view line(reinterpret_cast<const char*>(data), size);
    try {
        veltaro::GetResult result = veltaro::GetParser::parse(line);
        // The path and the raw query are cut at white space and at "?": neither may hold one.
        for (char c : result.getPath() + result.getQuery()) {
            if (isLineWhiteSpace(c) || c == '?') {
                std::abort();
            }
        }
        if (result.getPath().size() + result.getQuery().size() > size) {
            std::abort();
        }
    } catch (const veltaro::VeltaroError&) {
        // Refused lines are expected; only crashes and sanitizer reports count.
    }
    return 0;
}
