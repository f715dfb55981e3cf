// Exceptions of the host engine. Every class is caught as TraceableException
// and as std::exception as well as by its own class.
#pragma once

#include <exception>
#include <string>

#include "Types.h"

namespace qrn {

class TraceableException : public std::exception {
public:
    TraceableException() = default;
    ~TraceableException() override;
    const std::string& getStackTrace() const { return stackTrace_; }
    const std::string& getContext() const { return context_; }

private:
    // Diagnostic texts the engine may attach; nothing here fills them.
    std::string stackTrace_;
    std::string context_;
};

class RuntimeException : public TraceableException {
public:
    explicit RuntimeException(const std::string& message) : message_(message) {}
    ~RuntimeException() override;
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& getMessage() const { return message_; }

private:
    std::string message_;
};

class MemoryException : public TraceableException {
public:
    MemoryException() : message_("Out of memory") {}
    ~MemoryException() override;
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// what() is the message alone; the function name stays available apart.
class IllegalArgumentException : public TraceableException {
public:
    IllegalArgumentException(const std::string& functionName, const std::string& message)
        : functionName_(functionName), message_(message) {}
    ~IllegalArgumentException() override;
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& getFunctionName() const { return functionName_; }
    const std::string& getMessage() const { return message_; }

private:
    std::string functionName_;
    std::string message_;
};

class IncompatibleTypeException : public TraceableException {
public:
    IncompatibleTypeException(DATA_TYPE expected, DATA_TYPE actual);
    ~IncompatibleTypeException() override;
    const char* what() const noexcept override { return message_.c_str(); }
    DATA_TYPE getExpectedType() const { return expected_; }
    DATA_TYPE getActualType() const { return actual_; }

private:
    DATA_TYPE expected_;
    DATA_TYPE actual_;
    std::string message_;
};

class MathException : public TraceableException {
public:
    explicit MathException(const std::string& message) : message_(message) {}
    ~MathException() override;
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

class IOException : public TraceableException {
public:
    explicit IOException(const std::string& message) : message_(message) {}
    ~IOException() override;
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// A caught failure in words: "Out of memory" for a refused allocation (std::bad_alloc and its kin
// as MemoryException), else its own text. Every site that passes a text on uses this.
std::string errorText(const std::exception& e);

}  // namespace qrn
