// The settings table: the README's table shows exactly its keys, with the same sources,
// defaults and ranges; and the readers take defaults and ranges from it.
#include "base/ConfigReader.h"
#include "base/Settings.h"
#include "base/VeltaroError.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace veltaro {
namespace {

// The cells that are compared, as text. Both the README's parser and rowOf produce this form, so a
// mismatch shows the wording expected next to the wording found.
struct ReadmeRow {
    std::string from;
    std::string fallback;
    std::string range;
};

// Strips spaces alone. A text of nothing but spaces gives "", and the npos check is needed for it,
// since substr would throw from that position.
std::string trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(' ');
    const std::size_t last = text.find_last_not_of(' ');
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

// The rows of the README's settings table (the one headed "| key | from | default | range |
// meaning |"), by key without its backticks.
std::map<std::string, ReadmeRow> readmeRows() {
    // A file that cannot be opened yields no lines and so an empty map, which the caller reports
    // as a missing table.
    std::ifstream in(std::string(VELTARO_SOURCE_DIR) + "/README.md");
    std::map<std::string, ReadmeRow> rows;
    std::string line;
    bool inTable = false;
    while (std::getline(in, line)) {
        // The heading has to match to the letter; a reworded or added column makes the table count
        // as not found.
        if (line == "| key | from | default | range | meaning |") {
            inTable = true;
            continue;
        }
        // Passes over the text before the table and the line of dashes below its heading.
        if (!inTable || line.rfind("|---", 0) == 0) {
            continue;
        }
        // The first line that is not a row ends the reading, so later tables in the README are not
        // mixed in.
        if (line.empty() || line[0] != '|') {
            break;
        }
        std::vector<std::string> cells;
        // Without dropping the leading bar the first cell would be empty and every index below
        // would be off by one. The closing bar adds no cell, as getline finds nothing after it.
        std::stringstream cellsOf(line.substr(1));
        std::string cell;
        while (std::getline(cellsOf, cell, '|')) {
            cells.push_back(trimmed(cell));
        }
        // At least four cells are needed for the indexes used below, and two characters for the
        // pair of backticks. A bad row is reported and skipped, so the remaining rows are still
        // checked.
        if (cells.size() < 4 || cells[0].size() < 2 || cells[0].front() != '`' || cells[0].back() != '`') {
            ADD_FAILURE() << "not a settings row: " << line;
            continue;
        }
        const std::string key = cells[0].substr(1, cells[0].size() - 2);
        EXPECT_EQ(rows.count(key), 0u) << key << " is in the README's table twice";
        rows[key] = {cells[1], cells[2], cells[3]};
    }
    return rows;
}

// How the README writes a declaration.
ReadmeRow rowOf(const Setting& setting) {
    ReadmeRow row;
    // Indexed by the number of the Setting::Source enumerator, so these texts must stay in the
    // order of that enumeration.
    const char* sources[] = {"file", "`settings`", "file or `settings`"};
    row.from = sources[static_cast<int>(setting.source)];
    switch (setting.need) {
        case Setting::Need::Required:
            row.from += setting.source == Setting::Source::File ? ", required, non-empty" : ", required";
            break;
        case Setting::Need::RequiredMayBeEmpty:
            row.from += ", required, may be empty";
            break;
        case Setting::Need::Optional:
            row.from += ", optional";
            break;
    }
    // A required key has no default, which the README writes as "none". An optional text shows
    // "empty", an optional number its fallback: qvserver.max_connections gives "1024" here and "1
    // to 999999999" as its range.
    if (setting.need != Setting::Need::Optional) {
        row.fallback = "none";
    } else {
        row.fallback = setting.number ? std::to_string(setting.fallback) : "empty";
    }
    // For a text setting the range stays empty, so the README's cell must be blank.
    if (setting.number) {
        row.range = std::to_string(setting.min) + " to " + std::to_string(setting.max);
    }
    return row;
}

// Compares in both directions: each declaration must have its row with equal cells, and each row
// must have its declaration. One direction alone would miss a row left behind after a key was
// removed.
TEST(SettingsTest, ReadmeTableMatchesTheDeclarations) {
    const std::map<std::string, ReadmeRow> readme = readmeRows();
    // Stops here because an empty map would otherwise report every declaration as undocumented.
    ASSERT_FALSE(readme.empty()) << "the README's settings table was not found";
    for (const Setting& setting : Settings::kTable) {
        const std::string key(setting.key);
        SCOPED_TRACE(key);
        auto found = readme.find(key);
        if (found == readme.end()) {
            ADD_FAILURE() << "declared but not in the README's table";
            continue;
        }
        const ReadmeRow expected = rowOf(setting);
        EXPECT_EQ(found->second.from, expected.from);
        EXPECT_EQ(found->second.fallback, expected.fallback);
        EXPECT_EQ(found->second.range, expected.range);
    }
    for (const auto& [key, row] : readme) {
        bool declared = false;
        for (const Setting& setting : Settings::kTable) {
            declared = declared || setting.key == key;
        }
        EXPECT_TRUE(declared) << key << " is in the README's table but not declared";
    }
}

TEST(SettingsTest, DeclarationsAreWhole) {
    bool optionalSeen = false;
    for (const Setting& setting : Settings::kTable) {
        SCOPED_TRACE(std::string(setting.key));
        EXPECT_FALSE(setting.meaning.empty());
        // Compares addresses, not contents. The lookup gives one entry for a key, so of two
        // entries with the same key at least one differs from it.
        EXPECT_EQ(&Settings::declared(setting.key), &setting) << "declared twice";
        // A number must be optional and its fallback must lie within its own range. Where a bad
        // value is not a failure, a unit must be given as well.
        if (setting.number) {
            EXPECT_EQ(setting.need, Setting::Need::Optional);
            EXPECT_LE(setting.min, setting.fallback);
            EXPECT_LE(setting.fallback, setting.max);
            EXPECT_TRUE(setting.badValue == Setting::BadValue::Fail || !setting.unit.empty());
        }
        // The file's required keys come first: their absence is reported in table order.
        if (setting.source == Setting::Source::File) {
            // The flag is never set back, so a single File entry anywhere after an entry of
            // another source fails.
            EXPECT_FALSE(optionalSeen) << "a key the file must hold after one it need not";
        } else {
            optionalSeen = true;
        }
    }
    EXPECT_THROW(Settings::declared("no.such.key"), VeltaroError);
}

TEST(SettingsTest, ReadersTakeDefaultAndRangeFromTheTable) {
    // ConfigReader holds static state shared by the tests of this process; clearing it here and at
    // the end keeps values from leaking in or out.
    ConfigReader::clear();
    // Absent and NULL give the default, also for texts.
    EXPECT_EQ(Settings::number("qvserver.max_connections"), 1024);
    // std::nullopt stands for a NULL value: the key is known but has nothing to read.
    ConfigReader::put("qvserver.max_connections", std::nullopt);
    EXPECT_EQ(Settings::number("qvserver.max_connections"), 1024);
    EXPECT_EQ(Settings::text("qvserver.listen_address"), "");
    ConfigReader::put("qvserver.listen_address", "127.0.0.1");
    EXPECT_EQ(Settings::text("qvserver.listen_address"), "127.0.0.1");
    try {
        Settings::text("directory.logs");
        ADD_FAILURE() << "a required key without a value was read";
    } catch (const VeltaroError& e) {
        EXPECT_STREQ(e.what(), "[directory.logs] : No such configuration variable.");
    }
    // A number whose bad value is a failure fails with the number reader's message.
    {
        test::LogCapture log;
        // The lowest value allowed is 1, so 0 is just below the range. For this key the exception
        // is the whole report, which is why no WARN may be logged beside it.
        ConfigReader::put("qvserver.max_connections", "0");
        try {
            Settings::number("qvserver.max_connections");
            ADD_FAILURE() << "0 was read";
        } catch (const VeltaroError& e) {
            EXPECT_STREQ(e.what(),
                         "qvserver.max_connections should be a whole number from 1 to 999999999: [0]");
        }
        EXPECT_EQ(log.count("WARN", ""), 0u);
    }
    EXPECT_THROW(Settings::number("db.host"), VeltaroError);  // not a number
    ConfigReader::clear();
}

}  // namespace
}  // namespace veltaro
