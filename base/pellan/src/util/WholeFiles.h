// Whole-file reads and flushes whose failures are errors, never an early end.
#pragma once

#include <string>

#include "Exceptions.h"

namespace qrn::files {

// A file that could not be read whole: nothing is known of what it holds, so
// no caller may take it for damaged, empty or absent and write over it.
class UnreadableFile : public IOException {
public:
    using IOException::IOException;
    ~UnreadableFile() override;
};

// Throws UnreadableFile "Cannot read <path>: <strerror(error)>".
[[noreturn]] void cannotRead(const std::string& path, int error);
// Throws UnreadableFile unless a read of `got` bytes is the whole of a file of `size` (-1: no size to check).
void checkWholeRead(const std::string& path, long long got, long long size);

// The bytes of a file, all of them: an open or read that fails, or a read that
// ends before the file's size, throws UnreadableFile "Cannot read <path>: <reason>".
std::string readWhole(const std::string& path);

// readWhole for a built-in: its refusal starts with the built-in's name.
std::string wholeFileFor(const char* function, const std::string& path);

// The same, but false (bytes left empty) when the file does not exist.
bool readWholeIfPresent(const std::string& path, std::string& bytes);

// Copies a file whole through a temporary file beside `to`, synced and renamed
// into place, with the directory synced after: the copy is every byte of the
// file's size or an IOException naming the file and the error, and `to` is left
// as it was. Memory stays at one buffer whatever the size.
void copyWholeDurably(const std::string& from, const std::string& to);

// fsync of a file descriptor or a directory; a failure throws IOException
// "Cannot sync <path>: <reason>".
void syncFile(int fd, const std::string& path);
void syncDirectory(const std::string& dir);

}  // namespace qrn::files
