// Internals of the marshalling format (see Marshal.h for the layout).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Constant.h"
#include "DataStream.h"
#include "ScalarUtil.h"
#include "VectorUtil.h"

namespace qrn {
namespace marshal {

// Raised inside the codec; the marshallers turn it into a status and a message.
struct MarshalError {
    IO_ERR status;
    std::string message;
};

// Elements moved per block between a vector and a stream.
constexpr int BLOCK = 8192;
// Nesting deeper than this is taken for hostile input.
constexpr int MAX_DEPTH = 128;

inline short makeFlag(int form, int type) { return static_cast<short>((form << 8) | (type & 0xFF)); }

bool isDecimalType(int type);
// Largest scale a decimal type carries.
int maxScale(int type);
// Types a scalar or a vector element can have in this format.
bool isMarshallableElement(int type);
std::string typeText(int type);

class ValueWriter {
public:
    explicit ValueWriter(DataOutputStream& out);
    // Writes the whole value, flag first. Throws MarshalError.
    void write(const ConstantSP& value);

private:
    void put(IO_ERR err);
    void header(int form, int type);
    void scalar(const Constant& v);
    // Size, scale and elements of a vector, a pair or a matrix's cells.
    void vectorBody(const Constant& v, int type, INDEX n);
    void elements(const Constant& v, int type, INDEX n);
    void fixedElements(const Constant& v, int type, INDEX n);
    void stringElements(const Constant& v, INDEX n);
    void symbolElements(const Constant& v, INDEX n);
    void arrayVector(const Constant& v, int type);
    void matrix(const Constant& v);
    void set(const Constant& v);
    void dictionary(const Constant& v);
    void table(const Constant& v);

    // A buffer for min(n, BLOCK) elements of the width, kept for the next block.
    char* block(INDEX n, std::size_t width);

    DataOutputStream& out_;
    std::unique_ptr<char[]> block_;
    std::size_t blockBytes_ = 0;
    int depth_ = 0;
};

class ValueReader {
public:
    explicit ValueReader(DataInputStream& in);
    // Reads a whole value, flag first. Throws MarshalError; a stream that
    // holds no byte at all gives END_OF_STREAM.
    ConstantSP read();
    // Reads the rest of a value whose flag has been read.
    ConstantSP readBody(short flag);

private:
    void get(IO_ERR err, const char* what);
    [[noreturn]] void corrupt(const std::string& message);
    [[noreturn]] void refuse(const std::string& message);
    // Refuses a claim of `bytes` more bytes than a memory stream holds.
    void need(long long bytes, const char* what);
    int readCount(const char* what);
    std::string readText(const char* what);
    int readScale(int type);
    int readElementType(const char* what);

    ConstantSP scalar(int type);
    ConstantSP vector(int form, int type);
    ConstantSP elements(int type, INDEX n, int scale);
    ConstantSP fixedElements(int type, INDEX n, int scale);
    ConstantSP stringElements(int type, INDEX n);
    ConstantSP symbolElements(INDEX n);
    ConstantSP anyElements(int type, INDEX n, bool tuple);
    ConstantSP arrayVector(int type, INDEX n);
    ConstantSP matrix(int type);
    ConstantSP set(int type);
    ConstantSP dictionary(int type);
    ConstantSP table();
    // A nested value that must be a vector (not a pair, matrix or scalar).
    ConstantSP nestedVector(const char* what);

    DataInputStream& in_;
    int depth_ = 0;
};

}  // namespace marshal
}  // namespace qrn
