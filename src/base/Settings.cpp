/*
 * Turns declared settings into usable values. The readers look the key up in kTable through
 * declared(), fetch its current value from ConfigReader, and for numbers let DecimalNumber apply
 * the declared range. Nothing is cached here, so a key is looked up again on each call.
 */
#include "base/Settings.h"

#include "base/ConfigReader.h"
#include "base/DecimalNumber.h"
#include "base/Log.h"

namespace veltaro {

long long Settings::number(std::string_view key) {
    const Setting& setting = declared(key);
    if (!setting.number) {
        throw VeltaroError("The setting [" + std::string(key) + "] is not a number.");
    }
    const std::optional<std::string> value = ConfigReader::value(std::string(key));
    if (!value) {
        return setting.fallback;
    }
    try {
        return DecimalNumber::parse(key, *value, setting.min, setting.max);
    } catch (const DecimalNumber::Error&) {
        // For example, queue.pause_ms holding 700000 is above its maximum of 600000, so it is
        // logged and becomes 500; qvserver.max_connections holding 0 is below 1 and throws.
        if (setting.badValue == Setting::BadValue::Fail) {
            throw;
        }
        Log::warn("The setting [" + std::string(key) + "] holds [" + *value + "], which is not " +
                  std::string(setting.unit) + " from " + std::to_string(setting.min) + " to " +
                  std::to_string(setting.max) + "; " + std::to_string(setting.fallback) + " is used.");
        return setting.fallback;
    }
}

void Settings::checkNumber(const Setting& setting) {
    const std::optional<std::string> value = ConfigReader::value(std::string(setting.key));
    // An absent number passes, because number() would use its fallback.
    if (setting.number && value) {
        DecimalNumber::parse(setting.key, *value, setting.min, setting.max);
    }
}

std::chrono::milliseconds Settings::milliseconds(std::string_view key) {
    return std::chrono::milliseconds(number(key));
}

std::string Settings::text(std::string_view key) {
    const Setting& setting = declared(key);
    if (setting.need == Setting::Need::Optional) {
        return ConfigReader::get(std::string(key), "");
    }
    return ConfigReader::get(std::string(key));
}

}  // namespace veltaro
