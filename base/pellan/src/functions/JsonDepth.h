// The nesting bound every JSON reader and writer keeps. JSON texts come from
// outside (messages, files); the parser library's writer and our value walks
// recurse once per level, so a level count past this is refused up front,
// naming the function and the bound.
#pragma once

#include <string>

#include "Exceptions.h"
#include "SystemUtil.h"

namespace qrn::builtin {

inline constexpr int kJsonMaxDepth = 1000;

[[noreturn]] inline void refuseJsonNesting(const char* fn) {
    throw Util::ValueNestingException(fn ? fn : "", "more than " + std::to_string(kJsonMaxDepth) + " levels");
}

// One level deeper in a walk: refused past the bound or when the stack runs low.
inline void enterJsonLevel(int depth, const char* fn = nullptr) {
    if (depth > kJsonMaxDepth) refuseJsonNesting(fn);
    Util::checkValueNesting(fn);
}

// Refuses a text whose arrays and objects nest past the bound; strings are skipped.
inline void requireJsonDepth(const std::string& text, const char* fn = nullptr) {
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char ch = text[i];
        if (inString) {
            if (ch == '\\') ++i;
            else if (ch == '"') inString = false;
        } else if (ch == '"') {
            inString = true;
        } else if (ch == '[' || ch == '{') {
            if (++depth > kJsonMaxDepth) refuseJsonNesting(fn);
        } else if ((ch == ']' || ch == '}') && depth > 0) {
            --depth;
        }
    }
}

}  // namespace qrn::builtin
