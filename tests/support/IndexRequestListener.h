#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veltaro::test {

// Stands in for the server's /index_request: a loopback listener on a free port that records
// the path of every request and answers as the server does ("OK").
//
//   IndexRequestListener listener;
//   ConfigReader::put("qvserver.host", "127.0.0.1");
//   ConfigReader::put("qvserver.port", std::to_string(listener.port()));
class IndexRequestListener {
  public:
    IndexRequestListener();
    ~IndexRequestListener();
    IndexRequestListener(const IndexRequestListener&) = delete;
    IndexRequestListener& operator=(const IndexRequestListener&) = delete;

    int port() const { return port_; }
    std::vector<std::string> paths() const;
    void clear();

  private:
    void serve();

    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> paths_;  // guarded by mutex_
};

}  // namespace veltaro::test
