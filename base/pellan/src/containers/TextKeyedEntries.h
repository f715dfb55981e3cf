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

// The value object stored at `key` (no new reference) when `value` is a text-keyed hash dictionary
// of ANY values without a lock and holds the key; null otherwise (any other value too). Valid until
// the dictionary changes.
const ConstantSP* textEntryRef(const Constant& value, std::string_view key, int& hint);

// dict[key] = value when `key` is already a key of a text-keyed hash dictionary that takes the
// value as its set would; false (nothing written) otherwise, for the general set to decide.
bool replaceTextEntry(Dictionary& dict, std::string_view key, int& hint, const ConstantSP& value);

// A plain number or boolean as a typed dictionary of BOOL, INT, LONG or DOUBLE values holds it
// (`l` for the integral types and BOOL, `d` for DOUBLE).
struct TextEntryNumber {
    DATA_TYPE type;
    long long l;
    double d;
};

// dict[key] into `out` without a value object: true when `value` is a text-keyed hash dictionary of
// BOOL, INT, LONG or DOUBLE values holding a non-null value at `key`; false otherwise (nothing read).
bool readTextEntryNumber(const Constant& value, std::string_view key, int& hint, TextEntryNumber& out);

// dict[key] = value in place when `key` is already a key of such a dictionary whose values are of
// value.type exactly; false (nothing written) otherwise.
bool replaceTextEntryNumber(Dictionary& dict, std::string_view key, int& hint, const TextEntryNumber& value);

}  // namespace qrn::containers
