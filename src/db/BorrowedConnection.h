#pragma once

#include "db/DBCM.h"

#include <string>

namespace veltaro {

// Borrows a named connection for a scope and gives it back in every outcome.
// If the borrowing itself fails after the name was taken, the name is given back as well.
class BorrowedConnection {
  public:
    explicit BorrowedConnection(std::string name) : name_(std::move(name)) {
        try {
            query_ = &DBCM::getConnection(name_);
        } catch (const DBCM::InUseError&) {
            throw;  // the name belongs to the earlier borrowing, which gives it back
        } catch (...) {
            DBCM::thanksConnection(name_);
            throw;
        }
    }
    ~BorrowedConnection() { DBCM::thanksConnection(name_); }
    BorrowedConnection(const BorrowedConnection&) = delete;
    BorrowedConnection& operator=(const BorrowedConnection&) = delete;

    SqlQuery& operator*() const { return *query_; }
    SqlQuery* operator->() const { return query_; }
    const std::string& name() const { return name_; }

  private:
    std::string name_;
    SqlQuery* query_ = nullptr;
};

}  // namespace veltaro
