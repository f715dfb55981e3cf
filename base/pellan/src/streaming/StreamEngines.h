// The built-in stream engines' creators and the argument reading they share.
#pragma once

#include <string>
#include <vector>

#include "StreamEngineBase.h"

namespace qrn::builtin {
struct Call;
}

namespace qrn::stream {

// Reads a creator's positional arguments; errors name the creator.
class EngineArgs {
public:
    explicit EngineArgs(const builtin::Call& c);
    // A non-empty STRING scalar that no engine uses yet.
    std::string name(size_t i) const;
    TableSP table(size_t i, const char* what) const;
    // The dummy table as one moment's rows (its readView).
    TableSP dummyTable(size_t i) const;
    bool flag(size_t i, bool otherwise) const;
    long long integer(size_t i, long long otherwise, const char* what) const;
    std::string text(size_t i, const std::string& otherwise, const char* what) const;
    std::string user() const;
    const char* fn() const { return fn_; }

private:
    const char* fn_;
    std::vector<ConstantSP>& args_;
    Heap* heap_;
};

ConstantSP createReactiveStateEngine(builtin::Call& c);
ConstantSP createTimeSeriesEngine(builtin::Call& c);
ConstantSP createCrossSectionalEngine(builtin::Call& c);
ConstantSP createStreamBroadcastEngine(builtin::Call& c);
ConstantSP streamFilter(builtin::Call& c);

}  // namespace qrn::stream
