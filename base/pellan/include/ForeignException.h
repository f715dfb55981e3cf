// An error raised by a callback of the program that embeds the engine: a function it defined in
// its own language and handed to the engine. Its text is the error's text (a script's try/catch
// reads it), and the engine passes it on as it is, so that the embedder can raise its own error
// again where the call that led to the callback returns to it.
#pragma once

#include <string>

#include "Exceptions.h"

namespace qrn {

class ForeignException : public RuntimeException {
public:
    explicit ForeignException(const std::string& message) : RuntimeException(message) {}
    ~ForeignException() override;
};

}  // namespace qrn
