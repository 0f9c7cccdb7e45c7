#include "support/postgres_outage.h"

#include <unistd.h>

namespace {

// pg_ctl of the newest server installed, as the cluster's owner: the server refuses to run as
// root, and scripts/pg-cluster gives clusters to "postgres" when the tests run as root.
std::string pgControl(const PostgresServer& server, const std::string& arguments) {
    const std::string asOwner = ::geteuid() == 0 ? "runuser -u postgres -- " : "";
    return "bindir=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1) && " + asOwner +
           "\"$bindir/pg_ctl\" -D " + shellQuoted(server.directory + "/data") + " " + arguments +
           " >/dev/null 2>&1";
}

} // namespace

bool stopPostgres(const PostgresServer& server) {
    return runShell(pgControl(server, "-w -m fast stop")) == 0;
}

bool startPostgres(const PostgresServer& server) {
    const std::string options = "-p " + server.port + " -c listen_addresses=" + server.host +
                                " -k " + server.directory + " -c fsync=off";
    return runShell(pgControl(server, "-l " + shellQuoted(server.directory + "/server.log") +
                                          " -w -t 60 -o " + shellQuoted(options) + " start")) == 0;
}
