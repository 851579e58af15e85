/*
 * Turns whole profiles into index documents, with the reading on the calling thread and the
 * converting on the rebuild's threads. run counts the rows, starts the progress, calls index for
 * each profile in turn and commits once at the end. index walks the tree level by level and passes
 * slices to indexChunk, which does the database work and queues batches. Each batch calls
 * addNodes, which reads a shared Chunk that no longer changes and writes to its own RebuildPart.
 * Both sides report failures through leftOut, so the counters they share must stand concurrent
 * use.
 */
#include "events/ProfileRebuild.h"

#include "base/Interruption.h"
#include "base/Log.h"
#include "base/VeltaroError.h"
#include "db/BorrowedConnection.h"
#include "db/SqlQuery.h"
#include "events/RebuildProgress.h"
#include "index/IndexRebuild.h"
#include "index/ItemDocuments.h"
#include "index/RebuildPart.h"
#include "tree/CategoryEvaluator.h"
#include "tree/LessonReader.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>

namespace veltaro {

namespace {

// Ends the progress of a rebuild on every way out; "stopped" unless completed() was called.
class ProgressEnd {
  public:
    explicit ProgressEnd(RebuildProgress& progress) : progress_(progress) {}
    // Also runs while an exception unwinds; completed_ is still false then, so the end line says
    // "stopped".
    ~ProgressEnd() { progress_.finish(completed_); }
    ProgressEnd(const ProgressEnd&) = delete;
    ProgressEnd& operator=(const ProgressEnd&) = delete;
    void completed() { completed_ = true; }

  private:
    RebuildProgress& progress_;
    bool completed_ = false;
};

// Silent at 0. The wording switches on exactly 1: "1 lesson or comment that", but "2 lessons and
// comments that".
void warnAboutFailures(std::uint64_t failures) {
    if (failures > 0) {
        Log::warn("The rebuild left out " + std::to_string(failures) +
                  (failures == 1 ? " lesson or comment that" : " lessons and comments that") +
                  " could not be indexed.");
    }
}

}  // namespace

bool ProfileRebuild::run(IndexRebuild& writer, const std::string& what,
                         const std::vector<DecimalId>& profiles, bool stopBetween,
                         const std::function<void(const DecimalId&)>& beforeEach,
                         const std::function<void()>& afterEach) {
    // Summed over all the profiles before the first is indexed, so that one progress covers the
    // whole run and its time left counts the profiles still waiting. If a count throws, no
    // progress has been started and no end line is logged.
    LessonReader::Counts totals;
    for (const DecimalId& profileId : profiles) {
        const LessonReader::Counts counts = LessonReader::counts(profileId);
        totals.lessons += counts.lessons;
        totals.comments += counts.comments;
    }
    RebuildProgress& progress = RebuildProgress::current();
    progress.start(what, totals.lessons, totals.comments);
    // Must be declared before rebuild: locals are destroyed in reverse order, so the rebuild's
    // threads are stopped first and the end line is logged after that, with counts that no batch
    // is still raising.
    ProgressEnd end(progress);
    ProfileRebuild rebuild(writer, progress);
    for (const DecimalId& profileId : profiles) {
        if (beforeEach) {
            beforeEach(profileId);
        }
        rebuild.index(profileId);
        // index has drained its batches by now, so the callback runs between profiles, not beside
        // the conversion of this one.
        if (afterEach) {
            afterEach();
        }
        // A stopped pool ends a full rebuild between profiles without committing: the index
        // stays as it was, the row stays queued and the next task repeats the whole rebuild.
        if (stopBetween && Interruption::requested()) {
            return false;
        }
    }
    // The single commit for all the profiles. It comes before completed(), so a commit that throws
    // is logged as a stopped rebuild.
    writer.commit();
    end.completed();
    warnAboutFailures(rebuild.failures());
    return true;
}

namespace {

// Lessons read per statement: bounds the memory a wide level takes (bodies included).
constexpr std::size_t kChunk = 500;
// The first statements of a rebuild read fewer (kFirstChunk, then twice as many each time up
// to kChunk), so that the rebuild's threads get their first documents before a whole chunk of
// long lessons has crossed from the database.
constexpr std::size_t kFirstChunk = 50;

// Kept as text because each root serves twice: as a node id and, after a dot, as the location its
// walk starts from (".1", ".2").
const char* const kRoots[] = {"1", "2"};

// The order here is the order in which missingTables reports.
const char* const kTablePrefixes[] = {"infobase_", "infobase_labels_", "comments_"};

}  // namespace

// Asks the catalogue for all the names in one query, then goes through wanted rather than the
// rows, so the result keeps the order of the prefixes whatever order the rows come in. For profile
// 7 it looks for infobase_7, infobase_labels_7 and comments_7.
std::vector<std::string> ProfileRebuild::missingTables(const DecimalId& profileId) {
    std::vector<std::string> wanted;
    std::string list;
    for (const char* prefix : kTablePrefixes) {
        wanted.push_back(prefix + profileId.str());
        list += (list.empty() ? "" : ",") + SqlQuery::literal(wanted.back());
    }
    std::set<std::string> present;
    {
        BorrowedConnection connection("nodeindexer");
        ResultSet rows = connection->executeQuery(
            "SELECT TABLE_NAME AS NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA=DATABASE() AND "
            "TABLE_NAME IN (" +
            list + ");");
        while (rows.next()) {
            present.insert(rows.getText("NAME"));
        }
    }
    std::vector<std::string> missing;
    for (const std::string& table : wanted) {
        if (present.count(table) == 0) {
            missing.push_back(table);
        }
    }
    return missing;
}

void ProfileRebuild::index(const DecimalId& profileId) {
    // Reset for each profile, but not for each level or root: the size keeps growing through the
    // whole walk.
    chunkSize_ = kFirstChunk;
    for (const char* root : kRoots) {
        InfoBaseTree::walkLevelsFrom(profileId, DecimalId(root, "node id"), std::string(".") + root,
                                     [&](const std::vector<InfoBaseTree::Node>& level) {
                                         for (std::size_t at = 0; at < level.size();) {
                                             // A chunk never crosses a level. If the first level
                                             // had 1200 nodes, the chunks would be 50, 100, 200,
                                             // 400 and then the 450 that remain, under the limit
                                             // of 500. A level shorter than the chunk size still
                                             // doubles it for the next one.
                                             const std::size_t end = std::min(level.size(), at + chunkSize_);
                                             indexChunk(profileId, {level.begin() + at, level.begin() + end});
                                             at = end;
                                             chunkSize_ = std::min(kChunk, chunkSize_ * 2);
                                         }
                                     });
    }
    // The profile is done when its documents are written (a stop between profiles keeps this).
    writer_.drain();
}

ProfileRebuild::~ProfileRebuild() {
    writer_.stopThreads();
}

// Called from the walk's thread and from the batches, which is why failures_ is atomic. It feeds
// two counters: failures_ for the closing WARN of this rebuild, and the progress for its
// snapshots.
void ProfileRebuild::leftOut(const std::string& what, const std::string& cause) {
    ++failures_;
    progress_.failed();
    Log::warn("Left " + what + " out of the rebuild: " + cause);
}

void ProfileRebuild::indexChunk(const DecimalId& profileId, const std::vector<InfoBaseTree::Node>& nodes) {
    const std::string& profile = profileId.str();
    std::vector<DecimalId> ids;
    ids.reserve(nodes.size());
    for (const InfoBaseTree::Node& node : nodes) {
        ids.push_back(node.id);
    }

    // Both reads below append to this list; the comment flag tells their rows apart.
    std::vector<LessonReader::Unreadable> unreadable;
    std::vector<LessonReader::Lesson> lessons = LessonReader::lessons(profileId, ids, unreadable);
    std::vector<LessonReader::Comment> comments = LessonReader::commentsOf(profileId, ids, unreadable);
    std::map<std::string, std::string> categories = CategoryEvaluator::getCategoryLists(profileId, ids);

    std::set<std::string> read;
    for (const LessonReader::Lesson& lesson : lessons) {
        read.insert(lesson.id.str());
    }
    std::map<std::string, std::string> unreadableLessons;
    for (const LessonReader::Unreadable& row : unreadable) {
        if (row.comment) {
            leftOut("comment " + profile + "#" + row.id, row.cause);
        } else {
            // Not reported yet: addNodes does it when it reaches the node, where it also holds
            // back the "Indexing node" line. Comments have no such line and are reported at once.
            unreadableLessons[row.id] = row.cause;
        }
    }

    // Only locations that changed are written.
    std::vector<LessonReader::Location> changed;
    for (const InfoBaseTree::Node& node : nodes) {
        // Without a lesson that was read, the location is left as stored, even if it differs.
        if (read.count(node.id.str()) != 0 && node.storedLocation != node.location) {
            changed.emplace_back(node.id, node.location);
        }
    }
    // What comes back are the locations that failed. The documents take node.location from the
    // walk, not the stored value, so such a lesson needs no other handling here.
    for (const auto& [lessonId, cause] : LessonReader::writeLocations(profileId, changed)) {
        Log::warn("The location of lesson " + profile + "#" + lessonId.str() +
                  " was indexed but could not be written back into LOC: " + cause);
    }

    // The conversion and the analysis run on the rebuild's threads, in the order of the nodes.
    auto chunk = std::make_shared<Chunk>();
    chunk->profile = profile;
    chunk->nodes = nodes;
    chunk->lessons = std::move(lessons);
    chunk->comments = std::move(comments);
    chunk->categories = std::move(categories);
    chunk->unreadableLessons = std::move(unreadableLessons);
    // The maps hold pointers into the chunk's own vectors, so they are filled only after the moves
    // above, and the vectors must not grow or be reassigned from here on.
    for (const LessonReader::Lesson& lesson : chunk->lessons) {
        chunk->lessonById[lesson.id.str()] = &lesson;
    }
    for (const LessonReader::Comment& comment : chunk->comments) {
        chunk->commentsByLesson[comment.lessonId.str()].push_back(&comment);
    }
    std::size_t begin = 0;
    std::size_t bytes = 0;
    for (std::size_t at = 0; at < chunk->nodes.size(); ++at) {
        const std::string& id = chunk->nodes[at].id.str();
        if (auto found = chunk->lessonById.find(id); found != chunk->lessonById.end()) {
            bytes += found->second->body ? found->second->body->size() : 0;
        }
        if (auto found = chunk->commentsByLesson.find(id); found != chunk->commentsByLesson.end()) {
            for (const LessonReader::Comment* comment : found->second) {
                bytes += comment->text ? comment->text->size() : 0;
            }
        }
        // The size is tested after a node is added, so a batch may pass the limit by its last
        // node, and a node is never split from its comments. With nodes of 100, 100, 100 and 10
        // KiB the first batch closes at 300 KiB as [0, 3); the last node closes the second as [3,
        // 4), however small it is.
        if (bytes >= kBatchBytes || at + 1 == chunk->nodes.size()) {
            const std::size_t end = at + 1;
            // The copied shared_ptr keeps the chunk alive until its last batch is gone, since
            // indexChunk returns before they have run. `this` is only borrowed, and the destructor
            // covers it.
            writer_.addBatch(
                [this, chunk, begin, end](RebuildPart& part) { addNodes(part, *chunk, begin, end); }, bytes);
            begin = end;
            bytes = 0;
        }
    }
}

void ProfileRebuild::addNodes(RebuildPart& writer, const Chunk& chunk, std::size_t begin, std::size_t end) {
    const std::string& profile = chunk.profile;
    const std::map<std::string, const LessonReader::Lesson*>& lessonById = chunk.lessonById;
    const std::map<std::string, std::vector<const LessonReader::Comment*>>& commentsByLesson =
        chunk.commentsByLesson;
    const std::map<std::string, std::string>& categories = chunk.categories;
    const std::map<std::string, std::string>& unreadableLessons = chunk.unreadableLessons;
    for (std::size_t at = begin; at < end; ++at) {
        const InfoBaseTree::Node& node = chunk.nodes[at];
        const std::string& id = node.id.str();
        auto listed = categories.find(id);
        // A node without a category list is indexed with "0". Its comments get the same value as
        // the lesson.
        const std::string categoryIds = listed == categories.end() ? "0" : listed->second;
        bool lessonIndexed = true;
        if (auto found = lessonById.find(id); found != lessonById.end()) {
            const LessonReader::Lesson& row = *found->second;
            try {
                LessonDocument document =
                    ItemDocuments::lesson({profile, id, row.createdBy, row.lastUpdateBy, row.label, row.body,
                                           row.createdOn, row.lastUpdateOn, node.location, categoryIds});
                writer.add(document);
                progress_.lessonDone();
            } catch (const InterruptedError&) {
                throw;
            } catch (const VeltaroError& error) {
                // The same exception type reports a lesson that cannot be converted and a part
                // that cannot be written. Only the first may be skipped; after the second, every
                // further document would be lost as well.
                if (writer.failed()) {
                    throw;
                }
                leftOut("lesson " + profile + "#" + id, error.what());
                lessonIndexed = false;
            }
        } else if (auto failed = unreadableLessons.find(id); failed != unreadableLessons.end()) {
            leftOut("lesson " + profile + "#" + id, failed->second);
            lessonIndexed = false;
        }
        // Runs even if the lesson was left out: its comments carry the node's location and
        // categories and do not need the lesson's row. Each has its own try, so one bad comment
        // costs only itself.
        if (auto found = commentsByLesson.find(id); found != commentsByLesson.end()) {
            for (const LessonReader::Comment* row : found->second) {
                try {
                    LessonDocument document =
                        ItemDocuments::comment({profile, id, row->id, row->postedBy, row->text, row->postedOn,
                                                row->modifiedOn, node.location, categoryIds});
                    writer.add(document);
                    progress_.commentDone();
                } catch (const InterruptedError&) {
                    throw;
                } catch (const VeltaroError& error) {
                    if (writer.failed()) {
                        throw;
                    }
                    leftOut("comment " + profile + "#" + row->id + " of lesson " + id, error.what());
                }
            }
        }
        if (lessonIndexed) {
            Log::info("Indexing node " + profile + "#" + id);
        }
        // Called for each node, also after failures, so that the progress line still appears
        // during a run of lessons that are left out.
        progress_.logEvery10Seconds();
    }
}

}  // namespace veltaro
