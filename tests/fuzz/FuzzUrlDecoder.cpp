// libFuzzer target: the decoding of query-string values.
#include "base/VeltaroError.h"
#include "protocol/UrlDecoder.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        std::string decoded = veltaro::UrlDecoder::decode(text);
        // Decoding never grows a text; without "%" it only turns "+" into spaces.
        if (decoded.size() > text.size()) {
            std::abort();
        }
        if (text.find('%') == std::string_view::npos) {
            std::string expected(text);
            for (char& c : expected) {
                if (c == '+') {
                    c = ' ';
                }
            }
            if (decoded != expected) {
                std::abort();
            }
        }
    } catch (const veltaro::VeltaroError&) {
    }
    return 0;
}
