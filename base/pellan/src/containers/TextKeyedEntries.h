// Private to the host: entries of text-keyed hash dictionaries found by the key's text, for
// readers that look the same dictionaries up again and again (the interpreter's d[k] and d.name).
// The caller keeps a slot hint per reading site: any value is safe, since the slot is checked,
// and a good one skips the hash.
#pragma once

#include <string_view>

#include "Dictionary.h"

namespace qrn::containers {

// dict[key] into `value`: false (nothing read) when `dict` is not a text-keyed hash dictionary.
// A missing key reads as the dictionary's null, as getMember answers it.
bool readTextEntry(const Dictionary& dict, std::string_view key, int& hint, ConstantSP& value);

// dict[key] = value when `key` is already a key of a text-keyed hash dictionary that takes the
// value as its set would; false (nothing written) otherwise, for the general set to decide.
bool replaceTextEntry(Dictionary& dict, std::string_view key, int& hint, const ConstantSP& value);

}  // namespace qrn::containers
