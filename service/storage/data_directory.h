// Whether files can be made in the data directory, and the failures of storing there. The start
// and every reload look at the directory first, so that a directory that cannot take a file is in
// the log and the service's state ("storing fails") before the first block.
#pragma once

#include <string>

// What keeps `path` from taking files: "" when it is a directory (made, one level, when it is
// missing) in which a file can be created and removed; otherwise the log line, which names the
// directory and the reason.
std::string dataDirectoryFault(const std::string& path);

// At start and at each reload: the data path of the data source is looked at; a fault is
// logged, becomes the service's last error and makes its state "storing fails" until a block is
// stored; a sound directory clears that state. True when sound.
bool checkDataDirectory();

// A storing failure on a file or directory of the data path, `line` naming it with its reason:
// logged as a failure that repeats with every block (a broken directory fails them all), counted
// as a file failure and kept as the service's last error.
void reportStorageFailure(const std::string& line);
