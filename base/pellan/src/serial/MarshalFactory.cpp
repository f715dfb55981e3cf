/*
 * Hands out one marshaller and one unmarshaller per data form over a shared stream. Each runs the
 * codec inside runStep, so codec failures reach the caller as a status and a message. Forms up to
 * DF_TABLE get working objects; higher forms up to MAX_MARSHAL_FORM, and any form out of range,
 * get objects that refuse. Each start builds a new ValueWriter or ValueReader, so nesting depth
 * and scratch buffers never carry over from one value to the next.
 */
#include "Marshal.h"
#include "MarshalCodec.h"

namespace qrn {

namespace {

// Runs one whole marshalling step; codec errors and value classes refusing
// what they are asked for become the status and the message.
template <class Step>
bool runStep(IO_ERR& ret, std::string& error, Step&& step) {
    // Only MarshalError and RuntimeException are caught here; any other exception leaves start.
    try {
        step();
        ret = OK;
        return true;
    } catch (const marshal::MarshalError& e) {
        ret = e.status;
        error = e.message;
    } catch (const RuntimeException& e) {
        ret = INVALIDDATA;
        error = e.what();
    }
    return false;
}

}  // namespace

ConstantMarshal::~ConstantMarshal() = default;

bool ConstantMarshal::start(const ConstantSP& target, bool, IO_ERR& ret) {
    error_.clear();
    if (out_.isNull()) {
        ret = OTHERERR;
        error_ = "The marshaller has no output stream.";
        return false;
    }
    return runStep(ret, error_, [&] {
        marshal::ValueWriter writer(*out_);
        writer.write(target);
    });
}

IO_ERR ConstantMarshal::flush() { return out_.isNull() ? OTHERERR : out_->flush(); }

void ConstantMarshal::reset() { error_.clear(); }

ConstantUnmarshal::~ConstantUnmarshal() = default;

// The caller has already read the flag, so readBody continues right after it. The flag's high byte
// must equal this unmarshaller's form, and form_ -1 refuses every flag. obj_ is cleared first, so
// a failed start leaves no earlier value behind.
bool ConstantUnmarshal::start(short flag, bool, IO_ERR& ret) {
    obj_.clear();
    error_.clear();
    int form = flag >> 8;
    if (form != form_ || form_ < 0) {
        ret = INVALIDDATA;
        error_ = "Cannot unmarshal data form " + std::to_string(form) + " (flag " + std::to_string(flag) + ")" +
                 (form_ >= 0 ? " with the unmarshaller of form " + std::to_string(form_) : std::string()) + ".";
        return false;
    }
    if (in_.isNull()) {
        ret = OTHERERR;
        error_ = "The unmarshaller has no input stream.";
        return false;
    }
    return runStep(ret, error_, [&] {
        marshal::ValueReader reader(*in_);
        obj_ = reader.readBody(flag);
    });
}

void ConstantUnmarshal::reset() {
    obj_.clear();
    error_.clear();
}

namespace {

class RefusingMarshal : public ConstantMarshal {
public:
    explicit RefusingMarshal(const DataOutputStreamSP& out, int form) : ConstantMarshal(out), form_(form) {}
    bool start(const ConstantSP&, bool, IO_ERR& ret) override {
        ret = INVALIDDATA;
        error_ = "Cannot marshal data form " + std::to_string(form_) + ".";
        return false;
    }

private:
    int form_;
};

}  // namespace

ConstantMarshalFactory::ConstantMarshalFactory(const DataOutputStreamSP& out) {
    for (int form = 0; form <= MAX_MARSHAL_FORM; form++) {
        // Each slot gets its own object, and the destructor deletes every one.
        marshals_[form] = form <= DF_TABLE ? new ConstantMarshal(out) : new RefusingMarshal(out, form);
    }
    refuser_ = new RefusingMarshal(out, -1);
}

ConstantMarshalFactory::~ConstantMarshalFactory() {
    for (ConstantMarshal* m : marshals_) delete m;
    delete refuser_;
}

// Any form outside 0 to MAX_MARSHAL_FORM gets the shared refuser, whose message names form -1.
ConstantMarshal* ConstantMarshalFactory::getConstantMarshal(int form) {
    return form >= 0 && form <= MAX_MARSHAL_FORM ? marshals_[form] : refuser_;
}

ConstantUnmarshalFactory::ConstantUnmarshalFactory(const DataInputStreamSP& in, Session* session)
    : session_(session) {
    // Forms 7 to 11 keep a slot; their unmarshallers refuse every flag.
    for (int form = 0; form <= MAX_MARSHAL_FORM; form++) {
        unmarshals_[form] = new ConstantUnmarshal(in, form <= DF_TABLE ? form : -1);
    }
    refuser_ = new ConstantUnmarshal(in, -1);
}

ConstantUnmarshalFactory::~ConstantUnmarshalFactory() {
    for (ConstantUnmarshal* u : unmarshals_) delete u;
    delete refuser_;
}

ConstantUnmarshal* ConstantUnmarshalFactory::getConstantUnmarshal(int form) {
    return form >= 0 && form <= MAX_MARSHAL_FORM ? unmarshals_[form] : refuser_;
}

}  // namespace qrn
