// libFuzzer target: a configuration file or an event MESSAGE.
#include "base/PropertiesReader.h"
#include "base/Utf8.h"
#include "base/VeltaroError.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        veltaro::PropertiesReader::read(bytes, [](const std::string& key, const std::string& value) {
            // Every byte becomes a character, so keys and values always come out as UTF-8.
            if (!veltaro::Utf8::isValid(key) || !veltaro::Utf8::isValid(value)) {
                std::abort();
            }
        });
    } catch (const veltaro::VeltaroError&) {
    }
    return 0;
}
