#include "RemoteNode.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <lz4.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <string_view>

#include "DerevoDOLib.h"
#include "Exceptions.h"
#include "Scalar.h"
#include "SerialUtil.h"
#include "Expression.h"
#include "Logger.h"
#include "Session.h"
#include "SystemUtil.h"
#include "UserStore.h"
#include "../streaming/Subscriptions.h"

namespace qrn {
namespace remote {

namespace {

// Replies and requests larger than this are refused rather than allocated.
constexpr uint32_t MAX_FRAME = 1u << 30;
// Before login a frame only carries a user name and a password.
constexpr uint32_t MAX_LOGIN_FRAME = 64 * 1024;
// Frames are read in steps of this size, so a buffer grows with the bytes that
// actually arrive rather than with what the header announces.
constexpr size_t READ_STEP = 256 * 1024;
// Connections that have not logged in yet: at most this many at once. A new one
// beyond them makes the one waiting longest for a frame give way.
constexpr size_t MAX_PENDING_LOGINS = 128;
// Pause before accepting again when the process is out of descriptors or memory.
constexpr int ACCEPT_BACKOFF_MS = 100;
// A connection that fails to log in this many times is closed.
constexpr int MAX_FAILED_LOGINS = 3;
// A request buffer larger than this is let go once answered, so that a large
// upload is not held beside its reply.
constexpr size_t KEPT_REQUEST_BUFFER = 1 << 20;
// The one answer to a failed login: it does not tell which of the two was wrong.
const char* const LOGIN_REFUSED = "The user name or password is incorrect";
const char* const MADE_WAY =
    "The node closed the connection: too many connections were waiting to log in, and this one waited longest";
const char* const TOO_MANY_LOGGING_IN = "The node refused the connection: too many connections are logging in";

// Settings in seconds (start arguments -loginTimeout, -sendTimeout,
// -connectTimeout, or setDynamicConfig), with their defaults: the time a
// connection has to log in to the node, the time a peer may read nothing of
// what is sent to it (a node's reply, a client's request) before the
// connection is closed, and the time a client gives a node to take its
// connection and answer its login.
constexpr const char* LOGIN_TIMEOUT = "loginTimeout";
constexpr const char* SEND_TIMEOUT = "sendTimeout";
constexpr const char* CONNECT_TIMEOUT = "connectTimeout";
constexpr long long DEFAULT_LOGIN_TIMEOUT_MS = 5000;
constexpr long long DEFAULT_SEND_TIMEOUT_MS = 60000;

long long monotonicMillis() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// A duration setting in seconds, as milliseconds; fallbackMs when it is not
// set. Throws RuntimeException for a value that is not a positive number.
long long settingMillis(const char* name, long long fallbackMs) {
    ConstantSP value = DerevoDOLib::getDynamicConfig(name);
    if (value.isNull() || value->isNothing()) return fallbackMs;
    double seconds = 0;
    bool number = false;
    if (value->getCategory() == INTEGRAL || value->getCategory() == FLOATING) {
        seconds = value->getDouble();
        number = true;
    } else {
        std::string text = value->getString();
        char* end = nullptr;
        errno = 0;
        seconds = std::strtod(text.c_str(), &end);
        number = !text.empty() && end != nullptr && *end == '\0' && errno == 0;
    }
    if (!number || !(seconds > 0) || seconds > 1e7)
        throw RuntimeException(std::string("The setting ") + name + " must be a positive number of seconds, not '" +
                               value->getString() + "'");
    return std::max(1LL, std::llround(seconds * 1000));
}

// "20 s", "1.5 s", "300 ms".
std::string durationText(long long ms) {
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    if (ms < 1000) return std::to_string(ms) + " ms";
    std::string text = std::to_string(ms / 1000) + "." + std::to_string(1000 + ms % 1000).substr(1);
    while (text.back() == '0') text.pop_back();
    return text + " s";
}

// Waits until fd is readable; false once the deadline (monotonic ms, < 0 for
// none) has passed.
bool waitReadable(int fd, long long deadline) {
    if (deadline < 0) return true;
    for (;;) {
        long long left = deadline - monotonicMillis();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return false;
    }
}

enum class Sent { Whole, Closed, Stalled };

// Sends the pieces in order; Stalled when the peer took none of the bytes for
// stallMs (< 0: waits as long as it takes).
Sent sendAll(int fd, iovec* pieces, int count, long long stallMs) {
    while (count > 0) {
        if (pieces->iov_len == 0) {
            ++pieces;
            --count;
            continue;
        }
        msghdr message{};
        message.msg_iov = pieces;
        message.msg_iovlen = static_cast<size_t>(count);
        ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | (stallMs >= 0 ? MSG_DONTWAIT : 0));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(stallMs, INT_MAX)));
            if (rc == 0) return Sent::Stalled;
            if (rc < 0 && errno != EINTR) return Sent::Closed;
            continue;
        }
        if (n <= 0) return Sent::Closed;
        size_t done = static_cast<size_t>(n);
        while (count > 0 && done >= pieces->iov_len) {
            done -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<char*>(pieces->iov_base) + done;
            pieces->iov_len -= done;
        }
    }
    return Sent::Whole;
}

// A frame sent without a framed copy of its payload.
Sent sendFrame(int fd, const std::string& payload, long long stallMs) {
    std::string header;
    appendUint32(header, static_cast<uint32_t>(payload.size()));
    iovec pieces[2] = {{header.data(), header.size()}, {const_cast<char*>(payload.data()), payload.size()}};
    return sendAll(fd, pieces, 2, stallMs);
}

bool readAll(int fd, char* data, size_t size, long long deadline = -1) {
    while (size > 0) {
        if (!waitReadable(fd, deadline)) return false;
        ssize_t n = ::recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Reads and drops size bytes; false when the peer goes first.
bool skipBytes(int fd, uint64_t size) {
    char sink[16384];
    while (size > 0) {
        size_t step = static_cast<size_t>(std::min<uint64_t>(size, sizeof(sink)));
        if (!readAll(fd, sink, step)) return false;
        size -= step;
    }
    return true;
}

// Drops what the peer sent and nobody will read, so that closing the socket
// does not reset the connection before the peer has read the node's last words.
void dropUnread(int fd) {
    char sink[16384];
    for (int i = 0; i < 64; ++i)
        if (::recv(fd, sink, sizeof(sink), MSG_DONTWAIT) <= 0) return;
}

enum class FrameRead { Whole, Closed, TimedOut, TooLarge, NoMemory };

// A frame of at most limit bytes, read before the deadline (monotonic ms, < 0
// for none). A logged-in peer's frame past the limit, or one there is no
// memory for, is read to its end and dropped (TooLarge, NoMemory), so the
// connection goes on; before login (dropLarge false) it is left unread.
FrameRead readFrameOf(int fd, std::string& payload, uint32_t limit, long long deadline, bool dropLarge) {
    unsigned char header[4];
    if (!waitReadable(fd, deadline)) return FrameRead::TimedOut;
    if (!readAll(fd, reinterpret_cast<char*>(header), 4, deadline))
        return deadline >= 0 && monotonicMillis() >= deadline ? FrameRead::TimedOut : FrameRead::Closed;
    uint32_t size = header[0] | (header[1] << 8) | (header[2] << 16) | (static_cast<uint32_t>(header[3]) << 24);
    if (size > limit) {
        if (!dropLarge) return FrameRead::TooLarge;
        return skipBytes(fd, size) ? FrameRead::TooLarge : FrameRead::Closed;
    }
    size_t have = 0;
    try {
        payload.clear();
        if (size <= READ_STEP) payload.reserve(size);
        while (payload.size() < size) {
            have = payload.size();
            size_t step = std::min<size_t>(READ_STEP, size - have);
            payload.resize(have + step);
            if (!readAll(fd, payload.data() + have, step, deadline))
                return deadline >= 0 && monotonicMillis() >= deadline ? FrameRead::TimedOut : FrameRead::Closed;
        }
    } catch (const std::bad_alloc&) {
        std::string().swap(payload);
        return skipBytes(fd, size - have) ? FrameRead::NoMemory : FrameRead::Closed;
    }
    return FrameRead::Whole;
}

// A user name as the log shows it: printable ASCII, at most 64 characters.
std::string printableName(const std::string& name) {
    std::string out;
    for (char c : name.substr(0, 64)) out.push_back(c >= 0x20 && c < 0x7f ? c : '?');
    return out;
}

std::string errorReply(const std::string& message) {
    std::string reply(1, static_cast<char>(REPLY_ERROR));
    reply += message;
    return reply;
}

// Short enough for the string's own storage: it needs no memory.
std::string outOfMemoryReply() noexcept { return std::string("\x01Out of memory"); }

// What a failure tells the client: "Out of memory" on every road that ran out.
std::string failureReply(const std::exception& e) noexcept {
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return outOfMemoryReply();
    try {
        return errorReply(e.what());
    } catch (...) {
        return outOfMemoryReply();
    }
}

std::string valueReply(const ConstantSP& value) {
    ConstantSP blob = Util::marshall(value.isNull() ? Expression::void_ : value);
    const QuorinString& bytes = static_cast<String*>(blob.get())->getText();
    std::string reply;
    reply.reserve(bytes.size() + 1);
    reply.push_back(static_cast<char>(REPLY_OK));
    reply.append(bytes.data(), bytes.size());
    return reply;
}

// ---------------------------------------------------------------- server

// Where a connection is on its way to a login. WAITING and ANSWERING count
// among the pending logins; a WAITING one may be made to give way (GAVE_WAY)
// for a newer connection, never one whose login is being answered.
enum LinkState : int { WAITING, ANSWERING, LOGGED_IN, GAVE_WAY, ENDED };

// One client connection: its socket, its session on this node, its thread.
struct ClientLink {
    int fd = -1;
    SessionSP session;
    std::unique_ptr<Thread> thread;
    std::atomic<bool> finished{false};
    std::atomic<int> state{WAITING};
    int failedLogins = 0;
    long long loginDeadline = 0;  // monotonic ms
    long long loginTimeoutMs = 0;
    long long sendTimeoutMs = 0;
    std::string peer;  // "address:port" of the client, for the log
};

class NodeServer {
public:
    void start(int port, const std::string& adminPassword);
    void stop();
    int port() const { return port_; }
    // In a child made by fork, which serves nothing: its copies of the sockets close.
    void closeSocketsInChild();

private:
    void acceptLoop();
    void serve(ClientLink* link);
    // Answers the link's requests until it goes; why it went, for the log, and
    // whether that is a fault (warn) rather than the client's own leaving.
    std::string serveRequests(ClientLink* link, bool& warn);
    // Joins and closes connections whose peer went away; mutex_ held.
    void reapFinishedClients();
    // The connection accepted first among those waiting for their login frame
    // gives way; false when none waits. mutex_ held.
    bool makeWay();
    std::string answer(ClientLink* link, const std::string& request, bool& loggedIn);
    // Ends the link's place among the pending logins, moving it to `next`; once per link.
    void leavePending(ClientLink* link, int next);
    // The last words to a connection the node closes, sent if it takes them at once.
    void tell(ClientLink* link, const std::string& why);

    Mutex mutex_;
    std::atomic<size_t> pendingLogins_{0};
    int listenFd_ = -1;
    int port_ = 0;
    bool stopping_ = false;
    long long loginTimeoutMs_ = DEFAULT_LOGIN_TIMEOUT_MS;
    long long sendTimeoutMs_ = DEFAULT_SEND_TIMEOUT_MS;
    std::unique_ptr<Thread> acceptThread_;
    std::list<ClientLink> clients_;
};

NodeServer*& nodeServerSlot() {
    static NodeServer* server = new NodeServer();  // never destroyed: stopped from exit handlers
    return server;
}

NodeServer& nodeServer() { return *nodeServerSlot(); }

void NodeServer::closeSocketsInChild() {
    for (ClientLink& link : clients_) ::close(link.fd);
    if (listenFd_ >= 0) ::close(listenFd_);
}

// A child made by fork has none of the node's threads: the parent goes on
// serving the port, and the child leaves the server behind (its threads'
// records are never freed nor joined) with a stopped one in its place.
void forgetNodeServerInChild() {
    nodeServerSlot()->closeSocketsInChild();
    nodeServerSlot() = new NodeServer();
}

[[maybe_unused]] const int nodeForkHandler = pthread_atfork(nullptr, nullptr, &forgetNodeServerInChild);

void NodeServer::start(int port, const std::string& adminPassword) {
    LockGuard<Mutex> guard(&mutex_);
    if (listenFd_ >= 0) throw RuntimeException("The node already serves port " + std::to_string(port_));
    if (port <= 0 || port > 65535) throw RuntimeException("Invalid node port " + std::to_string(port));
    long long loginTimeoutMs = settingMillis(LOGIN_TIMEOUT, DEFAULT_LOGIN_TIMEOUT_MS);
    long long sendTimeoutMs = settingMillis(SEND_TIMEOUT, DEFAULT_SEND_TIMEOUT_MS);
    userStore().open(Util::HOME_DIR, adminPassword);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw RuntimeException(std::string("Failed to create the node socket: ") + std::strerror(errno));
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Loopback only: the node serves the machine it runs on.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        std::string reason = std::strerror(errno);
        ::close(fd);
        throw RuntimeException("Failed to listen on port " + std::to_string(port) + ": " + reason);
    }
    listenFd_ = fd;
    port_ = port;
    stopping_ = false;
    loginTimeoutMs_ = loginTimeoutMs;
    sendTimeoutMs_ = sendTimeoutMs;
    acceptThread_ = std::make_unique<Thread>([this] { acceptLoop(); });
    acceptThread_->start();
}

void NodeServer::stop() {
    std::unique_ptr<Thread> acceptThread;
    std::list<ClientLink> clients;
    {
        LockGuard<Mutex> guard(&mutex_);
        if (listenFd_ < 0) return;
        stopping_ = true;
        ::shutdown(listenFd_, SHUT_RDWR);
        for (ClientLink& link : clients_) ::shutdown(link.fd, SHUT_RDWR);
        acceptThread = std::move(acceptThread_);
    }
    // A connection waiting for a subscriber's rows is not waited for.
    streaming::endRemoteReads();
    if (acceptThread) acceptThread->join();
    {
        LockGuard<Mutex> guard(&mutex_);
        clients.splice(clients.end(), clients_);
    }
    for (ClientLink& link : clients) {
        if (link.thread) link.thread->join();
        ::close(link.fd);
    }
    LockGuard<Mutex> guard(&mutex_);
    ::close(listenFd_);
    listenFd_ = -1;
    port_ = 0;
}

void NodeServer::acceptLoop() {
    bool backingOff = false;
    for (;;) {
        sockaddr_in from{};
        socklen_t fromLength = sizeof(from);
        int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&from), &fromLength, SOCK_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            if (err == EINTR || err == ECONNABORTED) continue;
            {
                LockGuard<Mutex> guard(&mutex_);
                if (stopping_) return;  // the listener was shut down
                reapFinishedClients();
            }
            // Out of descriptors or memory, or a passing fault: wait and try
            // again, the node keeps serving.
            if (!backingOff) LOG_WARN("The node cannot accept connections for now: ", std::strerror(err));
            backingOff = true;
            timespec pause{0, ACCEPT_BACKOFF_MS * 1000000L};
            ::nanosleep(&pause, nullptr);
            continue;
        }
        backingOff = false;
        int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
        char address[INET_ADDRSTRLEN] = "?";
        ::inet_ntop(AF_INET, &from.sin_addr, address, sizeof(address));
        LockGuard<Mutex> guard(&mutex_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        try {
            reapFinishedClients();
            std::string peer = std::string(address) + ":" + std::to_string(ntohs(from.sin_port));
            if (pendingLogins_.load() >= MAX_PENDING_LOGINS && !makeWay()) {
                // Every one of them is being answered: this one is told to come back.
                std::string refusal;
                appendUint32(refusal, static_cast<uint32_t>(std::strlen(TOO_MANY_LOGGING_IN) + 1));
                refusal += static_cast<char>(REPLY_ERROR);
                refusal += TOO_MANY_LOGGING_IN;
                ::send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                ::close(fd);
                LOG_WARN("Refused the connection from ", peer, ": too many connections are logging in");
                continue;
            }
            // The settings may have changed since the start; a bad one keeps the start's value.
            long long loginTimeoutMs = loginTimeoutMs_, sendTimeoutMs = sendTimeoutMs_;
            try {
                loginTimeoutMs = settingMillis(LOGIN_TIMEOUT, loginTimeoutMs_);
                sendTimeoutMs = settingMillis(SEND_TIMEOUT, sendTimeoutMs_);
            } catch (const RuntimeException& e) {
                LOG_WARN(e.what());
            }
            ClientLink* link = &clients_.emplace_back();
            link->fd = fd;
            link->peer = std::move(peer);
            link->loginTimeoutMs = loginTimeoutMs;
            link->loginDeadline = monotonicMillis() + loginTimeoutMs;
            link->sendTimeoutMs = sendTimeoutMs;
            pendingLogins_.fetch_add(1);
            link->thread = std::make_unique<Thread>([this, link] { serve(link); });
            if (!link->thread->start()) {
                leavePending(link, ENDED);
                ::close(fd);
                clients_.pop_back();
            }
        } catch (const std::exception& e) {
            // No memory for the connection's records: it is closed, the node goes on.
            if (!clients_.empty() && clients_.back().fd == fd && !clients_.back().thread) {
                leavePending(&clients_.back(), ENDED);
                clients_.pop_back();
            }
            ::close(fd);
            LOG_WARN("Refused a connection: ", errorText(e));
        }
    }
}

bool NodeServer::makeWay() {
    for (ClientLink& link : clients_) {
        int waiting = WAITING;
        if (!link.state.compare_exchange_strong(waiting, GAVE_WAY)) continue;
        pendingLogins_.fetch_sub(1);
        // Wakes its thread, which tells the client why and closes the link.
        ::shutdown(link.fd, SHUT_RD);
        return true;
    }
    return false;
}

void NodeServer::leavePending(ClientLink* link, int next) {
    int state = link->state.load();
    while (state == WAITING || state == ANSWERING) {
        if (link->state.compare_exchange_weak(state, next)) {
            pendingLogins_.fetch_sub(1);
            return;
        }
    }
}

void NodeServer::tell(ClientLink* link, const std::string& why) {
    dropUnread(link->fd);
    // Short words to a socket that has room: a peer that reads nothing does not hold the node up.
    sendFrame(link->fd, errorReply(why), 0);
}

void NodeServer::serve(ClientLink* link) {
    std::string why;
    bool warn = true;
    try {
        why = serveRequests(link, warn);
    } catch (const std::bad_alloc&) {
        why = "the node ran out of memory";
    } catch (const std::exception& e) {
        try {
            why = errorText(e);
        } catch (...) {
        }
    } catch (...) {
    }
    // Every way out shuts the link and says why.
    leavePending(link, ENDED);
    ::shutdown(link->fd, SHUT_RDWR);
    // The session goes with the connection, and what it read with it; the socket is closed when the
    // link is reaped.
    link->session.clear();
    try {
        streaming::forgetEndedRemoteReads();
    } catch (...) {
    }
    try {
        if (warn)
            LOG_WARN("Closed the connection from ", link->peer, ": ", why.empty() ? "it failed" : why);
        else
            LOG_INFO("Closed the connection from ", link->peer, ": ", why);
    } catch (...) {
    }
    link->finished.store(true);
}

std::string NodeServer::serveRequests(ClientLink* link, bool& warn) {
    bool loggedIn = false;
    std::string request;
    for (;;) {
        FrameRead got = loggedIn ? readFrameOf(link->fd, request, MAX_FRAME, -1, true)
                                 : readFrameOf(link->fd, request, MAX_LOGIN_FRAME, link->loginDeadline, false);
        if (!loggedIn) {
            int waiting = WAITING;
            if (!link->state.compare_exchange_strong(waiting, ANSWERING)) {
                tell(link, MADE_WAY);
                return "too many connections were waiting to log in; it had waited longest";
            }
        }
        std::string reply;
        switch (got) {
            case FrameRead::Whole:
                try {
                    reply = answer(link, request, loggedIn);
                } catch (const std::exception& e) {
                    reply = failureReply(e);
                }
                break;
            case FrameRead::Closed:
                warn = false;
                return loggedIn ? "the client closed it" : "the client closed it before logging in";
            case FrameRead::TimedOut: {
                std::string why = "it did not log in within " + durationText(link->loginTimeoutMs);
                tell(link, "The node closed the connection: " + why);
                return why;
            }
            case FrameRead::TooLarge:
                if (!loggedIn) return "its first frame was larger than a login";
                reply = errorReply("The request is larger than the node takes (" + std::to_string(MAX_FRAME >> 20) +
                                   " MB)");
                break;
            case FrameRead::NoMemory:
                reply = outOfMemoryReply();
                break;
        }
        // Held once: a large request goes before its reply is sent.
        if (request.capacity() > KEPT_REQUEST_BUFFER) std::string().swap(request);
        if (loggedIn) leavePending(link, LOGGED_IN);
        Sent sent = sendFrame(link->fd, reply, link->sendTimeoutMs);
        if (sent == Sent::Stalled) return "it read nothing of a reply for " + durationText(link->sendTimeoutMs);
        if (sent == Sent::Closed) {
            warn = false;
            return "the client closed it";
        }
        if (link->failedLogins >= MAX_FAILED_LOGINS)
            return "after " + std::to_string(link->failedLogins) + " failed logins";
        if (!loggedIn) link->state.store(WAITING);
    }
}

void NodeServer::reapFinishedClients() {
    for (auto it = clients_.begin(); it != clients_.end();) {
        if (!it->finished.load()) {
            ++it;
            continue;
        }
        if (it->thread) it->thread->join();
        ::close(it->fd);
        it = clients_.erase(it);
    }
}

std::string NodeServer::answer(ClientLink* link, const std::string& request, bool& loggedIn) {
    FrameReader in(request);
    unsigned char kind = in.byte();
    if (kind == REQUEST_LOGIN) {
        std::string user = in.text();
        std::string password = in.text();
        if (!userStore().verify(user, password)) {
            ++link->failedLogins;
            LOG_WARN("Failed login from ", link->peer, " as user '", printableName(user), "'");
            return errorReply(LOGIN_REFUSED);
        }
        link->session = DerevoDOLib::createSession();
        link->session->setUser(user);
        loggedIn = true;
        return valueReply(new Bool(1));
    }
    if (!loggedIn) return errorReply("Login is required before running anything on the node");
    if (kind == REQUEST_COMPRESSED) {
        std::string inner = decompressFrame(in, MAX_FRAME);
        if (inner.empty() || (inner[0] != REQUEST_SCRIPT && inner[0] != REQUEST_CALL))
            return errorReply("A compressed request must hold a script or a call");
        std::string reply;
        try {
            reply = answer(link, inner, loggedIn);
        } catch (const std::exception& e) {
            reply = failureReply(e);
        }
        std::string().swap(inner);
        return compressFrame(REPLY_COMPRESSED, reply);
    }
    if (kind == REQUEST_SCRIPT) return valueReply(DerevoDOLib::runScript(link->session, in.text()));
    if (kind == REQUEST_CALL) {
        std::string name = in.text();
        uint32_t count = in.uint32();
        std::vector<ConstantSP> args;
        for (uint32_t i = 0; i < count; ++i) {
            if (in.atEnd()) throw RuntimeException("The call request is truncated");
            std::string_view arg = in.textView();
            args.push_back(Util::unmarshall(arg.data(), static_cast<int>(arg.size())));
        }
        return valueReply(DerevoDOLib::callFunction(link->session, name, args));
    }
    return errorReply("Unknown request kind " + std::to_string(kind));
}

}  // namespace

void startNodeServer(int port, const std::string& adminPassword) { nodeServer().start(port, adminPassword); }
void stopNodeServer() { nodeServer().stop(); }
int nodeServerPort() { return nodeServer().port(); }

// ---------------------------------------------------------------- framing

void appendUint32(std::string& out, uint32_t value) {
    char bytes[4] = {static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16),
                     static_cast<char>(value >> 24)};
    out.append(bytes, 4);
}

void appendText(std::string& out, const std::string& text) {
    appendUint32(out, static_cast<uint32_t>(text.size()));
    out += text;
}

bool writeFrame(int fd, const std::string& payload) { return sendFrame(fd, payload, -1) == Sent::Whole; }

bool readFrame(int fd, std::string& payload) { return readFrame(fd, payload, MAX_FRAME, -1); }

bool readFrame(int fd, std::string& payload, uint32_t limit, long long deadline) {
    return readFrameOf(fd, payload, limit, deadline, false) == FrameRead::Whole;
}

unsigned char FrameReader::byte() {
    if (pos_ >= data_.size()) throw RuntimeException("The message is truncated");
    return static_cast<unsigned char>(data_[pos_++]);
}

uint32_t FrameReader::uint32() {
    if (data_.size() - pos_ < 4) throw RuntimeException("The message is truncated");
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data_.data() + pos_);
    pos_ += 4;
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

std::string FrameReader::text() { return std::string(textView()); }

std::string_view FrameReader::textView() {
    uint32_t size = uint32();
    if (data_.size() - pos_ < size) throw RuntimeException("The message is truncated");
    std::string_view text(data_.data() + pos_, size);
    pos_ += size;
    return text;
}

std::string FrameReader::rest() {
    std::string text = data_.substr(pos_);
    pos_ = data_.size();
    return text;
}

std::string compressFrame(unsigned char lead, const std::string& inner) {
    if (inner.size() > MAX_FRAME) throw RuntimeException("The frame is too large to send");
    int bound = LZ4_compressBound(static_cast<int>(inner.size()));
    std::string out(1, static_cast<char>(lead));
    out += static_cast<char>(COMPRESSION_LZ4);
    appendUint32(out, static_cast<uint32_t>(inner.size()));
    size_t at = out.size();
    out.resize(at + static_cast<size_t>(bound));
    int n = LZ4_compress_default(inner.data(), out.data() + at, static_cast<int>(inner.size()), bound);
    if (n <= 0 && !inner.empty()) throw RuntimeException("The frame could not be compressed");
    out.resize(at + static_cast<size_t>(n));
    return out;
}

std::string decompressFrame(FrameReader& in, uint32_t limit) {
    unsigned char method = in.byte();
    if (method != COMPRESSION_LZ4) throw RuntimeException("Unknown frame compression " + std::to_string(method));
    uint32_t size = in.uint32();
    if (size > limit) throw RuntimeException("The compressed frame opens to more than " + std::to_string(limit) + " bytes");
    std::string packed = in.rest();
    // LZ4 opens at most about 255 bytes per byte: a larger claim is a damaged (or hostile) frame
    if (size > packed.size() * 255 + 16) throw RuntimeException("The compressed frame is damaged");
    std::string out(size, '\0');
    int n = LZ4_decompress_safe(packed.data(), out.data(), static_cast<int>(packed.size()), static_cast<int>(size));
    if (n < 0 || static_cast<uint32_t>(n) != size) throw RuntimeException("The compressed frame is damaged");
    return out;
}

// ---------------------------------------------------------------- client

namespace {

// Connects fd to the address before the deadline (monotonic ms): a port whose
// accept queue is full would otherwise hold the connect for minutes of the
// system's retries. errno tells why on false; ETIMEDOUT at the deadline.
bool connectBy(int fd, const sockaddr* address, socklen_t length, long long deadline) {
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
    if (::connect(fd, address, length) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) return false;
        for (;;) {
            long long left = deadline - monotonicMillis();
            if (left <= 0) {
                errno = ETIMEDOUT;
                return false;
            }
            pollfd p{fd, POLLOUT, 0};
            int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
            if (rc < 0 && errno != EINTR) return false;
            if (rc > 0) break;
        }
        int error = 0;
        socklen_t size = sizeof(error);
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return false;
        if (error != 0) {
            errno = error;
            return false;
        }
    }
    return ::fcntl(fd, F_SETFL, flags) == 0;
}

}  // namespace

NodeClient::NodeClient(const std::string& host, int port, const std::string& user, const std::string& password,
                       int loginWaitMs)
    : host_(host), port_(port), user_(user), password_(password) {
    if (port <= 0 || port > 65535) throw RuntimeException("Invalid port " + std::to_string(port));
    long long waitMs = loginWaitMs >= 0 ? loginWaitMs : settingMillis(CONNECT_TIMEOUT, LOGIN_WAIT_MS);
    // The wait covers the connect as well as the login's answer.
    long long deadline = monotonicMillis() + waitMs;
    std::string service = std::to_string(port);
    auto noAnswer = [&] {
        return RuntimeException("Couldn't log in to " + host + ":" + service + ": the node did not answer within " +
                                durationText(waitMs));
    };
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
        throw RuntimeException("Couldn't resolve host " + host + ": " +
                               (rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc)));
    std::string reason = "no address";
    bool timedOut = false;
    for (addrinfo* a = found; a != nullptr && fd_ < 0 && !timedOut; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            reason = std::strerror(errno);  // out of descriptors, say
            continue;
        }
        if (connectBy(fd, a->ai_addr, a->ai_addrlen, deadline)) {
            fd_ = fd;
        } else {
            timedOut = errno == ETIMEDOUT && monotonicMillis() >= deadline;
            reason = std::strerror(errno);
            ::close(fd);
        }
    }
    ::freeaddrinfo(found);
    if (timedOut) throw noAnswer();
    if (fd_ < 0) throw RuntimeException("Couldn't connect to " + host + ":" + service + ": " + reason);
    int yes = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    std::string login(1, static_cast<char>(REQUEST_LOGIN));
    appendText(login, user);
    appendText(login, password);
    try {
        request(login, false, deadline);
    } catch (...) {
        ::close(fd_);
        fd_ = -1;
        // Connected, and no answer: a node out of descriptors, say, that does not take the connection.
        if (monotonicMillis() >= deadline) throw noAnswer();
        throw;
    }
}

NodeClient::~NodeClient() {
    if (fd_ >= 0) ::close(fd_);
}

void NodeClient::interrupt() {
    // fd_ is fixed from the constructor to the destructor; only its traffic stops here.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

ConstantSP NodeClient::runScript(const std::string& script, bool compressed) {
    std::string frame(1, static_cast<char>(REQUEST_SCRIPT));
    appendText(frame, script);
    return request(frame, compressed);
}

ConstantSP NodeClient::callFunction(const std::string& name, const std::vector<ConstantSP>& args, bool compressed) {
    // The arguments' bytes go straight into a frame made once to their size.
    std::vector<ConstantSP> blobs;
    size_t size = 1 + 4 + name.size() + 4;
    for (const ConstantSP& arg : args) {
        blobs.push_back(Util::marshall(arg));
        size += 4 + static_cast<String*>(blobs.back().get())->getText().size();
    }
    std::string frame;
    frame.reserve(size);
    frame.push_back(static_cast<char>(REQUEST_CALL));
    appendText(frame, name);
    appendUint32(frame, static_cast<uint32_t>(args.size()));
    for (ConstantSP& blob : blobs) {
        const QuorinString& bytes = static_cast<String*>(blob.get())->getText();
        appendUint32(frame, static_cast<uint32_t>(bytes.size()));
        frame.append(bytes.data(), bytes.size());
        blob.clear();
    }
    return request(frame, compressed);
}

ConstantSP NodeClient::request(const std::string& frame, bool compressed, long long deadline) {
    const long long stallMs = settingMillis(SEND_TIMEOUT, DEFAULT_SEND_TIMEOUT_MS);
    const std::string where = host_ + ":" + std::to_string(port_);
    std::string reply;
    {
        LockGuard<Mutex> guard(&mutex_);
        if (fd_ < 0) throw RuntimeException("The connection to " + where + " is closed");
        Sent sent = compressed ? sendFrame(fd_, compressFrame(REQUEST_COMPRESSED, frame), stallMs)
                               : sendFrame(fd_, frame, stallMs);
        if (sent == Sent::Stalled) {
            // Half a frame went: the connection cannot carry another request.
            ::shutdown(fd_, SHUT_RDWR);
            throw RuntimeException("The connection to " + where + " is closed: the node read nothing for " +
                                   durationText(stallMs));
        }
        if (sent == Sent::Closed) throw RuntimeException("The connection to " + where + " is closed");
        switch (readFrameOf(fd_, reply, MAX_FRAME, deadline, true)) {
            case FrameRead::Whole:
                break;
            case FrameRead::NoMemory:
                throw MemoryException();
            case FrameRead::TooLarge:
                throw RuntimeException("The reply from " + where + " is larger than a client takes (" +
                                       std::to_string(MAX_FRAME >> 20) + " MB)");
            default:
                throw RuntimeException("The connection to " + where + " is closed");
        }
    }
    FrameReader outer(reply);
    unsigned char status = outer.byte();
    if (status == REPLY_COMPRESSED) {
        std::string inner = decompressFrame(outer, MAX_FRAME);
        reply.swap(inner);
    }
    if (reply.empty()) throw RuntimeException("The node's reply is damaged");
    status = static_cast<unsigned char>(reply[0]);
    if (status == REPLY_ERROR) throw RuntimeException(reply.substr(1));
    if (status != REPLY_OK) throw RuntimeException("The node's reply is damaged");
    return Util::unmarshall(reply.data() + 1, static_cast<int>(reply.size() - 1));
}

}  // namespace remote
}  // namespace qrn
