// Process-wide registry of stream engines by name.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "SmartPointer.h"

namespace qrn {

class AbstractStreamEngine;

class StreamEngineManager {
public:
    static StreamEngineManager* instance();

    // Empty when no engine has the name.
    ObjectPtr<AbstractStreamEngine> find(const std::string& name) const;
    // Registers the engine under its name; false (nothing changed) when the name is taken.
    // The finalizer runs when the engine is removed by name.
    bool insert(const ObjectPtr<AbstractStreamEngine>& engine, std::function<void()> finalizer = {});
    // Unregisters the engine of that name and runs its finalizer (outside the manager's lock,
    // so the finalizer may call back in). False when no engine has the name.
    bool remove(const std::string& name);
    std::vector<std::string> getEngineNames() const;

private:
    StreamEngineManager();
    ~StreamEngineManager();
    struct Impl;
    Impl* impl_;
};

}  // namespace qrn
