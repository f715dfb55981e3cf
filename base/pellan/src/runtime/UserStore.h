// The users a node lets in: names with salted PBKDF2-HMAC-SHA256 password
// hashes, kept in an owner-only file under the node's home directory.
//
// File: one user per line, "name<TAB>iterations<TAB>salt hex<TAB>hash hex";
// written whole to a temporary file and renamed over the old one.
#pragma once

#include <string>
#include <vector>

namespace qrn::remote {

// The user that administers the others; created at the first start.
constexpr const char* ADMIN_USER = "admin";

class UserStore {
public:
    // Loads the store of the directory, creating it with the user "admin" when
    // it does not exist: with adminPassword, or else with a random password
    // written once to an owner-only file that the log names. Throws
    // RuntimeException when the file cannot be read or written.
    void open(const std::string& directory, const std::string& adminPassword);
    bool isOpen() const;

    // True when the user exists and the password is theirs. Takes as long for
    // an unknown user as for a known one; the hash comparison is constant-time.
    bool verify(const std::string& user, const std::string& password) const;

    // Throw RuntimeException with the reason (unknown or existing user,
    // invalid name or password, the administrator deleted).
    void create(const std::string& user, const std::string& password);
    void remove(const std::string& user);
    void setPassword(const std::string& user, const std::string& password);
    std::vector<std::string> names() const;

    // Where the users are kept.
    std::string path() const;
};

// The process's store (one node per process).
UserStore& userStore();

// The file holding the first administrator password when none was given.
std::string adminPasswordFile(const std::string& directory);
std::string userFile(const std::string& directory);

}  // namespace qrn::remote
