// Which channels are stored in disk-loop mode, and the name of their loop file: what tarvik.ini's
// group sections say of a channel's FILE_ key, and whether that file exists below the station
// directory. The writer asks for every block, so the ini's answers are kept (see the source).
#pragma once

#include <string>

// True when the channel is to be stored in disk-loop mode.
bool isDiskLoopFilePresent(const std::string& station, const std::string& code);

// The name of the channel's disk-loop file: its FILE_ value in the station's last group section
// (the default "<station>_<code>.DAT" where that section has none), "" without a section. A value
// that is not a plain file name is refused (logged once) and reads as "".
std::string loopFileName(const std::string& station, const std::string& code);
