#pragma once

#include <string>

namespace veltaro {

// The text of SQL statements, apart from any connection: string literals, identifiers and
// the ids that may reach a statement. SqlQuery offers the same under its own name.
class SqlText {
  public:
    // `text` as the body of an SQL string literal: backslash, quotes, NUL, LF, CR and
    // Ctrl-Z escaped with a backslash. Put it between single quotes. It means what it says
    // on every session of SqlQuery, which drops NO_BACKSLASH_ESCAPES from its sql_mode.
    static std::string escape(const std::string& text);
    // `text` as a quoted SQL string literal.
    static std::string literal(const std::string& text) { return "'" + escape(text) + "'"; }
    // `name` as a quoted identifier (backticks doubled).
    static std::string identifier(const std::string& name);
    // Throws unless `id` is one or more decimal digits; `what` names the value in the message.
    static const std::string& requireId(const std::string& id, const std::string& what);
    // True when `id` is one or more decimal digits, the only ids that may reach SQL.
    static bool isId(const std::string& id);
};

}  // namespace veltaro
