/*
 * Walks a profile's tree table upwards by single nodes or downwards by whole levels, and passes
 * what it reads to a NodeProcessor or a callback. Each walk keeps a set of the ids it has met,
 * which is what ends it when the table holds a cycle. The two id lists at the end are these walks
 * run with a NodeValueCollector. Fields a walk needs for itself are added to the processor's
 * before the SELECT is put together.
 */
#include "tree/InfoBaseTree.h"

#include "base/VeltaroError.h"
#include "db/BorrowedConnection.h"
#include "db/SqlQuery.h"
#include "tree/NodeValueCollector.h"

#include <algorithm>
#include <map>
#include <set>

namespace veltaro {

namespace {

// Without names the statement would read "SELECT  FROM", so an empty list fails here with a clear
// message.
std::string fieldList(const NodeProcessor& processor) {
    std::vector<std::string> names = processor.getDbFieldNames();
    if (names.empty()) {
        throw VeltaroError("getDbFieldNames returns an empty array!");
    }
    std::string list;
    for (const std::string& name : names) {
        if (!list.empty())
            list += ", ";
        list += name;
    }
    return list;
}

// The set orders ids as text, so 9 and 10 come out as "10,9"; neither an IN list nor an error
// message depends on the order.
std::string joined(const std::set<std::string>& ids, const std::string& separator) {
    std::string text;
    for (const std::string& id : ids) {
        if (!text.empty())
            text += separator;
        text += id;
    }
    return text;
}

// C_C read as an integer is non-zero.
bool hasChildren(const ResultSet& row) {
    // A NULL count is taken as no children, so the walk does not descend there.
    std::optional<std::string> value = row.get("C_C");
    if (!value)
        return false;
    try {
        // stoll throws on text without a leading number and on overflow; both become a
        // VeltaroError that shows the value.
        return std::stoll(*value) != 0;
    } catch (const std::exception&) {
        throw VeltaroError("The child count [" + *value + "] is not a number.");
    }
}

}  // namespace

// For node 7 under 5 under root 1, the rows of 7 and 5 are read and handed over, then `current`
// becomes "1" and the loop ends without reading the root.
void InfoBaseTree::walkUpToRoot(NodeProcessor& processor, const DecimalId& nodeId,
                                const DecimalId& profileId) {
    BorrowedConnection connection("parentsbranch");
    // Has to precede fieldList, since the loop reads PID from every row to find its next node.
    processor.addDbFieldName("PID");
    const std::string fields = fieldList(processor);
    const std::string table = "infobase_" + profileId.str();

    std::set<std::string> visited;
    std::string current = nodeId.str();
    while (!isRoot(current)) {
        // The start node is an id; a parent read from the table is checked here.
        SqlQuery::requireId(current, "node id");
        ResultSet rows =
            connection->executeQuery("SELECT " + fields + " FROM " + table + " WHERE ID=" + current + ";");
        if (!rows.next()) {
            throw VeltaroError("Was not able to reach the parent id of 1 or 2.");
        }
        // With 7 under 5 and 5 under 7, the third round arrives at 7 again and throws before its
        // row is handed over twice.
        if (visited.count(current) != 0) {
            throw VeltaroError("Reached an infinite loop state when findind upper root node for [" +
                               nodeId.str() + "], problem occurred at node [" + current +
                               "] with the set containing [" + joined(visited, ", ") + "].");
        }
        // Checked before the row is handed over, so that no processor ever sees a row that the
        // walk cannot continue from.
        std::optional<std::string> parent = rows.get("PID");
        if (!parent || parent->empty()) {
            throw VeltaroError("The parent id of node [" + current + "] in " + table + " is empty.");
        }
        processor.processNode(rows);
        visited.insert(current);
        current = *parent;
    }
}

void InfoBaseTree::walkDownFrom(NodeProcessor& processor, const DecimalId& nodeId,
                                const DecimalId& profileId) {
    BorrowedConnection connection("infobase");
    processor.addDbFieldName("C_C");
    std::string fields = fieldList(processor);
    const std::string table = "infobase_" + profileId.str();
    // The walk itself needs every row's ID (to descend and to recognise a second arrival),
    // also when the processor does not ask for it.
    const std::vector<std::string> names = processor.getDbFieldNames();
    // ID is added to the SQL text alone; the processor's own list of fields stays as it was.
    if (std::find(names.begin(), names.end(), "ID") == names.end()) {
        fields += ", ID";
    }

    // Every node that was reached; in a tree each node is reached once, so a second arrival
    // means the table holds a cycle, which would otherwise make the walk spin for ever.
    std::set<std::string> visited{nodeId.str()};
    std::set<std::string> level{nodeId.str()};
    while (!level.empty()) {
        ResultSet rows = connection->executeQuery("SELECT " + fields + " FROM " + table + " WHERE PID IN (" +
                                                  joined(level, ",") + ");");
        // The ids are already in the statement, so the same set can now collect the parents of the
        // next level.
        level.clear();
        while (rows.next()) {
            const std::string id = rows.getText("ID");
            // insert reports false for an id already present. The start node was put in at the
            // beginning, so a cycle that leads back to it is caught too.
            if (!visited.insert(id).second) {
                throw VeltaroError("Reached an infinite loop state when walking down from [" + nodeId.str() +
                                   "], node [" + id + "] was reached a second time.");
            }
            processor.processNode(rows);
            if (hasChildren(rows)) {
                // Just the ids that go into the next statement are checked here; a row without
                // children never gets that far.
                level.insert(SqlQuery::requireId(id, "node id"));
            }
        }
    }
}

void InfoBaseTree::walkLevelsFrom(const DecimalId& profileId, const DecimalId& nodeId,
                                  const std::string& location,
                                  const std::function<void(const std::vector<Node>&)>& visit) {
    BorrowedConnection connection("infobase");
    const std::string table = "infobase_" + profileId.str();
    std::set<std::string> visited{nodeId.str()};
    // The locations of the nodes whose children the next level holds.
    std::map<std::string, std::string> parents{{nodeId.str(), location}};
    while (!parents.empty()) {
        std::string list;
        for (const auto& [id, parentLocation] : parents) {
            if (!list.empty())
                list += ",";
            list += id;
        }
        ResultSet rows = connection->executeQuery("SELECT ID, PID, C_C, LOC FROM " + table +
                                                  " WHERE PID IN (" + list + ");");
        std::vector<Node> level;
        level.reserve(rows.rowCount());
        std::map<std::string, std::string> next;
        while (rows.next()) {
            // The DecimalId constructor checks the text, so ids in `next` can go straight into the
            // following IN list.
            DecimalId id(rows.getText("ID"), "node id");
            if (!visited.insert(id.str()).second) {
                throw VeltaroError("Reached an infinite loop state when walking down from [" + nodeId.str() +
                                   "], node [" + id.str() + "] was reached a second time.");
            }
            // One level mixes the children of many parents, so PID tells which location to extend.
            // It is compared as text and must match the id as it was put into the map.
            auto parent = parents.find(rows.getText("PID"));
            if (parent == parents.end()) {
                throw VeltaroError("The parent id of node [" + id.str() + "] in " + table +
                                   " is not one asked for.");
            }
            // A parent at "1.5" and id 7 give "1.5.7". LOC is carried along unchanged, so that the
            // visitor can compare the two.
            Node node{id, parent->second + "." + id.str(), rows.get("LOC")};
            if (hasChildren(rows)) {
                // The location is copied here, before the node is moved into `level`.
                next.emplace(id.str(), node.location);
            }
            level.push_back(std::move(node));
        }
        // Replaced only after the last row, because each row of this level looks up its parent in
        // the old map.
        parents = std::move(next);
        if (!level.empty()) {
            // The "infobase" connection is still borrowed during this call, so the visitor must
            // not start another walk down on the same thread.
            visit(level);
        }
    }
}

// Each row's PID names the next ancestor, so the root's id is included although its row is never
// read: 7 under 5 under 1 gives "5", "1".
std::vector<std::string> InfoBaseTree::getParentIds(const DecimalId& nodeId, const DecimalId& profileId) {
    NodeValueCollector collector("PID");
    collector.setProfileID(profileId.str());
    walkUpToRoot(collector, nodeId, profileId);
    return collector.getValues();
}

// A node without children costs one query that finds no rows and gives an empty list.
std::vector<std::string> InfoBaseTree::getDescendantIds(const DecimalId& nodeId, const DecimalId& profileId) {
    NodeValueCollector collector("ID");
    collector.setProfileID(profileId.str());
    walkDownFrom(collector, nodeId, profileId);
    return collector.getValues();
}

}  // namespace veltaro
