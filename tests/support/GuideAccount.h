#pragma once

#include <string>

namespace veltaro::test {

class TestDatabase;

// A database account that holds exactly the grants the README's operator guide lists, for
// `database` and for restores into databases named <database>_restore_<...>; dropped when
// the object goes.
class GuideAccount {
  public:
    GuideAccount(TestDatabase& database, const std::string& name, const std::string& password);
    ~GuideAccount();
    GuideAccount(const GuideAccount&) = delete;
    GuideAccount& operator=(const GuideAccount&) = delete;

    const std::string& name() const { return name_; }
    const std::string& password() const { return password_; }
    // A name for a restored database that the account may create.
    std::string restoreName(const std::string& suffix) const;

  private:
    TestDatabase& database_;
    std::string name_;
    std::string password_;
};

}  // namespace veltaro::test
