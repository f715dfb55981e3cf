// The host's process-wide logger. A line is formatted on the calling thread, queued without
// a lock and written by whichever caller finds the writer free; callers never wait on another
// thread's write.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

namespace qrn {

enum severity_type { DEBUG = 0, INFO = 1, WARNING = 2, ERR = 3 };

// Formats one log line: "<time>,<4 hex digits of the thread> <TAG> :" and then the pieces.
class LogLine {
public:
    explicit LogLine(severity_type severity);

    // A null C string ends the line: nothing after it is written, the text so far stays.
    void add(const char* piece) {
        if (failed_) return;
        if (piece == nullptr)
            failed_ = true;
        else
            text_ += piece;
    }
    void add(const std::string& piece) {
        if (!failed_) text_ += piece;
    }
    void add(std::string_view piece) {
        if (!failed_) text_ += piece;
    }
    template <typename T, std::enable_if_t<std::is_arithmetic_v<T>, int> = 0>
    void add(T piece) {
        if (failed_) return;
        if constexpr (std::is_same_v<T, bool>)
            text_ += piece ? '1' : '0';
        else if constexpr (std::is_same_v<T, char> || std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char>)
            text_ += static_cast<char>(piece);
        else if constexpr (std::is_floating_point_v<T>)
            addDouble(static_cast<double>(piece));
        else if constexpr (std::is_signed_v<T>)
            addSigned(static_cast<long long>(piece));
        else
            addUnsigned(static_cast<unsigned long long>(piece));
    }

    std::string& text() { return text_; }

    // The calling thread's handle folded to 16 bits, as written in every line.
    static unsigned foldedThreadId();

private:
    void addSigned(long long v);
    void addUnsigned(unsigned long long v);
    void addDouble(double v);

    std::string text_;
    bool failed_ = false;
};

class Logger {
public:
    // Where written lines go. Stderr is the default; a callback receives each line without
    // its line feed and is called for one line at a time.
    typedef std::function<void(const std::string&)> LineCallback;

    constexpr Logger() = default;
    ~Logger() = default;
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Severities below the level are dropped by the call sites (see the LOG macros).
    int getLogLevel() const { return level_; }
    void setLogLevel(int level) { level_ = level; }

    // Builds and queues one line; never throws. A line that cannot be allocated is dropped.
    template <severity_type severity, typename... Pieces>
    void print(const Pieces&... pieces) noexcept {
        try {
            LogLine line(severity);
            (line.add(pieces), ...);
            enqueue(std::move(line.text()));
        } catch (...) {
        }
    }

    // Local wall-clock time "YYYY-MM-DD HH:MM:SS.uuuuuu".
    static std::string getTime();

    void writeToStderr();
    // Appends to the file; false (and the target unchanged) when it cannot be opened.
    bool writeToFile(const std::string& path);
    void writeToCallback(LineCallback callback);

private:
    struct Link {
        std::atomic<Link*> next{nullptr};
    };
    struct Node : Link {
        std::string text;
    };

    void enqueue(std::string&& text);
    void drain();

    // First field: plugins copy the level straight from here at load.
    int level_ = INFO;
    // Producers swap themselves in at the tail and link the old tail afterwards; the single
    // drainer (whoever holds draining_) walks from head_, which starts at the embedded stub.
    // Every member is trivially destructible, so lines printed during exit stay safe.
    Link stub_;
    std::atomic<Link*> tail_{&stub_};
    Link* head_ = &stub_;
    std::atomic<long long> count_{0};
    std::atomic<bool> draining_{false};
};

// Constant-initialised, so lines can be printed from any static initialiser.
extern Logger log_inst;

}  // namespace qrn

#define LOG(...)                                                                  \
    do {                                                                          \
        if (qrn::log_inst.getLogLevel() <= qrn::DEBUG) qrn::log_inst.print<qrn::DEBUG>(__VA_ARGS__); \
    } while (0)
#define LOG_INFO(...)                                                             \
    do {                                                                          \
        if (qrn::log_inst.getLogLevel() <= qrn::INFO) qrn::log_inst.print<qrn::INFO>(__VA_ARGS__); \
    } while (0)
#define LOG_WARN(...)                                                             \
    do {                                                                          \
        if (qrn::log_inst.getLogLevel() <= qrn::WARNING) qrn::log_inst.print<qrn::WARNING>(__VA_ARGS__); \
    } while (0)
#define LOG_ERR(...) qrn::log_inst.print<qrn::ERR>(__VA_ARGS__)
