#pragma once

#include "db/DBCM.h"

#include <string>

namespace veltaro {

// Borrows a named connection for a scope and gives it back in every outcome.
// If the borrowing itself fails after the name was taken, the name is given back as well.
class BorrowedConnection {
  public:
    // Whether the connection, given back, sends the liveness check of its next lending at
    // once (DBCM::thanksConnection).
    enum class Check { AtLending, Ahead };

    explicit BorrowedConnection(std::string name, Check check = Check::AtLending)
        : name_(std::move(name)), checkAhead_(check == Check::Ahead) {
        try {
            query_ = &DBCM::getConnection(name_);
        } catch (const DBCM::InUseError&) {
            throw;  // the name belongs to the earlier borrowing, which gives it back
        } catch (...) {
            DBCM::thanksConnection(name_);
            throw;
        }
    }
    ~BorrowedConnection() { DBCM::thanksConnection(name_, checkAhead_); }
    BorrowedConnection(const BorrowedConnection&) = delete;
    BorrowedConnection& operator=(const BorrowedConnection&) = delete;

    SqlQuery& operator*() const { return *query_; }
    SqlQuery* operator->() const { return query_; }
    const std::string& name() const { return name_; }

  private:
    std::string name_;
    bool checkAhead_;
    SqlQuery* query_ = nullptr;
};

}  // namespace veltaro
