// tyxws: the TYX store over the FDSN web services (dataselect, availability, station), read-only.
#include "common/profile.h"
#include "common/text_rules.h"
#include "dblib/data_source.h"
#include "tools/tyxexport/waveform_export.h"
#include "tools/tyxws/ws_server.h"

#include <charconv>
#include <cstdio>
#include <string>

namespace {

// Printed on standard output for --help and on standard error after a refusal. The sample and day
// limits in the text repeat the defaults of RequestLimits, so both have to change together.
const char* const usage =
    "usage: tyxws [--listen HOST:PORT] [--max-requests N] [--max-samples N] [--max-days D]\n"
    "             [--reclen 512|4096] [--access-log FILE] [ODBC=dsn [USER=u [PASSWORD=p "
    "[DATA=dir]]]]\n"
    "Serves the stored samples through the FDSN web services, version 1:\n"
    "  /fdsnws/dataselect/1/query          miniSEED 2 (GET and POST)\n"
    "  /fdsnws/availability/1/query|extent text, geocsv, json, request\n"
    "  /fdsnws/station/1/query             text or StationXML 1.1 from SITE and SITECHAN\n"
    "  /metrics                            the server's figures for Prometheus\n"
    "--listen        address to listen on (127.0.0.1:8080; port 0: one the system picks,\n"
    "                told on standard error)\n"
    "--max-requests  requests answered at once, each worker on a catalogue connection of its\n"
    "                own; more at once are refused with 503 (8)\n"
    "--max-samples   samples one dataselect request may ask for, 413 beyond (2000000000)\n"
    "--max-days      days of data one dataselect request may ask for, 413 beyond (400)\n"
    "--reclen        miniSEED record length (4096)\n"
    "--access-log    file the access log is appended to (standard error)\n"
    "The channels are served under [EXPORT] NET and LOC of tyxws.ini (XX and none), as\n"
    "tyxexport takes them; the data source comes from the command line (values as typed),\n"
    "tyxws.ini, TYX.ini or the defaults. Requests are logged on standard error.\n";

// Gives status 2 for a bad command line or setting, apart from the 1 of a failed connection, so
// that a caller can return it directly.
int refuse(const std::string& why) {
    std::fprintf(stderr, "tyxws: %s\n%s", why.c_str(), usage);
    return 2;
}

// The whole text must be one number above zero that fits the type: in "8x" the reading stops
// before the x and the option is refused. from_chars skips no blanks and takes no plus sign. With
// a double, as --max-days uses it, a fraction such as 0.5 passes too.
template <typename Number> bool parseWhole(const std::string& text, Number& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value > 0;
}

bool parseListen(const std::string& text, ServerSettings& s) {
    // The last colon splits host and port, since an IPv6 address has colons of its own:
    // "[::1]:8080" splits at position 5 into "[::1]" and "8080".
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    s.host = text.substr(0, colon);
    // The brackets only part the address from the port; the host is kept as "::1".
    if (s.host.size() > 2 && s.host.front() == '[' && s.host.back() == ']')
        s.host = s.host.substr(1, s.host.size() - 2);
    const std::string port = text.substr(colon + 1);
    // Zero asks the system for a port and needs its own case, because parseWhole refuses it.
    if (port == "0")
        return s.port = 0, true;
    // 65535 is the highest TCP port.
    return parseWhole(port, s.port) && s.port < 65536;
}

// Returns -1 to go on, else the exit status.
int parseArguments(int argc, char** argv, ServerSettings& s) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
        // Such arguments are passed over here without a check.
        if (!arg.starts_with("--"))
            continue; // ODBC=, USER=, PASSWORD= and DATA= belong to the data source
        // Each option that gets this far takes the next argument as its value, even one that
        // starts with dashes itself.
        if (i + 1 >= argc)
            return refuse(arg + " needs a value");
        const std::string value = argv[++i];
        double days = 0;
        // The conditions do the parsing. When a value is good its condition is false and control
        // runs on down the chain, so the last branch has to name --listen, --max-requests and
        // --max-samples to keep them from being called unknown. A new option written in this form
        // must be added there as well.
        if (arg == "--listen" && !parseListen(value, s))
            return refuse("--listen takes HOST:PORT");
        else if (arg == "--max-requests" && !parseWhole(value, s.maxRequests))
            return refuse("--max-requests takes a number above 0");
        else if (arg == "--max-samples" && !parseWhole(value, s.limits.samples))
            return refuse("--max-samples takes a number above 0");
        else if (arg == "--max-days") {
            // Parsed into a local first because the limit is kept in seconds.
            if (!parseWhole(value, days))
                return refuse("--max-days takes a number above 0");
            s.limits.seconds = days * secondsPerDay;
        } else if (arg == "--reclen") {
            if (!parseWhole(value, s.recordLength) ||
                (s.recordLength != 512 && s.recordLength != 4096))
                return refuse("--reclen is 512 or 4096");
        } else if (arg == "--access-log")
            s.accessLog = value;
        else if (arg != "--listen" && arg != "--max-requests" && arg != "--max-samples")
            return refuse("unknown option " + arg);
    }
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    ServerSettings settings;
    // Zero after --help and 2 after a refusal both end the program here, before the data source is
    // touched.
    if (const int status = parseArguments(argc, argv, settings); status >= 0)
        return status;
    keepOdbcInstallerLoaded(); // the workers connect, each on its own thread
    DataSourceConnector connector(ProgramVariant::segmentLister);
    // Connecting before the server starts makes a wrong data source end the program at once with
    // status 1, instead of showing in the first request.
    if (!connector.openWithStoredSettings()) {
        std::fprintf(stderr, "tyxws: no connection to the data source\n");
        return 1;
    }
    const std::string file = connector.programSettingsPath();
    settings.codes.network = upperCased(readProfileString(file, "EXPORT", "NET", "XX", 15));
    settings.codes.location = upperCased(readProfileString(file, "EXPORT", "LOC", "", 15));
    // miniSEED 2 has two characters each for the network and the location code, so longer ones
    // could not be written into a record. An empty location is a valid code, an empty network is
    // not.
    if (settings.codes.network.empty() || settings.codes.network.size() > 2 ||
        settings.codes.location.size() > 2)
        return refuse("[EXPORT] NET has 1 or 2 characters, LOC at most 2");
    settings.dataPath = dataSourceSettings().dataPath;
    routeLibmseedMessages();
    // The main thread's connection only proved the data source; the workers open their own.
    releaseDataSourceConnection();
    return serveFdsn(settings, connector);
}
