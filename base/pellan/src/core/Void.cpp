/*
 * Implements the engine's valueless constant in three kinds, nothing, explicit null and default,
 * which copies keep. Every typed read fills the caller's buffer with that type's null marker and
 * reports success. Three shared instances that are never destroyed back Expression's void_, null_
 * and default_.
 */
#include "Void.h"

#include <algorithm>

#include "Expression.h"

namespace qrn {

Void::~Void() = default;

// Only the nothing kind scripts as empty text; null and default both script as NULL.
std::string Void::getScript() const { return isNothing() ? std::string() : std::string("NULL"); }
std::string Void::getString() const { return std::string(); }

// A default stays default and is never also marked null, and the nothing kind has both flags
// false; getValue builds the same copy.
ConstantSP Void::getInstance() const { return ConstantSP(new Void(!isNothing() && !isDefault_, isDefault_)); }
ConstantSP Void::getValue() const { return ConstantSP(new Void(!isNothing() && !isDefault_, isDefault_)); }

namespace {
template <class T>
bool fillNull(int len, T* buf, T null) {
    // A negative len is treated as 0, and the fill always reports success.
    std::fill(buf, buf + std::max(len, 0), null);
    return true;
}
}  // namespace

// isNull marks every slot true and isValid marks every slot false.
bool Void::isNull(INDEX, int len, char* buf) const { return fillNull<char>(len, buf, 1); }
bool Void::isValid(INDEX, int len, char* buf) const { return fillNull<char>(len, buf, 0); }
bool Void::getBool(INDEX, int len, char* buf) const { return fillNull(len, buf, BOOL_NULL); }
bool Void::getChar(INDEX, int len, char* buf) const { return fillNull(len, buf, CHAR_NULL); }
bool Void::getShort(INDEX, int len, short* buf) const { return fillNull(len, buf, SHORT_NULL); }
bool Void::getInt(INDEX, int len, int* buf) const { return fillNull(len, buf, INT_NULL); }
bool Void::getLong(INDEX, int len, long long* buf) const { return fillNull(len, buf, LONG_NULL); }
bool Void::getIndex(INDEX, int len, INDEX* buf) const { return fillNull(len, buf, INDEX_NULL); }
bool Void::getFloat(INDEX, int len, float* buf) const { return fillNull(len, buf, FLOAT_NULL); }
bool Void::getDouble(INDEX, int len, double* buf) const { return fillNull(len, buf, DOUBLE_NULL); }
bool Void::getDecimal32(INDEX, int len, int, int* buf) const { return fillNull(len, buf, INT_NULL); }
bool Void::getDecimal64(INDEX, int len, int, long long* buf) const { return fillNull(len, buf, LONG_NULL); }
bool Void::getDecimal128(INDEX, int len, int, int128* buf) const { return fillNull(len, buf, INT128_NULL); }

// The Const readers fill the caller's buffer and return it rather than any internal storage.
const char* Void::getBoolConst(INDEX s, int len, char* buf) const { return getBool(s, len, buf), buf; }
const char* Void::getCharConst(INDEX s, int len, char* buf) const { return getChar(s, len, buf), buf; }
const short* Void::getShortConst(INDEX s, int len, short* buf) const { return getShort(s, len, buf), buf; }
const int* Void::getIntConst(INDEX s, int len, int* buf) const { return getInt(s, len, buf), buf; }
const long long* Void::getLongConst(INDEX s, int len, long long* buf) const { return getLong(s, len, buf), buf; }
const INDEX* Void::getIndexConst(INDEX s, int len, INDEX* buf) const { return getIndex(s, len, buf), buf; }
const float* Void::getFloatConst(INDEX s, int len, float* buf) const { return getFloat(s, len, buf), buf; }
const double* Void::getDoubleConst(INDEX s, int len, double* buf) const { return getDouble(s, len, buf), buf; }

// Equal (0) to any null target and less (-1) than anything else.
int Void::compare(INDEX, const ConstantSP& target) const { return target->isNull() ? 0 : -1; }

// The shared placeholders. Their destructors never run: another file's static may hold one and
// release it at exit after this file's statics are gone, and its count must still be there.
struct SharedVoids {
    // A union member's destructor runs only if the union calls it, and ~Kept is empty, so these
    // Voids outlive every exit-time release.
    union Kept {
        Void value;
        constexpr Kept(bool explicitNull, bool isDefault) noexcept
            : value(Object::PinnedTag{}, explicitNull, isDefault) {}
        ~Kept() {}
    };
    // constinit makes these constant-initialized, so they are ready before any dynamic initializer
    // in another file can reach them.
    static constinit Kept voidValue;
    static constinit Kept nullValue;
    static constinit Kept defaultValue;
};
constinit SharedVoids::Kept SharedVoids::voidValue(false, false);
constinit SharedVoids::Kept SharedVoids::nullValue(true, false);
constinit SharedVoids::Kept SharedVoids::defaultValue(false, true);

constinit const ConstantSP Expression::void_(&SharedVoids::voidValue.value, ConstantSP::PinnedTag{});
constinit const ConstantSP Expression::null_(&SharedVoids::nullValue.value, ConstantSP::PinnedTag{});
constinit const ConstantSP Expression::default_(&SharedVoids::defaultValue.value, ConstantSP::PinnedTag{});

}  // namespace qrn
