// The text of the exception a call throws, or "no exception": lets a table of refusal cases
// compare messages in one line each.
#pragma once

#include <exception>
#include <functional>
#include <string>

inline std::string messageOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no exception";
}
