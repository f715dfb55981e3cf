#include "RemoteNode.h"

#include <arpa/inet.h>
#include <lz4.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstring>
#include <atomic>
#include <list>

#include "DerevoDOLib.h"
#include "Exceptions.h"
#include "Scalar.h"
#include "SerialUtil.h"
#include "Expression.h"
#include "Logger.h"
#include "Session.h"
#include "SystemUtil.h"
#include "UserStore.h"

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
// Connections that have not logged in yet: at most this many at once, each for
// at most this long.
constexpr size_t MAX_PENDING_LOGINS = 128;
constexpr int LOGIN_TIMEOUT_MS = 10000;
// Pause before accepting again when the process is out of descriptors or memory.
constexpr int ACCEPT_BACKOFF_MS = 100;
// A connection that fails to log in this many times is closed.
constexpr int MAX_FAILED_LOGINS = 3;
// The one answer to a failed login: it does not tell which of the two was wrong.
const char* const LOGIN_REFUSED = "The user name or password is incorrect";

long long monotonicMillis() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Waits until fd is readable; false once the deadline (monotonic ms, < 0 for
// none) has passed.
bool waitReadable(int fd, long long deadline) {
    if (deadline < 0) return true;
    for (;;) {
        long long left = deadline - monotonicMillis();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left));
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return false;
    }
}

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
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

std::string marshalled(const ConstantSP& value) {
    ConstantSP blob = Util::marshall(value);
    return blob->getString();
}

ConstantSP unmarshalled(const std::string& bytes) {
    return Util::unmarshall(bytes.data(), static_cast<int>(bytes.size()));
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

std::string valueReply(const ConstantSP& value) {
    std::string reply(1, static_cast<char>(REPLY_OK));
    reply += marshalled(value.isNull() ? Expression::void_ : value);
    return reply;
}

// ---------------------------------------------------------------- server

// One client connection: its socket, its session on this node, its thread.
struct ClientLink {
    int fd;
    SessionSP session;
    std::unique_ptr<Thread> thread;
    std::atomic<bool> finished{false};
    // Counted among the pending logins until it logs in or goes.
    bool pending = true;
    int failedLogins = 0;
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
    // Joins and closes connections whose peer went away; mutex_ held.
    void reapFinishedClients();
    std::string answer(ClientLink* link, const std::string& request, bool& loggedIn);

    // Ends the link's place among the pending logins; once per link.
    void leavePending(ClientLink* link);

    Mutex mutex_;
    std::atomic<size_t> pendingLogins_{0};
    int listenFd_ = -1;
    int port_ = 0;
    bool stopping_ = false;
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
        LockGuard<Mutex> guard(&mutex_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        reapFinishedClients();
        if (pendingLogins_.load() >= MAX_PENDING_LOGINS) {
            ::close(fd);  // too many connections waiting to log in
            continue;
        }
        pendingLogins_.fetch_add(1);
        ClientLink* link = &clients_.emplace_back();
        link->fd = fd;
        char address[INET_ADDRSTRLEN] = "?";
        ::inet_ntop(AF_INET, &from.sin_addr, address, sizeof(address));
        link->peer = std::string(address) + ":" + std::to_string(ntohs(from.sin_port));
        link->thread = std::make_unique<Thread>([this, link] { serve(link); });
        if (!link->thread->start()) {
            leavePending(link);
            ::close(fd);
            clients_.pop_back();
        }
    }
}

void NodeServer::leavePending(ClientLink* link) {
    if (!link->pending) return;
    link->pending = false;
    pendingLogins_.fetch_sub(1);
}

void NodeServer::serve(ClientLink* link) {
    bool loggedIn = false;
    long long loginDeadline = monotonicMillis() + LOGIN_TIMEOUT_MS;
    std::string request;
    while (loggedIn ? readFrame(link->fd, request, MAX_FRAME, -1)
                    : readFrame(link->fd, request, MAX_LOGIN_FRAME, loginDeadline)) {
        std::string reply;
        try {
            reply = answer(link, request, loggedIn);
        } catch (const std::exception& e) {
            reply = errorReply(e.what());
        }
        if (loggedIn) leavePending(link);
        if (!writeFrame(link->fd, reply)) break;
        if (link->failedLogins >= MAX_FAILED_LOGINS) {
            LOG_WARN("Closed the connection from ", link->peer, " after ", link->failedLogins, " failed logins");
            break;
        }
    }
    leavePending(link);
    // The session goes with the connection; the socket is closed by stop().
    link->session.clear();
    ::shutdown(link->fd, SHUT_RDWR);
    link->finished.store(true);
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
            reply = errorReply(e.what());
        }
        return compressFrame(REPLY_COMPRESSED, reply);
    }
    if (kind == REQUEST_SCRIPT) return valueReply(DerevoDOLib::runScript(link->session, in.text()));
    if (kind == REQUEST_CALL) {
        std::string name = in.text();
        uint32_t count = in.uint32();
        std::vector<ConstantSP> args;
        for (uint32_t i = 0; i < count; ++i) {
            if (in.atEnd()) throw RuntimeException("The call request is truncated");
            args.push_back(unmarshalled(in.text()));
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

bool writeFrame(int fd, const std::string& payload) {
    std::string frame;
    frame.reserve(payload.size() + 4);
    appendUint32(frame, static_cast<uint32_t>(payload.size()));
    frame += payload;
    return writeAll(fd, frame.data(), frame.size());
}

bool readFrame(int fd, std::string& payload) { return readFrame(fd, payload, MAX_FRAME, -1); }

bool readFrame(int fd, std::string& payload, uint32_t limit, long long deadline) {
    unsigned char header[4];
    if (!readAll(fd, reinterpret_cast<char*>(header), 4, deadline)) return false;
    uint32_t size = header[0] | (header[1] << 8) | (header[2] << 16) | (static_cast<uint32_t>(header[3]) << 24);
    if (size > limit) return false;
    payload.clear();
    if (size <= READ_STEP) payload.reserve(size);
    while (payload.size() < size) {
        size_t have = payload.size();
        size_t step = std::min<size_t>(READ_STEP, size - have);
        payload.resize(have + step);
        if (!readAll(fd, payload.data() + have, step, deadline)) return false;
    }
    return true;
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

std::string FrameReader::text() {
    uint32_t size = uint32();
    if (data_.size() - pos_ < size) throw RuntimeException("The message is truncated");
    std::string text = data_.substr(pos_, size);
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

NodeClient::NodeClient(const std::string& host, int port, const std::string& user, const std::string& password,
                       int loginWaitMs)
    : host_(host), port_(port), user_(user), password_(password) {
    if (port <= 0 || port > 65535) throw RuntimeException("Invalid port " + std::to_string(port));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
        throw RuntimeException("Couldn't resolve host " + host + ": " +
                               (rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc)));
    std::string reason = "no address";
    for (addrinfo* a = found; a != nullptr && fd_ < 0; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            reason = std::strerror(errno);  // out of descriptors, say
            continue;
        }
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            fd_ = fd;
        } else {
            reason = std::strerror(errno);
            ::close(fd);
        }
    }
    ::freeaddrinfo(found);
    if (fd_ < 0) throw RuntimeException("Couldn't connect to " + host + ":" + service + ": " + reason);
    int yes = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    std::string login(1, static_cast<char>(REQUEST_LOGIN));
    appendText(login, user);
    appendText(login, password);
    long long deadline = monotonicMillis() + loginWaitMs;
    try {
        request(login, false, deadline);
    } catch (...) {
        ::close(fd_);
        fd_ = -1;
        // Connected, and no answer: a node out of descriptors, say, that does not take the connection.
        if (monotonicMillis() >= deadline)
            throw RuntimeException("Couldn't log in to " + host + ":" + service + ": the node did not answer within " +
                                   (loginWaitMs % 1000 == 0 ? std::to_string(loginWaitMs / 1000) + " s"
                                                            : std::to_string(loginWaitMs) + " ms"));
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
    std::string frame(1, static_cast<char>(REQUEST_CALL));
    appendText(frame, name);
    appendUint32(frame, static_cast<uint32_t>(args.size()));
    for (const ConstantSP& arg : args) appendText(frame, marshalled(arg));
    return request(frame, compressed);
}

ConstantSP NodeClient::request(const std::string& frame, bool compressed, long long deadline) {
    std::string reply;
    {
        LockGuard<Mutex> guard(&mutex_);
        if (fd_ < 0 || !writeFrame(fd_, compressed ? compressFrame(REQUEST_COMPRESSED, frame) : frame) ||
            !readFrame(fd_, reply, MAX_FRAME, deadline))
            throw RuntimeException("The connection to " + host_ + ":" + std::to_string(port_) + " is closed");
    }
    FrameReader outer(reply);
    unsigned char status = outer.byte();
    std::string inner;
    if (status == REPLY_COMPRESSED) {
        inner = decompressFrame(outer, MAX_FRAME);
        reply.swap(inner);
    }
    FrameReader in(reply);
    status = in.byte();
    if (status == REPLY_ERROR) throw RuntimeException(in.rest());
    if (status != REPLY_OK) throw RuntimeException("The node's reply is damaged");
    return unmarshalled(in.rest());
}

}  // namespace remote
}  // namespace qrn
