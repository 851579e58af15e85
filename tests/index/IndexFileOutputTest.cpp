// Index files written to /dev/full, which takes no byte (every write fails with ENOSPC, as a
// full disk does), and through LuceneCall, as every call into the library goes.
#include "base/IndexUnwritableError.h"
#include "index/IndexFileOutput.h"
#include "index/IndexFileWriter.h"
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

// Checks how a failed write travels from IndexFileOutput through LuceneCall::run to the caller,
// and that IndexFileWriter produces the same bytes as IndexFileOutput. The failure tests raise an
// error inside run and examine the type, message, folder and error number that come out. They rely
// on a fault that is remembered outside the exception, read here through machineFault(), since the
// exception in flight may say nothing about the disk. The last test feeds both writers the same
// calls and compares their files.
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
             // One byte only reaches the buffer, so the write to the device, and its failure, come
             // at the close.
             output.writeByte(1);
             output.close();
         }},
        {"as a failure of a later step",
         [&](IndexFileOutput& output) {
             try {
                 output.writeBytes(bytes.data(), 100000);
             } catch (CLuceneError&) {
             }
             // The write error was swallowed above, so the disk fault can't be learned from this
             // exception, yet the caller must still get the ENOSPC message.
             throw std::logic_error("basic_string: construction from null is not valid");
         }},
        {"as an exception of its own kind",
         [&](IndexFileOutput& output) {
             try {
                 output.writeBytes(bytes.data(), 100000);
             } catch (CLuceneError&) {
             }
             // An int is no std::exception, so a handler for that base alone would miss it.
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
        // Destructors are noexcept by default, so an exception leaving close() here would call
        // std::terminate.
        ~ClosedWhenDestroyed() { output.close(); }
    };
    // The count runs on across tests in the process, so only its growth is compared.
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
    // The byte is only buffered, so the closed file goes unnoticed until flush() tries to write
    // it.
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

TEST(IndexFileWriterTest, WritesTheBytesOfTheLibrarysOwnOutput) {
    test::TempDir folder("veltaro-writer");
    // The embedded null makes the explicit length necessary, and the last but one character lies
    // beyond 16 bits.
    const std::wstring text = std::wstring(L"a\u00e9\u4e2d") + L'\0' + wchar_t(0x1f600) + L"z";
    // 127/128 and 16383/16384 sit on either side of a 7-bit group boundary, where a
    // variable-length number grows by a byte. The 32-bit casts cut 1LL << 40 to 0, so only the
    // 64-bit calls see its high bits.
    const std::vector<std::int64_t> numbers = {0,  1,         127,         128, 16383, 16384, 2147483647LL,
                                               -1, 1LL << 40, -(1LL << 62)};
    std::vector<uint8_t> block(70000);
    for (std::size_t i = 0; i < block.size(); ++i) {
        // The cast keeps the low eight bits: i = 9 gives 279, stored as 23.
        block[i] = static_cast<uint8_t>(i * 31);
    }
    IndexFileOutput library((folder / "library").string());
    IndexFileWriter writer((folder / "writer").string());
    library.writeInt(0);
    writer.int32(0);
    for (const std::int64_t n : numbers) {
        library.writeVInt(static_cast<int32_t>(n));
        writer.vint(static_cast<std::int32_t>(n));
        library.writeVLong(n);
        writer.vlong(n);
        library.writeInt(static_cast<int32_t>(n));
        writer.int32(static_cast<std::int32_t>(n));
        library.writeLong(n);
        writer.int64(n);
    }
    library.writeString(text.c_str(), static_cast<int32_t>(text.size()));
    writer.string(text);
    library.writeBytes(block.data(), static_cast<int32_t>(block.size()));
    writer.bytes(block.data(), block.size());
    library.writeByte(9);
    writer.byte(9);
    // Compared before the seek, while both still stand at the end of everything written.
    EXPECT_EQ(writer.position(), library.getFilePointer());
    library.seek(0);
    writer.seek(0);
    // Overwrites the four bytes of the leading 0 with the same width, so what follows stays in
    // place.
    library.writeInt(12345);
    writer.int32(12345);
    // Both files are closed before they are read back, so that no byte is still in a buffer.
    library.close();
    writer.close();
    EXPECT_EQ(test::readFile(folder / "writer"), test::readFile(folder / "library"));
}

}  // namespace
}  // namespace veltaro
