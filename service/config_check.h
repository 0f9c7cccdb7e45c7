// tarvik --check-config: what the service would acquire with ./tarvik.ini and the database's
// SITECHAN, and every mistake it found, without acquiring anything.
#pragma once

#include <cstdio>

// Loads the configuration as the start does (the data source from the command line, tarvik.ini,
// TYX.ini and the defaults) and prints each group with its channels, their rates and where their
// blocks would go, then each problem as "error: <text>" or "warning: <text>", the texts the start
// logs. Writes no file: no log, no loop file, no resume time, no catalogue row; the catalogue is
// only asked for SITECHAN. A database that cannot be reached is an error, and the rest is still
// checked. Result: the exit status, 1 when an error was found, else 0.
int runConfigurationCheck(std::FILE* out);
