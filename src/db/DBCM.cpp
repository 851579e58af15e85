#include "db/DBCM.h"

#include "base/ConfigReader.h"
#include "base/VeltaroError.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace veltaro {

std::mutex DBCM::mutex_;
std::map<std::string, std::unique_ptr<SqlQuery>> DBCM::connections_;
std::set<std::string> DBCM::inUse_;

namespace {
std::string threadKeyPart() {
    static thread_local const std::string id = std::to_string(static_cast<long>(::syscall(SYS_gettid)));
    return id;
}
}  // namespace

std::string DBCM::connectionKey(const std::string& name) {
    return name + threadKeyPart();
}

SqlQuery& DBCM::getConnection(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string key = connectionKey(name);
    if (inUse_.count(key) != 0) {
        throw InUseError("This connection [" + key + "] is currently being used in this thread.");
    }
    inUse_.insert(key);
    auto& slot = connections_[key];
    if (!slot) {
        slot = std::make_unique<SqlQuery>();
    }
    std::string host = ConfigReader::get("db.host");
    std::string database = ConfigReader::get("db.name");
    std::string user = ConfigReader::get("db.user");
    std::string password = ConfigReader::get("db.password");
    slot->connect(host, database, user, password);
    return *slot;
}

void DBCM::thanksConnection(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    inUse_.erase(connectionKey(name));
}

}  // namespace veltaro
