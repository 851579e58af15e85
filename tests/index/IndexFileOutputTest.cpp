// Index files written to /dev/full, which takes no byte (every write fails with ENOSPC, as a
// full disk does), and through LuceneCall, as every call into the library goes.
#include "base/IndexUnwritableError.h"
#include "index/IndexFileOutput.h"
#include "index/LuceneCall.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace veltaro {
namespace {

const std::string kFull = "Could not write the index file [/dev/full]: No space left on device";

TEST(IndexFileOutputTest, AFailedWriteOnAFullDiskIsAnUnwritableIndexHoweverTheLibraryPassesItOn) {
    struct Case {
        std::string name;
        // What the library does on the failed write.
        std::function<void(IndexFileOutput&)> call;
    };
    const std::vector<uint8_t> bytes(100000, 7);  // more than the output buffers
    const std::vector<Case> cases = {
        {"as its own error", [&](IndexFileOutput& output) { output.writeBytes(bytes.data(), 100000); }},
        {"at the close",
         [](IndexFileOutput& output) {
             output.writeByte(1);
             output.close();
         }},
        {"as a failure of a later step",
         [&](IndexFileOutput& output) {
             try {
                 output.writeBytes(bytes.data(), 100000);
             } catch (CLuceneError&) {
             }
             throw std::logic_error("basic_string: construction from null is not valid");
         }},
        {"as an exception of its own kind",
         [&](IndexFileOutput& output) {
             try {
                 output.writeBytes(bytes.data(), 100000);
             } catch (CLuceneError&) {
             }
             throw 42;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IndexFileOutput output("/dev/full");
        try {
            LuceneCall::run([&] { c.call(output); });
            ADD_FAILURE() << "no failure";
        } catch (const IndexUnwritableError& error) {
            EXPECT_EQ(error.what(), kFull);
            EXPECT_EQ(error.folder(), "/dev");
            EXPECT_EQ(error.errorNumber(), ENOSPC);
        }
    }
}

// The library closes files from destructors while it unwinds from an earlier failure; a
// close that threw there would end the process.
TEST(IndexFileOutputTest, AFileClosedWhileAnExceptionUnwindsDropsItsBytesWithoutThrowing) {
    struct ClosedWhenDestroyed {
        IndexFileOutput output{"/dev/full"};
        ~ClosedWhenDestroyed() { output.close(); }
    };
    const std::uint64_t before = IndexFileOutput::machineFault().count;
    try {
        LuceneCall::run([] {
            ClosedWhenDestroyed file;
            file.output.writeByte(1);
            throw std::runtime_error("the first failure");
        });
        ADD_FAILURE() << "no failure";
    } catch (const IndexUnwritableError& error) {
        // The failure in flight reaches the caller, as a fault of the machine, since one was met.
        EXPECT_EQ(error.what(), kFull);
    }
    EXPECT_EQ(IndexFileOutput::machineFault().count, before + 1);
}

TEST(IndexFileOutputTest, AFailureThatIsNoFaultOfTheMachineStaysAPlainError) {
    test::TempDir folder("veltaro-output");
    IndexFileOutput output((folder / "_0.fdt").string());
    output.close();
    output.writeByte(1);
    try {
        LuceneCall::run([&] { output.flush(); });
        ADD_FAILURE() << "no failure";
    } catch (const IndexUnwritableError& error) {
        ADD_FAILURE() << error.what();
    } catch (const VeltaroError& error) {
        EXPECT_EQ(std::string(error.what()), "Could not write to a closed the index file [" +
                                                 (folder / "_0.fdt").string() + "]: Bad file descriptor");
    }
}

}  // namespace
}  // namespace veltaro
