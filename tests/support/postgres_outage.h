// Taking a test cluster away and bringing it back on the same port, so that a client that keeps
// its data-source settings finds it again (scripts/pg-cluster restarts at once; an outage needs
// the two halves apart).
#pragma once

#include "support/odbc_fixture.h"

// pg_ctl stop -m fast on the cluster's data directory; true once it is down.
bool stopPostgres(const PostgresServer& server);
// Starts the stopped cluster with the settings it had; true once it accepts connections.
bool startPostgres(const PostgresServer& server);
