#include "db/DBCM.h"

#include "base/ConfigReader.h"
#include "base/MutexLock.h"
#include "base/Settings.h"
#include "base/VeltaroError.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace veltaro {

Mutex DBCM::mutex_;
std::map<std::string, std::unique_ptr<SqlQuery>> DBCM::connections_;
std::set<std::string> DBCM::inUse_;

namespace {

std::string threadKeyPart() {
    static thread_local const std::string id = std::to_string(static_cast<long>(::syscall(SYS_gettid)));
    return id;
}

thread_local std::optional<std::chrono::milliseconds> waitLimit;

// What the limited threads know of an outage: after a limited wait ran out, they give up at
// once until `retryAt`; then one of them (`probing`) tries again while the others go on
// giving up, and its outcome closes the outage or starts a new period.
class Outage {
  public:
    // True when the calling limited thread should try the database now.
    bool mayTry() EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        if (!down_) {
            return true;
        }
        if (probing_ || std::chrono::steady_clock::now() < retryAt_) {
            return false;
        }
        probing_ = true;
        prober_ = std::this_thread::get_id();
        return true;
    }
    void succeeded() EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        down_ = false;
        release();
    }
    void failed(std::chrono::milliseconds limit) EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        down_ = true;
        retryAt_ = std::chrono::steady_clock::now() + limit;
        release();
    }

  private:
    void release() REQUIRES(mutex_) {
        if (probing_ && prober_ == std::this_thread::get_id()) {
            probing_ = false;
        }
    }

    Mutex mutex_;
    bool down_ GUARDED_BY(mutex_) = false;
    bool probing_ GUARDED_BY(mutex_) = false;
    std::thread::id prober_ GUARDED_BY(mutex_);
    std::chrono::steady_clock::time_point retryAt_ GUARDED_BY(mutex_);
};

Outage& outage() {
    static Outage instance;
    return instance;
}

}  // namespace

void DBCM::limitWaits(std::optional<std::chrono::milliseconds> limit) {
    waitLimit = limit;
}

std::chrono::milliseconds DBCM::requestWaitLimit() {
    return Settings::milliseconds(kRequestWaitLimitKey);
}

std::string DBCM::connectionKey(const std::string& name) {
    return name + threadKeyPart();
}

SqlQuery& DBCM::getConnection(const std::string& name) {
    SqlQuery* query = nullptr;
    std::string host, database, user, password;
    {
        MutexLock lock(mutex_);
        const std::string key = connectionKey(name);
        if (inUse_.count(key) != 0) {
            throw InUseError("This connection [" + key + "] is currently being used in this thread.");
        }
        inUse_.insert(key);
        auto& slot = connections_[key];
        if (!slot) {
            slot = std::make_unique<SqlQuery>();
        }
        query = slot.get();  // entries are never removed, and this key is the calling thread's
        host = ConfigReader::get("db.host");
        database = ConfigReader::get("db.name");
        user = ConfigReader::get("db.user");
        password = ConfigReader::get("db.password");
    }
    if (!waitLimit) {
        query->connect(host, database, user, password);
        return *query;
    }
    if (!outage().mayTry()) {
        throw VeltaroError("The database did not answer a moment ago; this request does not wait for it.");
    }
    try {
        query->connect(host, database, user, password, waitLimit);
    } catch (...) {
        outage().failed(*waitLimit);
        throw;
    }
    outage().succeeded();
    return *query;
}

void DBCM::thanksConnection(const std::string& name, bool checkAhead) {
    const std::string key = connectionKey(name);
    SqlQuery* query = nullptr;
    if (checkAhead || waitLimit) {  // only then is there anything to do on the connection
        MutexLock lock(mutex_);
        if (inUse_.count(key) != 0) {
            query = connections_[key].get();
        }
    }
    // The calling thread's own connection, still held.
    if (query != nullptr) {
        // A statement that waited out its limit counts as a limited wait run out: the other
        // limited threads give up at once, as when a borrowing waited it out.
        if (query->takeWaitRanOut() && waitLimit) {
            outage().failed(*waitLimit);
        }
        if (checkAhead) {
            query->sendCheckAhead();
        }
    }
    MutexLock lock(mutex_);
    inUse_.erase(key);
}

}  // namespace veltaro
