#pragma once

#include <map>
#include <optional>
#include <string>

namespace veltaro {

// A parsed request line: the path that selects the command, the raw query string and the
// decoded query parameters (names case-sensitive, the last occurrence wins).
class GetResult {
  public:
    GetResult() = default;
    GetResult(std::string path, std::string query, std::map<std::string, std::string> parameters)
        : path_(std::move(path)), query_(std::move(query)), parameters_(std::move(parameters)) {}

    const std::string& getPath() const { return path_; }
    // The query string as received (not decoded); empty when the target has none.
    const std::string& getQuery() const { return query_; }
    // The decoded value; none when the name was not in the query.
    std::optional<std::string> getParameter(const std::string& name) const;
    // The decoded value, or `fallback` when the name was not in the query (a parameter
    // present with an empty value gives the empty string).
    std::string getParameter(const std::string& name, const std::string& fallback) const;
    const std::map<std::string, std::string>& parameters() const { return parameters_; }

  private:
    std::string path_;
    std::string query_;
    std::map<std::string, std::string> parameters_;
};

}  // namespace veltaro
