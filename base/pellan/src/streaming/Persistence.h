// Persistence of stream tables: an append log per shared table under the
// persistence directory, written by the appending thread or a writer thread,
// and read back when persistence is enabled again.
#pragma once

#include <optional>
#include <string>

#include "StreamTable.h"

namespace qrn {

struct PersistenceSettings {
    bool asynWrite = true;
    bool compress = true;
    long long cacheSize = 0;  // 0: no bound on the rows kept in memory
    long long retentionMinutes = 1440;
    bool sync = false;        // fdatasync each record before it counts as written
    long long preCache = -1;  // rows to load back into memory; -1: all (or cacheSize)
    std::optional<CachePurge> purge;
};

// What getPersistenceMeta and getStreamTableProperty report.
struct PersistenceInfo {
    bool enabled = false;
    bool asynWrite = false;
    bool compress = false;
    long long cacheSize = 0;
    long long retentionMinutes = 0;
    long long totalRows = 0;
    long long hashValue = 0;
    long long diskOffset = 0;
    std::string directory;
};

void enablePersistence(const ObjectPtr<StreamTable>& table, const PersistenceSettings& settings);
// Stops writing; clear also deletes the table's log.
void disablePersistence(StreamTable& table, bool clear);
PersistenceInfo persistenceInfo(const StreamTable& table);
// Writes what every log has queued, syncs and stops the writer threads.
void closeAllPersistence();

}  // namespace qrn
