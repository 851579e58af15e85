/*
 * Both ways in apply isId before text_ is set; the constructor answers a bad text by throwing,
 * parse by nullopt.
 */
#include "db/DecimalId.h"

#include "base/VeltaroError.h"

#include <algorithm>

namespace veltaro {

DecimalId::DecimalId(std::string text, std::string_view what) {
    if (!isId(text)) {
        throw VeltaroError("The " + std::string(what) + " [" + text + "] is not a decimal id.");
    }
    text_ = std::move(text);
}

std::optional<DecimalId> DecimalId::parse(std::string text) {
    if (!isId(text)) {
        return std::nullopt;
    }
    return DecimalId(std::move(text), Checked{});
}

bool DecimalId::isId(std::string_view text) {
    // std::all_of is true for an empty range, hence the separate test; "007" passes unchanged,
    // "-1" does not.
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace veltaro
