/*
 * Encrypts a password for a settings file and decrypts it again, using one symmetric key kept in a
 * file of its own. protectPassword() reads that key or makes it on first use, seals the password
 * under a fresh random nonce and writes the result as prefixed base64. unprotectPassword() goes
 * the same way backwards, but never creates a key. readKey() leaves the reason of a failure in
 * errno, so a caller must pick it up before making another call that could change it.
 */
#include "dblib/password_protection.h"

#include "common/activity_log.h"
#include "common/build_settings.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using SecretKey = std::array<unsigned char, crypto_secretbox_KEYBYTES>;
constexpr int base64Variant = sodium_base64_VARIANT_ORIGINAL;

// The static runs sodium_init() once, even with several threads. It returns 1 when the library was
// already initialised, which is no failure, hence the test for >= 0.
bool sodiumReady() {
    static const bool ready = ::sodium_init() >= 0;
    return ready;
}

// False with errno set when the file cannot be read, with errno 0 when it holds no key.
bool readKey(const std::string& path, SecretKey& key) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    errno = 0;
    const ssize_t n = ::read(fd, key.data(), key.size());
    unsigned char extra = 0;
    // The second read must meet the end of the file: with a 32-byte key, files of 31 and of 33
    // bytes are both refused.
    const bool exact = n == static_cast<ssize_t>(key.size()) && ::read(fd, &extra, 1) == 0;
    const int reason = n < 0 ? errno : 0;
    ::close(fd);
    // close() may change errno, so the reason is saved before it and put back after it.
    errno = reason;
    return exact;
}

// O_EXCL: when two programs create the key at once, the loser reads the winner's key.
bool createKey(const std::string& path, SecretKey& key) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno == EEXIST && readKey(path, key);
    ::randombytes_buf(key.data(), key.size());
    // The key must be on disk before a password sealed with it is stored; if the key were lost,
    // that password could not be decrypted.
    const bool written =
        ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
    ::close(fd);
    // A partly written file must not stay: readKey() would refuse it each time, and O_EXCL would
    // keep a new key from being made.
    if (!written)
        ::unlink(path.c_str());
    return written;
}

// What kept the key file from being read or made, for the operator to put right: most often its
// directory, which nothing in the suite creates.
std::string keyProblem(const std::string& path, int reason) {
    // "/etc/tyx/secret.key" gives "/etc/tyx", and a bare file name gives ".". A file directly
    // under "/" gives an empty directory, which skips the directory checks and leaves the message
    // to the reason.
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash);
    struct stat st {};
    const bool looked = !directory.empty() && ::stat(directory.c_str(), &st) == 0;
    // errno here is stat()'s; the key file's own error came in as `reason`, so stat() cannot
    // overwrite it.
    if (!directory.empty() && !looked && errno == ENOENT)
        return "каталог " + directory + " не существует";
    if (looked && !S_ISDIR(st.st_mode))
        return directory + " не каталог";
    return reason ? std::string(std::strerror(reason)) : std::string("в файле нет ключа");
}

std::string toBase64(const std::vector<unsigned char>& bytes) {
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), base64Variant), '\0');
    ::sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), base64Variant);
    text.resize(text.size() - 1); // the terminating NUL
    return text;
}

bool fromBase64(std::string_view text, std::vector<unsigned char>& bytes) {
    if (text.empty())
        return false;
    // Base64 decodes to fewer bytes than it has characters, so the text's size is room enough: 64
    // characters give at most 48 bytes. The real length is set afterwards.
    bytes.resize(text.size());
    std::size_t length = 0;
    // With no end pointer passed, libsodium refuses the text if anything but base64 follows.
    if (::sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                            nullptr, base64Variant) != 0)
        return false;
    bytes.resize(length);
    return true;
}

} // namespace

std::string systemSettingsDirectory() {
    const char* fromEnvironment = std::getenv("TYX_SYSCONFDIR");
    // A variable that is set but empty counts as not set.
    return fromEnvironment && *fromEnvironment ? fromEnvironment : TYX_DEFAULT_SYSCONFDIR;
}

std::string secretKeyPath() {
    const char* fromEnvironment = std::getenv("TYX_SECRET_KEY");
    if (fromEnvironment && *fromEnvironment)
        return fromEnvironment;
    return systemSettingsDirectory() + "/secret.key";
}

bool protectPassword(std::string_view password, std::string& stored, std::string* problem) {
    SecretKey key{};
    const std::string path = secretKeyPath();
    if (!sodiumReady()) {
        if (problem)
            *problem = "библиотека шифрования не запускается";
        return false;
    }
    if (!(readKey(path, key) || createKey(path, key))) {
        if (problem)
            *problem = keyProblem(path, errno);
        return false;
    }
    // Layout: nonce (24 bytes), MAC (16), then as many bytes as the password has. A password of 8
    // bytes makes a box of 48 and 64 base64 characters. The nonce is random, so protecting the
    // same password twice gives different texts.
    std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                                   password.size());
    ::randombytes_buf(box.data(), crypto_secretbox_NONCEBYTES);
    ::crypto_secretbox_easy(box.data() + crypto_secretbox_NONCEBYTES,
                            reinterpret_cast<const unsigned char*>(password.data()),
                            password.size(), box.data(), key.data());
    ::sodium_memzero(key.data(), key.size());
    stored = std::string(protectedPasswordPrefix) + toBase64(box);
    return true;
}

std::string unprotectPassword(std::string_view stored) {
    if (!stored.starts_with(protectedPasswordPrefix) || !sodiumReady())
        return std::string(stored);
    std::vector<unsigned char> box;
    SecretKey key{};
    // Anything under 40 bytes cannot hold a nonce and a MAC, and would make the unsigned
    // subtraction for the password's length wrap around.
    if (!fromBase64(stored.substr(protectedPasswordPrefix.size()), box) ||
        box.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
        return std::string(stored);
    if (!readKey(secretKeyPath(), key)) {
        // The protected text is no password: a service that logged in with it would fail with
        // no clue. Typically the key belongs to whoever protected first (mode 0600).
        const int reason = errno;
        ActivityLog::writeRepeatable("The protected password cannot be read: key file '" +
                                     secretKeyPath() +
                                     "': " + (reason ? std::strerror(reason) : "not a key"));
        return "";
    }
    std::string password(box.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES,
                         '\0');
    // The nonce is read back from the front of the box. A wrong key or a changed byte fails the
    // MAC check.
    const bool opened = ::crypto_secretbox_open_easy(
                            reinterpret_cast<unsigned char*>(password.data()),
                            box.data() + crypto_secretbox_NONCEBYTES,
                            box.size() - crypto_secretbox_NONCEBYTES, box.data(), key.data()) == 0;
    ::sodium_memzero(key.data(), key.size());
    return opened ? password : std::string(stored);
}
