#include "convert/BorrowedBuffers.h"

#include <Python.h>

#include <mutex>
#include <vector>

#include "Concurrent.h"
#include "VectorUtil.h"

namespace converter {

namespace {

struct Pending {
    qrn::Mutex mutex;
    std::vector<PyObject*> owners;
    bool scheduled = false;
};

Pending& pending() {
    // Never destroyed: vectors may die after static destructors have run.
    static Pending* p = new Pending;
    return *p;
}

int runPending(void*) {
    releasePendingOwners();
    return 0;
}

void releaseOwner(void* owner) {
    auto* obj = static_cast<PyObject*>(owner);
    // The interpreter is gone: there is nothing left to hand the reference to.
    if (!Py_IsInitialized()) return;
    if (PyGILState_Check()) {
        Py_DECREF(obj);
        return;
    }
    // Without the lock (an engine thread, or a Python thread that let it go):
    // the main thread drops the reference at its next pending-call check.
    // Taking the lock here could deadlock against a thread that holds it and
    // waits for a lock this thread holds.
    Pending& p = pending();
    std::lock_guard<qrn::Mutex> lock(p.mutex);
    p.owners.push_back(obj);
    if (!p.scheduled) p.scheduled = Py_AddPendingCall(&runPending, nullptr) == 0;
}

}  // namespace

void releasePendingOwners() {
    std::vector<PyObject*> owners;
    {
        Pending& p = pending();
        std::lock_guard<qrn::Mutex> lock(p.mutex);
        owners.swap(p.owners);
        p.scheduled = false;
    }
    for (PyObject* obj : owners) Py_DECREF(obj);
}

qrn::VectorSP borrowFromPython(int type, qrn::INDEX size, int scale, const void* data, bool containsNull,
                               pybind11::handle owner) {
    // A pending call the interpreter could not queue is made up for here.
    releasePendingOwners();
    Py_INCREF(owner.ptr());
    qrn::VectorSP v;
    try {
        v = qrn::Util::borrowVector(static_cast<qrn::DATA_TYPE>(type), size, scale, data, containsNull, &releaseOwner,
                                    owner.ptr());
    } catch (...) {
        Py_DECREF(owner.ptr());
        throw;
    }
    if (v.isNull()) Py_DECREF(owner.ptr());
    return v;
}

}  // namespace converter
