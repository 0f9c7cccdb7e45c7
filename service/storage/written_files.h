// What the waveform files hold since their file systems were last synced. The samples of a batch
// must be on the disk before the catalogue commit that describes them: a power cut must never
// leave a row (or a resume time after it) that promises samples the disk does not hold.
//
// One syncfs() per file system that took samples replaces an fdatasync() per file and an fsync()
// per directory with new entries: with a thousand channels a batch writes a thousand files, which
// syncfs writes back in one pass with one journal commit, in about a third of the time and of
// the CPU of a thousand fdatasyncs (bench/sync_bench). It also makes the new files' and
// directories' names durable. While the worker goes on storing, a thread of this module starts the
// write-back of what has piled up, so that the sync at the commit finds most of it on the disk
// already. Used by the writer's thread (or another while the writer is parked).
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

// The file `fd` at `path` on `device` has just taken `bytes` of samples or header. False (errno
// set) when no handle on its file system can be had and the file could not be synced at once
// instead: its write then counts as failed.
bool noteFileWritten(int fd, dev_t device, const std::string& path, std::size_t bytes);
// The same for a file whose device is not known yet (one just created).
bool noteFileWritten(int fd, const std::string& path, std::size_t bytes);

// The directory at `path` has just been made: its name waits for the sync of the file system
// of the directory it lies in. False (errno set) as above; then that directory is synced at once.
bool noteDirectoryMade(const std::string& path);

// Brings everything noted since the last sync to the disk. True when it is there (also when
// nothing was noted); false with errno set when a file system reported a failure, and then the
// files noted stay to be synced again.
bool syncWrittenFiles();

// Whether anything was noted since the last sync.
bool filesWaitForSync();
