// A node's sessions behind a loopback TCP port, and the client side that
// reaches them (the xdb / remoteRun built-ins).
//
// Wire format, every number little endian. A frame is a uint32 byte count
// followed by that many bytes. Requests: kind byte, then
//   LOGIN   user text, password text        (text: uint32 length + bytes)
//   SCRIPT  script text
//   CALL    function name text, uint32 argument count, one marshalled value
//           (uint32 length + bytes, Marshal.h) per argument
//   COMPRESSED  method byte (1: LZ4), uint32 length of the inner request,
//           the inner SCRIPT or CALL request compressed; its reply comes back
//           compressed the same way, with status COMPRESSED.
// Replies: status byte (0 ok, 1 error), then the marshalled result value or
// the error text. Each client connection gets a session of its own on the
// node, alive until the connection closes. A login names a user of the node's
// store and that user's password; nothing else runs before one succeeds.
//
// Deadlines (settings in seconds, start arguments or setDynamicConfig): a
// connection logs in within loginTimeout (5 s) of being accepted, and at most
// 128 wait to log in (a new one makes the one waiting longest give way, told
// why); a peer that reads nothing of a reply or a request for sendTimeout
// (60 s) is disconnected; a client's connect and login are answered within
// connectTimeout (20 s). A frame the node cannot hold is read to its end and
// refused "Out of memory"; every end of a connection is logged.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Concurrent.h"
#include "Constant.h"

namespace qrn {

namespace remote {

enum RequestKind : unsigned char { REQUEST_LOGIN = 1, REQUEST_SCRIPT = 2, REQUEST_CALL = 3, REQUEST_COMPRESSED = 4 };
enum ReplyStatus : unsigned char { REPLY_OK = 0, REPLY_ERROR = 1, REPLY_COMPRESSED = 2 };
enum FrameCompression : unsigned char { COMPRESSION_LZ4 = 1 };

// Opens the node's user store under the home directory (creating the user
// "admin" at the first start, with adminPassword or a random password written
// to an owner-only file), then listens on 127.0.0.1:port; throws
// RuntimeException when the store or the port fails. One node per process.
void startNodeServer(int port, const std::string& adminPassword = std::string());
// Closes the listener and every client connection, then joins their threads.
void stopNodeServer();
// The port being served, 0 when none.
int nodeServerPort();

// One logged-in connection to a node. Requests on it are serialised.
class NodeClient {
public:
    // Connects and logs in, waiting at most loginWaitMs (< 0: the setting
    // connectTimeout) for the node to take the connection and answer the login
    // (later requests wait as long as they take, and their sending stops at
    // sendTimeout without progress); throws RuntimeException with the reason.
    NodeClient(const std::string& host, int port, const std::string& user, const std::string& password,
               int loginWaitMs = -1);
    // The default of connectTimeout: a node answers a login within its own
    // loginTimeout from accepting it; a client waits longer, for a node that accepts late.
    static constexpr int LOGIN_WAIT_MS = 20000;
    ~NodeClient();
    NodeClient(const NodeClient&) = delete;
    NodeClient& operator=(const NodeClient&) = delete;

    // compressed: the request and its reply travel LZ4-compressed.
    ConstantSP runScript(const std::string& script, bool compressed = false);
    ConstantSP callFunction(const std::string& name, const std::vector<ConstantSP>& args, bool compressed = false);

    // Shuts the connection from another thread: a request waiting for its
    // reply, and every later one, fails at once.
    void interrupt();

    const std::string& host() const { return host_; }
    int port() const { return port_; }
    // The login's credentials, for further connections on its behalf (subscriptions).
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }

private:
    // deadline: monotonic milliseconds by which the reply must have come, < 0 for none.
    ConstantSP request(const std::string& frame, bool compressed = false, long long deadline = -1);

    std::string host_;
    int port_;
    std::string user_;
    std::string password_;
    int fd_ = -1;
    Mutex mutex_;
};

// The node behind an xdb handle; false when the value is no such handle.
bool handleAddress(const ConstantSP& handle, std::string& host, int& port);
// The user and password the handle logged in with; false when it is no handle.
bool handleLogin(const ConstantSP& handle, std::string& user, std::string& password);

// Framing helpers shared by both sides.
void appendUint32(std::string& out, uint32_t value);
void appendText(std::string& out, const std::string& text);
// False when the peer closed or the socket failed.
bool writeFrame(int fd, const std::string& payload);
bool readFrame(int fd, std::string& payload);
// A frame of at most limit bytes, read before the deadline (CLOCK_MONOTONIC
// milliseconds, negative for none); the buffer grows as bytes arrive.
bool readFrame(int fd, std::string& payload, uint32_t limit, long long deadline);

// Reads a request or reply field; throws RuntimeException on truncated input.
class FrameReader {
public:
    explicit FrameReader(const std::string& data) : data_(data) {}
    unsigned char byte();
    uint32_t uint32();
    std::string text();
    // The same field without a copy; valid while the data lives.
    std::string_view textView();
    bool atEnd() const { return pos_ == data_.size(); }
    std::string rest();

private:
    const std::string& data_;
    size_t pos_ = 0;
};

// A request or reply wrapped as a COMPRESSED frame (lead: its kind or status
// byte), and unwrapped from the bytes after that byte; unwrapping throws
// RuntimeException on a damaged frame or one that opens to more than limit bytes.
std::string compressFrame(unsigned char lead, const std::string& inner);
std::string decompressFrame(FrameReader& in, uint32_t limit);

}  // namespace remote

}  // namespace qrn
