// Binary marshalling of engine values.
//
// Every value is written as
//   flag     int16, (data form << 8) | data type; the reader dispatches on the form
//   version  uint8, MARSHAL_VERSION
//   body     by form (all numbers little endian, lengths int32):
//   SCALAR     VOID: a mark byte (bit 0 nothing, bit 1 default); decimals: scale
//              byte, then the unscaled integer; 16-byte types: 16 bytes; STRING,
//              SYMBOL and BLOB: length + bytes; DURATION: unit, length; every
//              other type: its fixed-width value
//   VECTOR     size, [scale byte for decimals], then the elements: fixed-width
//   PAIR       values packed; STRING and BLOB length + bytes each; SYMBOL the
//              count of its symbols, those strings, then one int32 code per
//              element; ANY (and the system types, whose vectors hold
//              whole values) a tuple mark byte, then one nested value per
//              element. An array vector (type 64 + t) writes its row count,
//              its cumulative end offsets (one per row), then all its values
//              as one nested vector value.
//   MATRIX     rows, columns, label mask (bit 0 row labels, bit 1 column
//              labels), the labels as nested values, then the cells column by
//              column as one nested vector value
//   SET        its keys as one nested vector value
//   DICTIONARY key type byte, value type byte, ordered byte, keys and values
//              as two nested vector values
//   TABLE      name, column count, column names, then each column as a nested value
//
// Readers check every length and code against the bytes that remain and
// against the type, and report truncated or refused input as a status with a
// message; they never trust a length with an allocation it has not earned.
#pragma once

#include <string>

#include "Constant.h"
#include "DataStream.h"
#include "SmartPointer.h"

namespace qrn {

// Layout version written after every flag.
constexpr unsigned char MARSHAL_VERSION = 1;
// Factories hold one marshaller per data form 0 .. MAX_MARSHAL_FORM.
constexpr int MAX_MARSHAL_FORM = 11;

// Writes one value to the factory's stream.
class ConstantMarshal {
public:
    explicit ConstantMarshal(const DataOutputStreamSP& out) : out_(out) {}
    virtual ~ConstantMarshal();

    // Writes the whole value, flag first, whatever its form. Returns false
    // with a non-OK status when the value cannot be written (a type or form
    // this format does not carry: INVALIDDATA) or the stream refused bytes;
    // getErrorMessage() then says why. `blocking` is accepted for the
    // callers' sake; every write here blocks.
    virtual bool start(const ConstantSP& target, bool blocking, IO_ERR& ret);
    // Hands the bytes still staged to the stream's sink.
    virtual IO_ERR flush();
    virtual void reset();

    const std::string& getErrorMessage() const { return error_; }

protected:
    DataOutputStreamSP out_;
    std::string error_;
};

// Reads one value from the factory's stream, once its flag has been read.
class ConstantUnmarshal {
public:
    ConstantUnmarshal(const DataInputStreamSP& in, int form) : in_(in), form_(form) {}
    virtual ~ConstantUnmarshal();

    // Reads the body of the value whose flag is given. Returns false with
    // END_OF_STREAM or CORRUPT for truncated or malformed bytes and
    // INVALIDDATA for a form or type it refuses; getErrorMessage() says why.
    virtual bool start(short flag, bool blocking, IO_ERR& ret);
    virtual void reset();

    // The value read by the last successful start.
    ConstantSP getConstant() const { return obj_; }
    const std::string& getErrorMessage() const { return error_; }

protected:
    DataInputStreamSP in_;
    int form_;
    ConstantSP obj_;
    std::string error_;
};

class ConstantMarshalFactory {
public:
    explicit ConstantMarshalFactory(const DataOutputStreamSP& out);
    ~ConstantMarshalFactory();
    ConstantMarshalFactory(const ConstantMarshalFactory&) = delete;
    ConstantMarshalFactory& operator=(const ConstantMarshalFactory&) = delete;

    // The marshaller of a form; never null: a form outside 0..11 gets one
    // that refuses every value.
    ConstantMarshal* getConstantMarshal(int form);

private:
    ConstantMarshal* marshals_[MAX_MARSHAL_FORM + 1];
    ConstantMarshal* refuser_;
};

class ConstantUnmarshalFactory {
public:
    // The session is where loaded values belong; plain data needs none.
    // The factory does not keep the session alive.
    ConstantUnmarshalFactory(const DataInputStreamSP& in, const SessionSP& session)
        : ConstantUnmarshalFactory(in, session.get()) {}
    // A raw session must not turn into a counted pointer that would free it.
    ConstantUnmarshalFactory(const DataInputStreamSP& in, Session* session);
    explicit ConstantUnmarshalFactory(const DataInputStreamSP& in) : ConstantUnmarshalFactory(in, (Session*)nullptr) {}
    ~ConstantUnmarshalFactory();
    ConstantUnmarshalFactory(const ConstantUnmarshalFactory&) = delete;
    ConstantUnmarshalFactory& operator=(const ConstantUnmarshalFactory&) = delete;

    // The unmarshaller of a form; never null: a form outside 0..11 gets one
    // that refuses every flag.
    ConstantUnmarshal* getConstantUnmarshal(int form);

private:
    ConstantUnmarshal* unmarshals_[MAX_MARSHAL_FORM + 1];
    ConstantUnmarshal* refuser_;
    Session* session_;  // not owned: the caller's session outlives the factory
};

}  // namespace qrn
