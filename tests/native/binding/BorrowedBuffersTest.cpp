// Vectors over Python-owned buffers: the owner's reference is handed back with
// the interpreter lock held, also when the last vector dies on a thread that
// does not hold it (an engine thread, or Python code that let the lock go).
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <thread>

#include "Vector.h"
#include "convert/BorrowedBuffers.h"

namespace py = pybind11;

TEST(BorrowedBuffers, OwnerReleasedWithTheLockFromAnyThread) {
    py::scoped_interpreter python;
    py::bytes owner(std::string(64, '\x01'));
    const char* data = PyBytes_AsString(owner.ptr());
    const Py_ssize_t before = Py_REFCNT(owner.ptr());

    // Dropped on the thread holding the lock: released at once.
    {
        qrn::VectorSP v = converter::borrowFromPython(qrn::DT_LONG, 8, 0, data, false, owner);
        ASSERT_FALSE(v.isNull());
        EXPECT_EQ(Py_REFCNT(owner.ptr()), before + 1);
        EXPECT_EQ(v->getLong(0), 0x0101010101010101LL);
    }
    EXPECT_EQ(Py_REFCNT(owner.ptr()), before);

    // Dropped on a thread without the lock: released by the interpreter's
    // pending calls, never touched from that thread.
    qrn::VectorSP v = converter::borrowFromPython(qrn::DT_LONG, 8, 0, data, false, owner);
    {
        py::gil_scoped_release unlocked;
        std::thread t([held = std::move(v)]() mutable { held = qrn::VectorSP(); });
        t.join();
    }
    EXPECT_EQ(Py_MakePendingCalls(), 0);
    EXPECT_EQ(Py_REFCNT(owner.ptr()), before);

    // A type without a fixed-width form takes no reference.
    EXPECT_TRUE(converter::borrowFromPython(qrn::DT_STRING, 1, 0, data, false, owner).isNull());
    EXPECT_EQ(Py_REFCNT(owner.ptr()), before);
}
