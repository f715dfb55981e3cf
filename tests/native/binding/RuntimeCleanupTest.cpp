// The runtime's start and stop as the Python module drives them, inside an
// embedded interpreter: pn_uninit runs the registered clean-up callbacks.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "module/Runtime.h"

namespace py = pybind11;
using namespace vudore_vadezizi;

namespace {

// Callbacks are never removed, so what they record outlives the test.
std::vector<std::string> ran;
bool startedInCallback = false;
bool failNext = false;

}  // namespace

TEST(RuntimeCleanup, PnUninitRunsTheCallbacksInOrderWhileStarted) {
    py::scoped_interpreter python;
    addRuntimeCleanupCallback([] {
        ran.push_back("first");
        startedInCallback = isRuntimeStarted();
    });
    addRuntimeCleanupCallback([] {
        ran.push_back("second");
        if (failNext) throw std::runtime_error("clean-up failed");
    });

    pnUninit();  // never started: no callback runs
    EXPECT_TRUE(ran.empty());

    pnInit({});
    EXPECT_TRUE(ran.empty());
    pnUninit();
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(startedInCallback);
    EXPECT_FALSE(isRuntimeStarted());

    pnUninit();  // a second stop runs nothing
    EXPECT_EQ(ran.size(), 2u);

    // A failing callback propagates and leaves the runtime started; a later
    // stop tries again.
    pnInit({});
    failNext = true;
    EXPECT_THROW(pnUninit(), std::runtime_error);
    EXPECT_TRUE(isRuntimeStarted());
    failNext = false;
    pnUninit();
    EXPECT_FALSE(isRuntimeStarted());
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "first", "second", "first", "second"}));
}
