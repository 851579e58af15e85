#pragma once

#include "db/SqlQuery.h"

#include <string>

namespace veltaro::test {

// A wide profile for the fault tests, written over a test's own connection into the tables
// of a TestDatabase made with the profile: the profile row (ACTIVE), role 1 "editor" with
// private-section access for user 7 in it, `sections` lessons below root 1 with the ids from
// `firstLesson` on, `perSection` lessons below each of them (the ids after the sections), and
// a comment (ids from 9000 on) on each of the first `comments` lessons. Bodies read
// "<p>A lesson about <b>faults</b>, number <id>" and `extraWords` words " term<k>" before
// ".</p>"; titles "Lesson <id>".
//
//   SectionedProfile{4, "Big", 50, 199, 100, 300}.load(sql);   // 10,000 lessons
struct SectionedProfile {
    int profile = 4;
    std::string name = "Big";
    int sections = 1;
    int perSection = 1;
    int firstLesson = 100;
    int comments = 0;
    int extraWords = 0;
    std::string commentHtml = "<p>a comment</p>";

    int lessons() const { return sections * (perSection + 1); }
    void load(SqlQuery& sql) const;
};

}  // namespace veltaro::test
