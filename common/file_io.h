// Whole reads and writes of file descriptors (a read or write may take less than asked, or be
// interrupted), and a descriptor that closes itself.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <unistd.h>

// Writes all n bytes at the current position. False when any is missing.
bool writeFully(int fd, const void* bytes, std::size_t n);
// Writes all n bytes at `offset`, leaving the file position alone.
bool writeFullyAt(int fd, const void* bytes, std::size_t n, off_t offset);
// Closes a file that was written to: 0 when the writes (`written`) and the close worked, else the
// errno of the first failure, the writes' before the close's. Call it right after the writes.
int closeAfterWrites(int fd, bool written);

// Reads the rest of the file into `out`. False when a read fails.
bool readAll(int fd, std::string& out);

// Owns a descriptor: closes it when it goes, unless close() did already.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

  private:
    int fd_;
};
