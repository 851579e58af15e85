#pragma once

#include "db/SqlQuery.h"

namespace veltaro::test {

// The one-lesson knowledge base of the installed-server tests, written over a test's own
// connection into tables the test has made (TestDatabase with profile 3): profile 3
// 'Support' ACTIVE; role 1 'editor' with private access, held by user 7 in profile 3; lesson
// 120 'Spooler' ("Restart the print spooler.") below root 1 with labels 5 and 6.
void loadSpoolerLesson(SqlQuery& sql);

}  // namespace veltaro::test
