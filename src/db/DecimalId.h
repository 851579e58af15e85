#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veltaro {

// An id that may go into SQL text: one or more ASCII decimal digits. It is checked once,
// where the text enters (an event field, a column read from the database, a caller's
// argument), and travels checked from there; nothing below needs to look at it again.
class DecimalId {
  public:
    // Throws VeltaroError "The " + what + " [" + text + "] is not a decimal id." unless
    // `text` is an id.
    DecimalId(std::string text, std::string_view what);

    // The id, or nullopt when `text` is not one.
    static std::optional<DecimalId> parse(std::string text);
    static bool isId(std::string_view text);

    const std::string& str() const { return text_; }
    bool operator==(const DecimalId& other) const = default;
    auto operator<=>(const DecimalId& other) const = default;

  private:
    struct Checked {};
    DecimalId(std::string text, Checked) : text_(std::move(text)) {}

    std::string text_;
};

}  // namespace veltaro
