// Whether files can be made in the data directory, and what went wrong with storing there last.
// The start and every reload look at the directory first, so that a directory that cannot take
// a file is in the log before the first block; the failures of storing blocks keep the problem
// known until a block is stored again.
#pragma once

#include <string>

// What keeps `path` from taking files: "" when it is a directory (made, one level, when it is
// missing) in which a file can be created and removed; otherwise the log line, which names the
// directory and the reason.
std::string dataDirectoryFault(const std::string& path);

// At start and at each reload: the data path of the data source is looked at; a fault is
// logged and becomes the problem below, a sound directory clears it. True when sound.
bool checkDataDirectory();

// A storing failure on a file or directory of the data path, `line` naming it with its reason:
// logged as a failure that repeats with every block (a broken directory fails them all), and
// kept as the problem below.
void reportStorageFailure(const std::string& line);

// A block is stored: the problem is over.
void clearStorageProblem();

// The last data-directory problem, "" when storing works; for the service's status. Safe from
// any thread.
std::string dataDirectoryProblem();
