// A callback message built when first read: it reads as the dictionary its builder makes, builds
// it once, and when its step ends it is built only if something still holds it.
#include <gtest/gtest.h>

#include "DeferredDictionary.h"
#include "ExceptionText.h"
#include "Scalar.h"
#include "Util.h"

namespace qrn::BacktestPlugin {
namespace backtest_deferred_dictionary_test {

struct Counted {
    int builds = 0;
    std::function<DictionarySP()> builder() {
        return [this] {
            ++builds;
            DictionarySP d = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
            d->set(new String("a"), new Int(1));
            d->set(new String("b"), new Int(2));
            return d;
        };
    }
};

TEST(BacktestDeferredDictionary, ReadsAsTheBuiltDictionaryAndBuildsOnce) {
    Counted counted;
    ObjectPtr<DeferredDictionary> message = new DeferredDictionary(DT_STRING, DT_ANY, counted.builder());
    EXPECT_EQ(counted.builds, 0);
    EXPECT_TRUE(message->isDictionary());
    EXPECT_EQ(message->size(), 2);
    EXPECT_EQ(message->getMember(new String("b"))->getInt(), 2);
    EXPECT_EQ(message->keys()->size(), 2);
    EXPECT_EQ(message->getString(), message->value()->getString());
    EXPECT_TRUE(message->set(new String("c"), new Int(3)));
    EXPECT_EQ(message->value()->size(), 3);
    EXPECT_EQ(counted.builds, 1);
}

TEST(BacktestDeferredDictionary, AtTheStepsEndOnlyAHeldMessageIsBuilt) {
    Counted unheld, held;
    ObjectPtr<DeferredDictionary> dropped = new DeferredDictionary(DT_STRING, DT_ANY, unheld.builder());
    dropped->settle(1);
    EXPECT_EQ(unheld.builds, 0);
    EXPECT_FALSE(dropped->built());

    ObjectPtr<DeferredDictionary> kept = new DeferredDictionary(DT_STRING, DT_ANY, held.builder());
    ConstantSP holder = kept;  // what a callback kept
    kept->settle(1);
    EXPECT_EQ(held.builds, 1);
    kept.clear();
    EXPECT_EQ(holder->getMember(new String("a"))->getInt(), 1);
    EXPECT_EQ(held.builds, 1);
}

}  // namespace backtest_deferred_dictionary_test
}  // namespace qrn::BacktestPlugin
