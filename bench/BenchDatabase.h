#pragma once

#include "db/SqlQuery.h"

#include <string>

namespace veltaro::bench {

// The database options both bench tools take: --db-host H:P --db-user U --db-password W
// --db-name N.
struct BenchDatabase {
    std::string host = "127.0.0.1";
    std::string user = "root";
    std::string password;
    std::string name;

    // Takes one of the four options; false when `key` is none of them.
    bool take(const std::string& key, const std::string& value) {
        if (key == "--db-host")
            host = value;
        else if (key == "--db-user")
            user = value;
        else if (key == "--db-password")
            password = value;
        else if (key == "--db-name")
            name = value;
        else
            return false;
        return true;
    }

    void connect(SqlQuery& sql) const { sql.connect(host, name, user, password); }
};

}  // namespace veltaro::bench
