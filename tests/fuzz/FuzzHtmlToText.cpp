// libFuzzer target: the HTML body of a lesson or comment.
#include "base/VeltaroError.h"
#include "index/HtmlToText.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string html(reinterpret_cast<const char*>(data), size);
    try {
        (void)veltaro::HtmlToText::toText(html);
    } catch (const veltaro::VeltaroError&) {
    }
    return 0;
}
