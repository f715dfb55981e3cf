// The built-in stream engines' creators and the argument reading they share.
#pragma once

#include <string>
#include <vector>

#include "StreamEngineBase.h"

namespace qrn::stream {

// Reads a creator's positional arguments; errors name the creator.
class EngineArgs {
public:
    EngineArgs(const char* fn, std::vector<ConstantSP>& args, Heap* heap) : fn_(fn), args_(args), heap_(heap) {}
    // A non-empty STRING scalar that no engine uses yet.
    std::string name(size_t i) const;
    TableSP table(size_t i, const char* what) const;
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

ConstantSP createReactiveStateEngine(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP createTimeSeriesEngine(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP createCrossSectionalEngine(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP createStreamBroadcastEngine(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP streamFilter(Heap* heap, std::vector<ConstantSP>& args);

}  // namespace qrn::stream
