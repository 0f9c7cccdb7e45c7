// Space reserved ahead of a growing segment file. A segment file grows by a block at a time, and
// the file system would otherwise reserve and later allocate its blocks piece by piece, in every
// write and again in the batch's sync; with its next stretch allocated beforehand (fallocate
// without changing its length) both find the blocks there. What stays reserved past a file's end
// goes back when the file's descriptor is let go, and at the start for the files a kill left open.
#pragma once

#include <cstddef>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

// The stretch reserved at a time: with 4096 channels at most 1 GiB stands reserved.
inline constexpr off_t segmentReserveBytes = off_t{256} * 1024;

// Before `bytes` are written at `end` of the segment file `fd`: reserves the stretch of
// segmentReserveBytes they reach into, when it is a new one (or the file's first). A file system
// that cannot reserve leaves it to the write, which then allocates as it always would.
void reserveAhead(int fd, off_t end, std::size_t bytes);

// Gives back the space the file holds past its end; nothing when it holds none. By path, with
// the caller's look at the file (`st`), which it does not take again.
void releaseReserve(int fd);
void releaseReserve(const std::string& path, const struct stat& st);
