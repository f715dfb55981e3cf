// Regular expressions on PCRE2: ECMAScript syntax (as the engine's regex
// functions have always read it, translated where PCRE2 reads it otherwise),
// over UTF-8 characters (a text that is not UTF-8 is searched around its
// stray bytes), matched by an engine that keeps its backtracking on the heap
// under fixed limits, so a long text or pattern is a refusal, never a stack
// overflow. Positions and lengths are in bytes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qrn::regex {

// Spans of a match: [0] the whole match, [k] group k; npos where a group took no part.
struct Match {
    static constexpr size_t npos = static_cast<size_t>(-1);
    std::vector<std::pair<size_t, size_t>> spans;
    size_t begin() const { return spans[0].first; }
    size_t end() const { return spans[0].second; }
    std::string group(const std::string& subject, size_t k) const;
};

class Pattern {
public:
    // Throws std::invalid_argument with the compiler's reason when the pattern is invalid.
    explicit Pattern(const std::string& pattern);
    ~Pattern();
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    // The first match at or after `from`; `anchored` asks for a match starting
    // exactly at `from`, `notEmpty` for a non-empty one there. Throws
    // RuntimeException (prefixed with fn) when the search passes its limits.
    bool search(const std::string& subject, size_t from, Match& m, const char* fn, bool anchored = false,
                bool notEmpty = false) const;
    // A match of the whole subject.
    bool fullMatch(const std::string& subject, Match& m, const char* fn) const;
    // Calls f(match, end of the previous match) for each successive match,
    // stepping past empty ones as ECMAScript's global matching does.
    template <class F>
    void forEach(const std::string& subject, const char* fn, F&& f) const {
        const Subject text(*this, subject);
        Match m;
        if (!text.search(0, m, fn, false, false)) return;
        size_t previousEnd = 0;
        while (true) {
            f(static_cast<const Match&>(m), previousEnd);
            size_t e = previousEnd = m.end();
            if (m.begin() == e) {
                if (e >= subject.size()) return;
                if (text.search(e, m, fn, true, true)) continue;
                if (!text.search(nextStart(subject, e), m, fn, false, false)) return;
            } else if (!text.search(e, m, fn, false, false)) {
                return;
            }
        }
    }

    // The compiled form, known inside Regex.cpp only.
    struct Impl;

private:
    // A text searched once or many times: where it is not UTF-8 is found once, not by every search over
    // the rest of it, and the thread's match data is kept until the last search.
    class Subject {
    public:
        Subject(const Pattern& p, const std::string& s);
        ~Subject();
        Subject(const Subject&) = delete;
        Subject& operator=(const Subject&) = delete;
        bool search(size_t from, Match& m, const char* fn, bool anchored, bool notEmpty) const;
        // A search with PCRE2's match options.
        bool run(size_t from, unsigned options, Match& m, const char* fn) const;

    private:
        bool runAroundStrays(size_t from, unsigned options, Match& m, const char* fn) const;

        const Impl& p_;
        const std::string& s_;
        // With a UTF-8 pattern, where each character PCRE2 refuses as UTF-8 starts, ascending; the
        // searches never check the text again.
        std::vector<size_t> strays_;
    };

    // Where a search goes on after an empty match at `at`: the next character.
    size_t nextStart(const std::string& subject, size_t at) const;

    std::unique_ptr<Impl> impl_;
};

// The text with each match replaced by the format: $& the match, $n / $nn a
// group, $` the text since the previous match, $' the rest, $$ a dollar sign.
std::string replaceAll(const Pattern& p, const std::string& subject, const std::string& format, const char* fn);

}  // namespace qrn::regex
