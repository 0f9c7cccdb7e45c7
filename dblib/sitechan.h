// The station-channel table SITECHAN, asked the same way by the service and the editor.
#pragma once

#include "dblib/sql_statement.h"

#include <string>
#include <vector>

// SITECHAN's rate of a station's channel. ok: a row was found (`rate` 0 when its SPS is NULL);
// noData: none; error: the statement could not run (the driver's message is logged when
// `logFailure`). The codes are compared as given, blanks included.
SqlResult findSitechanRate(const std::string& station, const std::string& code, double& rate,
                           bool logFailure);

// The distinct stations of SITECHAN, and the distinct channels of one station, each cut to
// `capacity` characters; empty when the statement cannot run.
std::vector<std::string> sitechanStations(std::size_t capacity);
std::vector<std::string> sitechanChannels(const std::string& station, std::size_t capacity);
