// On-disk partitioned databases ("dfs://name" lives in <dataDir>/dfs/name)
// and the handles scripts hold on them.
#pragma once

#include <string>
#include <vector>

#include "Constant.h"
#include "SmartPointer.h"

namespace qrn {

// Partition types, as scripts and Python pass them.
enum PARTITION_TYPE {
    PARTITION_SEQ = 0,
    PARTITION_VALUE = 1,
    PARTITION_RANGE = 2,
    PARTITION_LIST = 3,
    PARTITION_COMPO = 4,
    PARTITION_HASH = 5,
};
// Storage engines of a database.
enum STORAGE_ENGINE { STORAGE_OLAP = 0, STORAGE_OLTP = 1, STORAGE_TSDB = 2, STORAGE_PKEY = 4 };

// How a database splits rows: one partitioning scheme, or (COMPO) one per
// level in `levels`.
class Domain {
public:
    Domain(int partitionType, ConstantSP scheme, int engineType)
        : partitionType_(partitionType), scheme_(std::move(scheme)), engineType_(engineType) {}

    int getPartitionType() const { return partitionType_; }
    // VALUE: the values; RANGE: ascending bounds; HASH: [type, buckets];
    // LIST: a tuple of value vectors; COMPO: unused.
    const ConstantSP& getPartitionSchema() const { return scheme_; }
    // A STORAGE_ENGINE code.
    int getEngineType() const { return engineType_; }
    std::vector<SmartPointer<Domain>> levels;

private:
    int partitionType_;
    ConstantSP scheme_;
    int engineType_;
};

// A HANDLE scalar: a database by its path ("" for a scheme made only to
// be a level of a COMPO database) and its domain.
class SystemHandle : public Constant {
public:
    SystemHandle(std::string path, SmartPointer<Domain> domain);
    ~SystemHandle() override;

    using Constant::getScript;
    using Constant::getString;
    using Constant::getValue;
    std::string getString() const override;
    std::string getScript() const override { return getString(); }
    DATA_TYPE getRawType() const override { return DT_HANDLE; }
    ConstantSP getInstance() const override { return new SystemHandle(path_, domain_); }
    ConstantSP getValue() const override { return new SystemHandle(path_, domain_); }

    const std::string& getDatabasePath() const { return path_; }
    // Empty for a handle that carries no database scheme.
    SmartPointer<Domain> getDomain() const { return domain_; }

private:
    std::string path_;
    SmartPointer<Domain> domain_;
};

}  // namespace qrn
