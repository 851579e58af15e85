#pragma once

#include "db/SqlQuery.h"

namespace veltaro::test {

// The small knowledge base that the index-keeping tests share, written over a test's own
// connection into tables the test has made (TestDatabase with profiles 3, 7 and 12):
//
//   profiles  3 'Support' ACTIVE, 7 'Handbook' ACTIVE, 12 'Legacy' DELETED
//   profile 3 below root 1: 7 -> 25 -> 30 -> 31, 7 -> 250 (shares the prefix .1.7.25), 9;
//             comments 801, 802 on 25 and 803 on 31; labels 25: 12 3 40, 250: 12
//   profile 7 reuses the ids 7 and 25: 7 -> 25, comment 901 on 25, labels 25: 12 7
//   profile 12 one lesson 25 below root 1 with label 12
//
// No private-section lesson and no root rows: a test adds those it needs (with the ids its
// cases name) after this.
void loadProfileFixture(SqlQuery& sql);

}  // namespace veltaro::test
