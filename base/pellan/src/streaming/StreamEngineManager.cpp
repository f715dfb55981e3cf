/*
 * Keeps a process-wide registry of stream engines by name behind one mutex, each entry pairing the
 * engine with an optional finalizer. insert refuses a null engine or a taken name, while find and
 * getEngineNames read under the lock. remove takes the entry out under the lock but runs its
 * finalizer only after releasing it.
 */
#include "StreamEngineManager.h"

#include <map>
#include <utility>

#include "Concurrent.h"
#include "StreamEngine.h"

namespace qrn {

struct StreamEngineManager::Impl {
    struct Entry {
        ObjectPtr<AbstractStreamEngine> engine;
        std::function<void()> finalizer;
    };
    mutable Mutex mutex;
    std::map<std::string, Entry> engines;
};

StreamEngineManager::StreamEngineManager() : impl_(new Impl) {}

StreamEngineManager::~StreamEngineManager() { delete impl_; }

StreamEngineManager* StreamEngineManager::instance() {
    // Never destroyed: engines may still be dropped by other static destructors at exit.
    static StreamEngineManager* manager = new StreamEngineManager();
    return manager;
}

ObjectPtr<AbstractStreamEngine> StreamEngineManager::find(const std::string& name) const {
    LockGuard<Mutex> guard(&impl_->mutex);
    auto it = impl_->engines.find(name);
    return it == impl_->engines.end() ? ObjectPtr<AbstractStreamEngine>() : it->second.engine;
}

bool StreamEngineManager::insert(const ObjectPtr<AbstractStreamEngine>& engine, std::function<void()> finalizer) {
    if (engine.isNull()) return false;
    LockGuard<Mutex> guard(&impl_->mutex);
    // emplace leaves an existing entry alone, so a duplicate name returns false and its finalizer
    // is discarded.
    return impl_->engines.emplace(engine->getEngineName(), Impl::Entry{engine, std::move(finalizer)}).second;
}

bool StreamEngineManager::remove(const std::string& name) {
    Impl::Entry entry;
    {
        LockGuard<Mutex> guard(&impl_->mutex);
        auto it = impl_->engines.find(name);
        if (it == impl_->engines.end()) return false;
        entry = std::move(it->second);
        impl_->engines.erase(it);
    }
    // The finalizer runs without the mutex held, so it may call find, insert or remove on this
    // manager.
    if (entry.finalizer) entry.finalizer();
    return true;
}

std::vector<std::string> StreamEngineManager::getEngineNames() const {
    LockGuard<Mutex> guard(&impl_->mutex);
    std::vector<std::string> names;
    names.reserve(impl_->engines.size());
    for (const auto& kv : impl_->engines) names.push_back(kv.first);
    return names;
}

}  // namespace qrn
