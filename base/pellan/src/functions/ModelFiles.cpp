// Fitted models on disk: saveModel writes a model dictionary in the engine's
// binary serialisation, loadModel reads it back into a model predict accepts.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "DataStream.h"
#include "Exceptions.h"
#include "Heap.h"
#include "Marshal.h"
#include "NumericSupport.h"
#include "Scalar.h"
#include "../storage/FileAccess.h"
#include "../util/WholeFiles.h"

namespace qrn::builtin {

namespace {

// A model is a dictionary naming its kind in "modelName".
void requireModel(const ConstantSP& m, const char* fn, const char* what) {
    // The handle is checked for null before it is dereferenced, and the "modelName" entry must be
    // a non-null string or symbol scalar; a dictionary that lacks the key or holds any other type
    // there is refused.
    bool ok = !m.isNull() && m->isDictionary();
    if (ok) {
        ConstantSP name = m->getMember(std::string("modelName"));
        ok = !name.isNull() && name->isScalar() && !name->isNull() &&
             (name->getType() == DT_STRING || name->getType() == DT_SYMBOL);
    }
    // Every failing case ends in the same message, which names the argument by `what`: "model" for
    // saveModel and the file path for loadModel.
    if (!ok) reject(fn, std::string(what) + " must be a model: a dictionary with a \"modelName\"");
}

// saveModel(model, file): writes the model to file (replacing it); true.
ConstantSP saveModelFn(Call& c) {
    // The checks run before the file is touched, so a non-model argument leaves any existing file
    // unchanged.
    requireModel(c[0], c.name, "model");
    std::string path = readText(c[1], c.name, "file");
    dfs::checkFileAccess(c.heap, path, c.name);
    // The model is serialised completely into memory first, so a serialisation failure rejects the
    // call before the file is opened and truncated.
    DataOutputStreamSP out(new DataOutputStream());
    ConstantMarshalFactory factory(out);
    // The marshaller is chosen by the value's form, here the dictionary form.
    ConstantMarshal* marshal = factory.getConstantMarshal(c[0]->getForm());
    IO_ERR status = OK;
    if (!marshal->start(c[0], true, status) || status != OK)
        reject(c.name, "the model cannot be serialised: " + marshal->getErrorMessage());
    // Opening with trunc replaces the whole of any earlier content.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw IOException(std::string(c.name) + ": cannot open " + path + ": " + std::strerror(errno));
    f.write(out->getBuffer(), static_cast<std::streamsize>(out->size()));
    f.close();
    // The stream is checked after close(), so a failure while flushing the buffered bytes is
    // reported as well as one during write().
    if (!f) throw IOException(std::string(c.name) + ": cannot write " + path);
    return boolScalar(true);
}

// loadModel(file): the model saved in file by saveModel.
ConstantSP loadModelFn(Call& c) {
    std::string path = readText(c[0], c.name, "file");
    dfs::checkFileAccess(c.heap, path, c.name);
    std::string bytes = files::wholeFileFor(c.name, path);
    // DataInputStream takes an int length, so anything beyond 2^31 - 1 bytes is refused before the
    // cast.
    if (bytes.size() > 0x7fffffff) reject(c.name, path + " is too large to be a model");
    DataInputStreamSP in(new DataInputStream(bytes.data(), static_cast<int>(bytes.size())));
    // The session is passed only when a heap is present; otherwise the unmarshal factory receives
    // nullptr.
    ConstantUnmarshalFactory factory(in, c.heap ? c.heap->currentSession() : nullptr);
    short flag = 0;
    // The stream opens with a two-byte flag, and its high byte selects the unmarshaller on the
    // next line; a file shorter than two bytes fails here.
    if (in->readShort(flag) != OK) reject(c.name, path + " is not a saved model");
    ConstantUnmarshal* unmarshal = factory.getConstantUnmarshal(flag >> 8);
    IO_ERR status = OK;
    if (!unmarshal->start(flag, true, status) || status != OK || unmarshal->getConstant().isNull())
        reject(c.name, path + " is not a saved model: " + unmarshal->getErrorMessage());
    // Trailing bytes are refused, so a file holding a model followed by anything else does not
    // load.
    if (in->remaining() != 0) reject(c.name, path + " holds bytes after the model");
    ConstantSP model = unmarshal->getConstant();
    // A well-formed serialised value that is not a model dictionary is still refused, with the
    // path as the name in the message.
    requireModel(model, c.name, path.c_str());
    return model;
}

}  // namespace

// saveModel takes exactly two arguments and loadModel exactly one.
const Family modelFiles{{
    fn<"saveModel", &saveModelFn>(2, 2, Kind::System, "saveModel(model, file)"),
    fn<"loadModel", &loadModelFn>(1, 1, Kind::System, "loadModel(file)"),
}};

}  // namespace qrn::builtin
