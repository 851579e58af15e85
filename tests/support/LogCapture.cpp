/*
 * Hangs an appender on log4cxx's root logger for as long as the object lives and keeps each event
 * as one string. The appender adds to a shared State, which the query methods read and clear
 * empties, all under its mutex, so threads may log while a test looks.
 */
#include "support/LogCapture.h"

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/logger.h>
#include <log4cxx/spi/loggingevent.h>

#include <mutex>

namespace veltaro::test {

// Owned jointly by the capture and its appender, so it stays valid for whichever is released last.
// Defining it here keeps log4cxx out of the header.
struct LogCapture::State {
    std::mutex mutex;
    std::vector<std::string> lines;
};

namespace {

class CaptureAppender : public log4cxx::AppenderSkeleton {
  public:
    explicit CaptureAppender(std::shared_ptr<LogCapture::State> state) : state_(std::move(state)) {}
    void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool&) override {
        std::string level;
        log4cxx::helpers::Transcoder::encode(event->getLevel()->toString(), level);
        std::string message;
        log4cxx::helpers::Transcoder::encode(event->getMessage(), message);
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->lines.push_back(level + " " + message);
    }
    void close() override {}
    bool requiresLayout() const override { return false; }

  private:
    std::shared_ptr<LogCapture::State> state_;
};

}  // namespace

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
    auto appender = std::make_shared<CaptureAppender>(state_);
    log4cxx::Logger::getRootLogger()->addAppender(appender);
    appender_ = appender;
}

LogCapture::~LogCapture() {
    // The header holds the appender as a void pointer; the cast gives back the type it was created
    // with.
    auto appender = std::static_pointer_cast<CaptureAppender>(appender_);
    log4cxx::Logger::getRootLogger()->removeAppender(appender);
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->lines;
}

bool LogCapture::contains(const std::string& level, const std::string& messagePart) const {
    return count(level, messagePart) > 0;
}

std::size_t LogCapture::count(const std::string& level, const std::string& messagePart) const {
    std::size_t n = 0;
    // lines() returns a copy, so the lock is not held during the search.
    for (const auto& line : lines()) {
        // The level must open the entry, and the part is sought only behind it: for "WARN" from
        // position 5, so a part "WARN" does not match the level itself. An entry counts once
        // however often it holds the part.
        if (line.rfind(level + " ", 0) == 0 &&
            line.find(messagePart, level.size() + 1) != std::string::npos) {
            ++n;
        }
    }
    return n;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->lines.clear();
}

}  // namespace veltaro::test
