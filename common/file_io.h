// Whole writes to file descriptors: a write may take less than asked, or be interrupted.
#pragma once

#include <cstddef>
#include <sys/types.h>

// Writes all n bytes at the current position. False when any is missing.
bool writeFully(int fd, const void* bytes, std::size_t n);
// Writes all n bytes at `offset`, leaving the file position alone.
bool writeFullyAt(int fd, const void* bytes, std::size_t n, off_t offset);
// Closes a file that was written to: 0 when the writes (`written`) and the close worked, else the
// errno of the first failure, the writes' before the close's. Call it right after the writes.
int closeAfterWrites(int fd, bool written);
