#include "Logger.h"

#include <pthread.h>
#include <sched.h>

#include <charconv>
#include <cstdio>
#include <ctime>
#include <new>

#include "Alloc.h"
#include "Concurrent.h"

namespace qrn {

constinit Logger log_inst;

namespace {

const char* severityTag(severity_type severity) {
    switch (severity) {
        case DEBUG: return " <DEBUG> :";
        case INFO: return " <INFO> :";
        case WARNING: return " <WARNING> :";
        default: return " <ERROR> :";
    }
}

// The target of written lines. Created on first write and never destroyed, so that lines
// written while the process exits still have somewhere to go.
struct Sink {
    Mutex mutex;
    FILE* file = nullptr;  // null: stderr
    Logger::LineCallback callback;

    void write(const std::string& line) {
        LockGuard<Mutex> guard(&mutex);
        if (callback) {
            try {
                callback(line);
            } catch (...) {
            }
            return;
        }
        FILE* out = file != nullptr ? file : stderr;
        std::fwrite(line.data(), 1, line.size(), out);
        std::fputc('\n', out);
        std::fflush(out);
    }

    void closeFile() {
        if (file != nullptr) std::fclose(file);
        file = nullptr;
    }
};

Sink& sink() {
    static Sink* instance = new Sink();
    return *instance;
}

}  // namespace

LogLine::LogLine(severity_type severity) {
    text_ = Logger::getTime();
    char id[8];
    std::snprintf(id, sizeof(id), ",%04x", foldedThreadId());
    text_ += id;
    text_ += severityTag(severity);
}

unsigned LogLine::foldedThreadId() {
    unsigned long long t = static_cast<unsigned long long>(pthread_self());
    return static_cast<unsigned>((t ^ (t >> 16) ^ (t >> 32) ^ (t >> 48)) & 0xFFFF);
}

void LogLine::addSigned(long long v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof(buf), v);
    text_.append(buf, res.ptr);
}

void LogLine::addUnsigned(unsigned long long v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof(buf), v);
    text_.append(buf, res.ptr);
}

void LogLine::addDouble(double v) {
    // Same text as a default-formatted stream: six significant digits.
    char buf[32];
    int n = std::snprintf(buf, sizeof(buf), "%g", v);
    if (n > 0) text_.append(buf, static_cast<size_t>(n));
}

std::string Logger::getTime() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local;
    localtime_r(&ts.tv_sec, &local);
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d.%06ld", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, ts.tv_nsec / 1000);
    return buf;
}

void Logger::writeToStderr() {
    Sink& s = sink();
    LockGuard<Mutex> guard(&s.mutex);
    s.closeFile();
    s.callback = nullptr;
}

bool Logger::writeToFile(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "a");
    if (file == nullptr) return false;
    Sink& s = sink();
    LockGuard<Mutex> guard(&s.mutex);
    s.closeFile();
    s.callback = nullptr;
    s.file = file;
    return true;
}

void Logger::writeToCallback(LineCallback callback) {
    Sink& s = sink();
    LockGuard<Mutex> guard(&s.mutex);
    s.closeFile();
    s.callback = std::move(callback);
}

void Logger::enqueue(std::string&& text) {
    void* mem = mySmallAlloc(sizeof(Node));
    if (mem == nullptr) return;  // out of memory: the line is dropped
    Node* node = new (mem) Node();
    node->text = std::move(text);

    // The tail moves first and the old tail is linked afterwards; the drainer waits for
    // that link, so the old tail cannot be freed before it is made.
    Link* prev = tail_.exchange(node);
    prev->next.store(node);
    count_.fetch_add(1);
    drain();
}

void Logger::drain() {
    // Whoever finds the writer busy leaves its line to the current drainer, which looks at
    // the count again after letting go and comes back for lines queued meanwhile.
    while (count_.load() > 0) {
        if (draining_.exchange(true)) return;
        Sink& out = sink();
        Link* head = head_;
        while (true) {
            Link* next = head->next.load();
            if (next == nullptr) {
                if (tail_.load() == head) break;
                sched_yield();  // a producer has moved the tail but not linked yet
                continue;
            }
            Node* node = static_cast<Node*>(next);
            out.write(node->text);
            node->text = std::string();
            count_.fetch_sub(1);
            if (head != &stub_) {
                static_cast<Node*>(head)->~Node();
                myFree(head);
            }
            head = next;
        }
        head_ = head;
        draining_.store(false);
    }
}

}  // namespace qrn
