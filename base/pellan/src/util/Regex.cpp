#define PCRE2_CODE_UNIT_WIDTH 8
#include "../util/Regex.h"

#include <pcre2.h>

#include <stdexcept>

#include "Exceptions.h"

namespace qrn::regex {

namespace {

// Backtracking steps and heap (KiB) one search may take before it is refused.
constexpr uint32_t kMatchLimit = 10'000'000;
constexpr uint32_t kHeapLimitKiB = 256 * 1024;

struct MatchContext {
    pcre2_match_context* ctx = pcre2_match_context_create(nullptr);
    MatchContext() {
        if (ctx == nullptr) throw std::bad_alloc();
        pcre2_set_match_limit(ctx, kMatchLimit);
        pcre2_set_heap_limit(ctx, kHeapLimitKiB);
    }
    ~MatchContext() { pcre2_match_context_free(ctx); }
};

pcre2_match_context* matchContext() {
    static thread_local MatchContext c;
    return c.ctx;
}

}  // namespace

struct Pattern::Impl {
    pcre2_code* code = nullptr;
    ~Impl() { pcre2_code_free(code); }
};

std::string Match::group(const std::string& subject, size_t k) const {
    if (k >= spans.size() || spans[k].first == npos) return std::string();
    return subject.substr(spans[k].first, spans[k].second - spans[k].first);
}

Pattern::Pattern(const std::string& pattern) : impl_(new Impl) {
    pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
    if (cc == nullptr) throw std::bad_alloc();
    // "." stops at CR and LF, as in ECMAScript.
    pcre2_set_newline(cc, PCRE2_NEWLINE_ANYCRLF);
    int err = 0;
    PCRE2_SIZE offset = 0;
    uint32_t options = PCRE2_DOLLAR_ENDONLY | PCRE2_ALT_BSUX | PCRE2_ALLOW_EMPTY_CLASS;
    impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &err, &offset, cc);
    pcre2_compile_context_free(cc);
    if (impl_->code == nullptr) {
        PCRE2_UCHAR reason[256];
        pcre2_get_error_message(err, reason, sizeof(reason));
        throw std::invalid_argument(reinterpret_cast<const char*>(reason));
    }
}

Pattern::~Pattern() = default;

namespace {

bool runMatch(const pcre2_code* code, const std::string& subject, size_t from, uint32_t options, Match& m,
              const char* fn) {
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
    if (md == nullptr) throw std::bad_alloc();
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from, options, md,
                         matchContext());
    if (rc < 0) {
        pcre2_match_data_free(md);
        if (rc == PCRE2_ERROR_NOMATCH) return false;
        std::string why = rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT
                              ? "the pattern needs too much backtracking on a text of " +
                                    std::to_string(subject.size()) + " characters"
                              : "the pattern can't be matched (PCRE2 error " + std::to_string(rc) + ")";
        throw RuntimeException(std::string(fn) + ": " + why);
    }
    uint32_t pairs = pcre2_get_ovector_count(md);
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    m.spans.resize(pairs);
    for (uint32_t k = 0; k < pairs; ++k) {
        if (static_cast<int>(k) >= rc || ov[2 * k] == PCRE2_UNSET) m.spans[k] = {Match::npos, Match::npos};
        else m.spans[k] = {ov[2 * k], ov[2 * k + 1]};
    }
    pcre2_match_data_free(md);
    return true;
}

}  // namespace

bool Pattern::search(const std::string& subject, size_t from, Match& m, const char* fn, bool anchored,
                     bool notEmpty) const {
    if (from > subject.size()) return false;
    uint32_t options = (anchored ? PCRE2_ANCHORED : 0) | (notEmpty ? PCRE2_NOTEMPTY_ATSTART : 0);
    return runMatch(impl_->code, subject, from, options, m, fn);
}

bool Pattern::fullMatch(const std::string& subject, Match& m, const char* fn) const {
    // ENDANCHORED makes the engine backtrack for a match reaching the end rather than stop at a shorter one.
    return runMatch(impl_->code, subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, m, fn);
}

std::string replaceAll(const Pattern& p, const std::string& subject, const std::string& format, const char* fn) {
    std::string out;
    size_t copied = 0;
    p.forEach(subject, fn, [&](const Match& m, size_t searchedFrom) {
        out.append(subject, copied, m.begin() - copied);
        for (size_t i = 0; i < format.size(); ++i) {
            char ch = format[i];
            if (ch != '$' || i + 1 >= format.size()) {
                out += ch;
                continue;
            }
            char next = format[i + 1];
            if (next == '$') {
                out += '$';
                ++i;
            } else if (next == '&') {
                out.append(subject, m.begin(), m.end() - m.begin());
                ++i;
            } else if (next == '`') {
                out.append(subject, searchedFrom, m.begin() - searchedFrom);
                ++i;
            } else if (next == '\'') {
                out.append(subject, m.end(), std::string::npos);
                ++i;
            } else if (next >= '0' && next <= '9') {
                size_t k = static_cast<size_t>(next - '0');
                ++i;
                if (i + 1 < format.size() && format[i + 1] >= '0' && format[i + 1] <= '9') {
                    k = k * 10 + static_cast<size_t>(format[i + 1] - '0');
                    ++i;
                }
                if (k < m.spans.size()) out += m.group(subject, k);
            } else {
                out += '$';
            }
        }
        copied = m.end();
    });
    out.append(subject, copied, std::string::npos);
    return out;
}

}  // namespace qrn::regex
