/*
 * Turns values and names into pieces of SQL text byte by byte, without a connection or shared
 * state, and leaves the check of ids to DecimalId.
 */
#include "db/SqlText.h"

#include "db/DecimalId.h"

namespace veltaro {

std::string SqlText::escape(const std::string& text) {
    std::string out;
    // Each escaped byte becomes two, so more than 8 of them only cost a reallocation.
    out.reserve(text.size() + 8);
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\'':
                out += "\\'";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\0':
                out += "\\0";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\x1a':
                out += "\\Z";
                break;
            default:
                out += c;
                break;
        }
    }
    return out;
}

std::string SqlText::identifier(const std::string& name) {
    std::string out = "`";
    for (char c : name) {
        // The name a`b becomes `a``b`, so a backtick inside cannot end the identifier.
        if (c == '`')
            out += '`';
        out += c;
    }
    return out + "`";
}

bool SqlText::isId(const std::string& id) {
    return DecimalId::isId(id);
}

const std::string& SqlText::requireId(const std::string& id, const std::string& what) {
    static_cast<void>(DecimalId(id, what));  // throws unless `id` is one
    // This is the caller's own string, not a copy: a result kept by reference must not outlive it.
    return id;
}

}  // namespace veltaro
