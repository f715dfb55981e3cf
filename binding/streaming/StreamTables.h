// Stream tables, subscriptions and topics in Python: the classes behind
// StreamTable, StreamTableInfo, PersistenceMetaInfo, SubscriptionHelper,
// Topic, TopicInfo and SubscriptionStat.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "values/Containers.h"

namespace vudore_vadezizi {

namespace py = pybind11;

// A host stream table (table type 1) seen from Python.
class PellanStreamingTable : public PellanTable {
public:
    using PellanTable::PellanTable;
    std::string OperatorRepr() const override { return OperatorStr(); }
};

// A snapshot of getStreamTableProperty.
struct StreamTableProperty {
    bool persisted = false;
    bool cachePurgeEnabled = false;
    std::string filterColumn;
    std::string timestampColumn;
    long long cacheSize = 0;
    std::string cachePurgeTimeColumn;
    ConstantSP cachePurgeInterval;
    ConstantSP cacheRetentionTime;
    long long rowsInMemory = 0;
    long long totalRows = 0;
    long long memoryUsed = 0;
};

// A snapshot of getPersistenceMeta.
struct PersistenceMetaInfo {
    long long sizeInMemory = 0;
    bool asynWrite = false;
    long long totalSize = 0;
    bool compress = false;
    long long memoryOffset = 0;
    long long retentionMinutes = 0;
    std::string persistenceDir;
    long long hashValue = 0;
    long long diskOffset = 0;
};

StreamTableProperty readStreamTableProperty(const ConstantSP& table);
PersistenceMetaInfo readPersistenceMeta(const ConstantSP& table);

// The options of one subscription until it is submitted.
struct PellanSubscribeHelper {
    ConstantSP server;
    ConstantSP table;
    std::string tableName;
    std::string actionName;
    ConstantSP handler;
    long long offset = -1;
    bool msgAsTable = false;
    long long batchSize = 0;
    double throttle = 1;
    long long hash = -1;
    bool reconnect = false;
    ConstantSP filter;
    bool persistOffset = false;
    bool timeTrigger = false;
    bool handlerNeedMsgId = false;
    std::string userId;
    std::string password;
    bool udp = false;
};

// A subscription named by node alias, table name and action name.
struct PellanTopic {
    std::string nodeAlias;
    std::string tableName;
    std::string actionName;
};

struct PellanTopicInfo {
    std::string nodeAlias;
    std::string tableName;
    std::string actionName;
};

// One row of the host's "subWorkers" statistics, as a dictionary.
struct PellanSubscribeStat {
    ConstantSP row;
};

PellanTopic topicFromText(const std::string& text);
std::string buildTopicText(const std::string& node, const std::string& table, const std::string& action);
PellanTopic submitSubscription(const PellanSubscribeHelper& helper);

// Stops every subscription with the interpreter lock released, so that
// handlers waiting for it can finish.
void stopStreaming();

void registerStreamTables(py::module_& m);

}  // namespace vudore_vadezizi
