#pragma once

#include <memory>
#include <string>
#include <vector>

namespace veltaro::test {

// Collects the root logger's lines while it lives ("LEVEL message", the error text on the
// following line(s) of the same entry).
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;  // each "LEVEL message"
    bool contains(const std::string& level, const std::string& messagePart) const;
    std::size_t count(const std::string& level, const std::string& messagePart) const;
    void clear();

    struct State;

  private:
    std::shared_ptr<State> state_;
    std::shared_ptr<void> appender_;
};

}  // namespace veltaro::test
