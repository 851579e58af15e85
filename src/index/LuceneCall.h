#pragma once

#include <CLucene.h>

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "base/IndexUnwritableError.h"
#include "base/VeltaroError.h"
#include "index/IndexFileOutput.h"

namespace veltaro {

// CLuceneError is not a std::exception: one that escapes terminates the process. Every call
// into CLucene goes through `run`, which turns it into a VeltaroError carrying the library's
// own message, so the task boundaries see one kind of failure.
//
// A call that fails after an index file output met a fault of the machine on this thread
// (the disk full, read-only or failing) fails with IndexUnwritableError instead, whatever the
// library made of the fault (its own message, an internal exception, a failure of a later
// step), with the fault's own message, which names the file and the cause.
class LuceneCall {
  public:
    template <typename Action>
    static decltype(auto) run(Action&& action) {
        const Operation operation;
        const std::uint64_t faultsBefore = IndexFileOutput::machineFault().count;
        try {
            return std::forward<Action>(action)();
        } catch (const InterruptedError&) {
            throw;
        } catch (const IndexUnwritableError&) {
            throw;
        } catch (CLuceneError& error) {
            fail(faultsBefore, message(error));
        } catch (const std::exception& error) {
            if (IndexFileOutput::machineFault().count != faultsBefore) {
                fail(faultsBefore, error.what());
            }
            throw;
        } catch (...) {
            // The library's internal exceptions (AbortException and the like) are not
            // CLuceneErrors either.
            fail(faultsBefore, "Search index library error");
        }
    }

    // Runs `action`, a call of the library that writes index files (a writer's, or the close of
    // a reader that deleted), as `run` does and as one operation: a failure of an earlier one
    // does not count in it, and when a file could not be written the operation fails naming
    // that write (IndexFileOutput::takeFailure), whatever the library threw on its way out,
    // also when the library let the error pass.
    template <typename Action>
    static void writing(Action&& action) {
        const Operation operation;
        const std::uint64_t faultsBefore = IndexFileOutput::machineFault().count;
        try {
            run(std::forward<Action>(action));
        } catch (const IndexUnwritableError&) {
            IndexFileOutput::takeFailure();
            throw;
        } catch (const std::exception&) {
            const std::string cause = IndexFileOutput::takeFailure();
            if (!cause.empty()) {
                throw VeltaroError(cause);
            }
            throw;
        }
        const std::string cause = IndexFileOutput::takeFailure();
        if (!cause.empty()) {
            fail(faultsBefore, cause);
        }
    }

    static std::string message(CLuceneError& error) {
        const char* text = error.what();
        return text == nullptr ? std::string("Search index library error") : std::string(text);
    }

  private:
    // The outermost call on a thread is one operation: what an index file output met in an
    // earlier one does not count in it (IndexFileOutput::takeFailure).
    class Operation {
      public:
        Operation() {
            if (depth()++ == 0) {
                IndexFileOutput::takeFailure();
            }
        }
        ~Operation() { --depth(); }
        Operation(const Operation&) = delete;
        Operation& operator=(const Operation&) = delete;

      private:
        static int& depth() {
            thread_local int calls = 0;
            return calls;
        }
    };

    [[noreturn]] static void fail(std::uint64_t faultsBefore, const std::string& message) {
        const IndexFileOutput::MachineFault& fault = IndexFileOutput::machineFault();
        if (fault.count != faultsBefore) {
            throw IndexUnwritableError(fault.message, fault.folder, fault.errorNumber);
        }
        throw VeltaroError(message);
    }
};

}  // namespace veltaro
