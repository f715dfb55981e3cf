// Where a session sends what a running script writes: results, messages and
// progress. Sessions hold their output through SmartPointer<Output> and may
// swap it for the length of a call.
#pragma once

#include <string>

#include "Constant.h"

namespace qrn {

typedef int OUTPUT_TYPE;

class Output {
public:
    // Reports the time a statement took, in nanoseconds.
    virtual bool timeElapsed(long long nanoSeconds) = 0;
    virtual bool write(const ConstantSP& obj) = 0;
    virtual bool message(const std::string& msg) = 0;
    virtual void enableIntermediateMessage(bool enabled) = 0;
    virtual bool start() = 0;
    virtual bool start(const std::string& message) = 0;
    virtual bool done() = 0;
    virtual bool done(const std::string& message) = 0;
    virtual bool writeReady() = 0;
    virtual ~Output() = default;
    virtual void close() = 0;
    virtual OUTPUT_TYPE getOutputType() const = 0;
    virtual void setWindow(int index, int size) = 0;
    virtual bool flush() = 0;
};

// Accepts everything and keeps nothing; put in place of a session's output
// while work whose output nobody should see runs.
class DummyOutput : public Output {
public:
    bool timeElapsed(long long nanoSeconds) override { return true; }
    bool write(const ConstantSP& obj) override { return true; }
    bool message(const std::string& msg) override { return true; }
    void enableIntermediateMessage(bool enabled) override {}
    bool start() override { return true; }
    bool start(const std::string& message) override { return true; }
    bool done() override { return false; }
    bool done(const std::string& message) override { return false; }
    bool writeReady() override { return false; }
    ~DummyOutput() override = default;
    void close() override {}
    OUTPUT_TYPE getOutputType() const override { return 0; }
    void setWindow(int index, int size) override {}
    bool flush() override { return false; }
};

}  // namespace qrn
