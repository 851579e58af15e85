#pragma once

#include <CLucene.h>

#include <string>
#include <utility>

#include "base/VeltaroError.h"

namespace veltaro {

// CLuceneError is not a std::exception: one that escapes terminates the process. Every call
// into CLucene goes through `run`, which turns it into a VeltaroError carrying the library's
// own message, so the task boundaries see one kind of failure.
class LuceneCall {
  public:
    template <typename Action>
    static decltype(auto) run(Action&& action) {
        try {
            return std::forward<Action>(action)();
        } catch (CLuceneError& error) {
            throw VeltaroError(message(error));
        } catch (const std::exception&) {
            throw;
        } catch (...) {
            // The library's internal exceptions (AbortException and the like) are not
            // CLuceneErrors either.
            throw VeltaroError("Search index library error");
        }
    }

    static std::string message(CLuceneError& error) {
        const char* text = error.what();
        return text == nullptr ? std::string("Search index library error") : std::string(text);
    }
};

}  // namespace veltaro
