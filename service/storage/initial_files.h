// The disk-loop files of the configuration, created at their full size when missing.
#pragma once

// For every channel of every group whose FILE_ key names a disk-loop file that does not exist:
// creates <[DATA] DIR>/<STATION>/<name> as SIZEMB blocks of 1048576 "0" characters and logs
// "File created (%s)". Reads the configuration file itself. A file that cannot be created is
// skipped; a name that is not a plain file name is refused with a log line.
void createInitialFiles();
