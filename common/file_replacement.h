// A file's text replaced whole, so that readers and a crash only ever see the old or the new
// file and two writers never lose each other's changes: a read-modify-write under an exclusive
// lock on the file's directory, written to a temporary file, synced and renamed over the
// original. The settings files are written this way.
#pragma once

#include <functional>
#include <string>

// What replaceFileText did: refused (the directory could not be locked, the file not read or
// not written to by its permissions; nothing tried), unchanged (the new text is the old one;
// nothing written), written, or writeFailed (tried; the old file stands).
enum class Replacement { refused, unchanged, written, writeFailed };

// Replaces the text of `file` (through a symbolic link, the file it names) with what `edit`
// makes of its current text ("" for a file that does not exist yet, which is then created).
Replacement replaceFileText(const std::string& file,
                            const std::function<std::string(const std::string&)>& edit);
