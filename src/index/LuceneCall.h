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

    static std::string message(CLuceneError& error) {
        const char* text = error.what();
        return text == nullptr ? std::string("Search index library error") : std::string(text);
    }

  private:
    [[noreturn]] static void fail(std::uint64_t faultsBefore, const std::string& message) {
        const IndexFileOutput::MachineFault& fault = IndexFileOutput::machineFault();
        if (fault.count != faultsBefore) {
            throw IndexUnwritableError(fault.message, fault.folder, fault.errorNumber);
        }
        throw VeltaroError(message);
    }
};

}  // namespace veltaro
