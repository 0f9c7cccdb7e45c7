// Waveform files kept open from block to block, so that a block costs its write and no open,
// path walk and close. At most keptFileLimit() files stay open; the one written longest ago is
// closed first. A kept file that has been removed meanwhile (trimming, an operator) is noticed by
// its link count and opened again by its path, which then finds it gone. The writer's thread
// uses them (or another while the writer is parked).
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

// The descriptor of the existing file at `path`, open for writing, its length and the device
// it lies on; -1 (errno set) when it cannot be opened. The descriptor stays the cache's.
int keptFileForWriting(const std::string& path, off_t& length, dev_t& device);

// Hands a descriptor of the file at `path` to the cache (a new segment file's), closing the one
// it may have had for that path.
void keepFile(const std::string& path, int fd);

// Closes the file at `path` if it is kept: before it is removed, after a write failed on it, at
// the end of its segment.
void closeKeptFile(const std::string& path);

// Closes every kept file (a reload, the end of storing).
void closeKeptFiles();

// How many files may stay open: half of what the process may open beyond a reserve (the soft
// limit raised toward the hard one first), at least 1, at most 4096.
std::size_t keptFileLimit();
