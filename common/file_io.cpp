#include "common/file_io.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Repeats `writeSome(from, count, done)` until all n bytes are out; a short write is resumed,
// an interrupted one retried.
template <typename WriteSome> bool writeAll(const void* bytes, std::size_t n, WriteSome writeSome) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t w = writeSome(p + done, n - done, done);
        if (w < 0 && errno == EINTR)
            continue;
        // Zero ends the loop as well, since repeating a write without progress might never finish.
        if (w <= 0)
            return false;
        done += static_cast<std::size_t>(w);
    }
    return true;
}

} // namespace

bool writeFully(int fd, const void* bytes, std::size_t n) {
    return writeAll(bytes, n, [fd](const unsigned char* from, std::size_t count, std::size_t) {
        return ::write(fd, from, count);
    });
}

bool writeFullyAt(int fd, const void* bytes, std::size_t n, off_t offset) {
    return writeAll(bytes, n,
                    [fd, offset](const unsigned char* from, std::size_t count, std::size_t done) {
                        // With 300 of 1000 bytes written at offset 4096, the next call starts at
                        // 4396.
                        return ::pwrite(fd, from, count, offset + static_cast<off_t>(done));
                    });
}

int closeAfterWrites(int fd, bool written) {
    // Saved first, because ::close may overwrite errno.
    const int writeError = errno;
    const int closeError = ::close(fd) == 0 ? 0 : errno;
    if (!written)
        return writeError != 0 ? writeError : EIO;
    return closeError;
}

// Reads straight into the string: the files are read whole for every call, so one copy counts.
bool readAll(int fd, std::string& out) {
    struct stat st {};
    std::size_t expected = 0;
    if (::fstat(fd, &st) == 0 && st.st_size > 0)
        expected = static_cast<std::size_t>(st.st_size);
    out.resize(expected + 1); // one byte more shows that the file has not grown
    std::size_t used = 0;
    for (;;) {
        if (used == out.size())
            out.resize(out.size() * 2);
        const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        used += static_cast<std::size_t>(n);
    }
    out.resize(used);
    return true;
}
