// The station-channel table SITECHAN, asked the same way by the service and the editor.
#pragma once

#include "dblib/sql_statement.h"

#include <string>
#include <vector>

// SITECHAN's rows of one station (SPS NULL as 0), asked once for all of its channels. ok with the
// rows (none included); error when the statement could not run (logged when `logFailure`).
struct SitechanRow {
    std::string code;
    double rate = 0;
};
SqlResult findSitechanRows(const std::string& station, std::vector<SitechanRow>& rows,
                           bool logFailure);
// The rate of `code` among those rows (`asked`: what findSitechanRows said): ok with the first
// row's rate; noData: no row of that code (codes compared as given, blanks included); error: the
// rows could not be asked for.
SqlResult sitechanRateIn(const std::vector<SitechanRow>& rows, SqlResult asked,
                         const std::string& code, double& rate);

// The distinct stations of SITECHAN, and the distinct channels of one station, each cut to
// `capacity` characters; empty when the statement cannot run.
std::vector<std::string> sitechanStations(std::size_t capacity);
std::vector<std::string> sitechanChannels(const std::string& station, std::size_t capacity);
