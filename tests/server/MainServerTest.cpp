/*
 * Checks how the connection limit is read from the configuration: an absent key and a NULL value
 * give the default, plain digits give their number, and the remaining texts must throw.
 */
#include "server/MainServer.h"

#include "base/ConfigReader.h"
#include "base/VeltaroError.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace veltaro {
namespace {

TEST(MainServerTest, ConnectionBoundFromTheConfiguration) {
    ConfigReader::clear();
    EXPECT_EQ(MainServer::maxConnections(), MainServer::kDefaultMaxConnections);
    ConfigReader::put(MainServer::kMaxConnectionsKey, std::nullopt);  // a NULL row
    EXPECT_EQ(MainServer::maxConnections(), MainServer::kDefaultMaxConnections);
    // "000050" must give 50, so leading zeros are dropped and do not make the number octal.
    for (const auto& [text, bound] :
         {std::pair<std::string, std::size_t>{"1", 1}, {"2000", 2000}, {"000050", 50}}) {
        ConfigReader::put(MainServer::kMaxConnectionsKey, text);
        EXPECT_EQ(MainServer::maxConnections(), bound) << text;
    }
    // "0" and "1234567890" hold digits only, so a check of the characters alone would let them
    // pass.
    for (const std::string text : {"", "0", "-5", "+5", " 5", "5 ", "12a", "1e3", "1234567890"}) {
        ConfigReader::put(MainServer::kMaxConnectionsKey, text);
        EXPECT_THROW(MainServer::maxConnections(), VeltaroError) << "[" << text << "]";
    }
    ConfigReader::clear();
}

}  // namespace
}  // namespace veltaro
