// The command line as one table: each row names an option, its argument, what it sets and its
// line of the usage text, so that the parser and the usage cannot drift apart.
#include "tools/nrts-sim/sim_config.h"
#include "tools/nrts-sim/sim_ring.h"
#include "tools/nrts-sim/simulator.h"

#include <algorithm>
#include <array>
#include <map>

namespace {

// What the options set. The --chan channels take the sample settings of the whole command line,
// wherever they stand, so they are made only after the last option.
struct OptionDraft {
    // This is the caller's own object: setters write straight into it, so a command line refused
    // halfway leaves the options before the bad one set.
    SimOptions& options;
    std::vector<std::string> chans;
    std::string config;
    int wordSize = 4;
    bool compress = false;
    bool hostOrder = true;
    bool help = false;
};

// Sets the draft from the option's argument (empty for a flag). False: the argument is bad.
using OptionSetter = bool (*)(OptionDraft&, const std::string&);

// A row is a heading (name, argument and set all null), a flag, or an option with an argument.
// Only a heading may leave `set` null, since parseSimOptions() calls it untested for the row it
// finds.
struct OptionRow {
    const char* name;     // nullptr: a heading line of the usage text
    const char* argument; // nullptr: a flag, which takes no argument
    OptionSetter set;
    const char* help; // lines after the first stand under the first; nullptr: told in another's
};

// The field is a template argument, so each use in the table is a plain function of its own that
// fits OptionSetter. No range is checked here; an option with limits needs its own lambda.
template <int SimOptions::*field> bool setInt(OptionDraft& d, const std::string& v) {
    return parseInt(v, d.options.*field);
}

template <std::string SimOptions::*field> bool setText(OptionDraft& d, const std::string& v) {
    d.options.*field = v;
    return true;
}

template <std::optional<double> SimOptions::*field>
bool setTime(OptionDraft& d, const std::string& v) {
    // Parsed into a local first, so that a bad text leaves the optional as it was.
    double t = 0;
    return parseDouble(v, t) && ((d.options.*field = t), true);
}

bool parseMalformation(const std::string& text, Malformation& m) {
    // A new word must also go into the help text of --malformed, which lists them by hand. For an
    // unknown word `m` keeps its value.
    static const std::map<std::string, Malformation> names = {
        {"unknown-kind", Malformation::unknownKind},
        {"oversized-length", Malformation::oversizedLength},
        {"bad-index", Malformation::badIndex},
        {"truncated", Malformation::truncated},
        {"count-over", Malformation::countOverLimit},
        {"long-value", Malformation::longValue},
        {"bad-compression", Malformation::badCompression},
        {"negative-length", Malformation::negativeLength},
        {"data-too-long", Malformation::dataTooLong},
        {"status", Malformation::status},
        {"bad-microseconds", Malformation::badMicroseconds},
        {"before-1970", Malformation::before1970},
        {"future", Malformation::future},
    };
    const auto found = names.find(text);
    if (found == names.end())
        return false;
    m = found->second;
    return true;
}

// "M:S" of --gap-every and --overlap-every.
bool parseEvery(const std::string& text, int& every, double& seconds) {
    // "5:2.5" splits at index 1 into every = 5 and seconds = 2.5. "0:2" is refused, "5:0" is not.
    const std::size_t colon = text.find(':');
    // The colon test must come first: npos + 1 wraps to 0, and the second substr() would take the
    // whole text for the seconds.
    return colon != std::string::npos && parseInt(text.substr(0, colon), every) && every > 0 &&
           parseDouble(text.substr(colon + 1), seconds) && seconds >= 0;
}

// The rows stand in the order of the usage text, and the heading row parts the faults from the
// rest. The parser looks rows up by name, so their order does not matter to it.
const auto optionRows = std::to_array<OptionRow>({
    {"--host", "H", setText<&SimOptions::host>, "address to listen on (default 127.0.0.1)"},
    {"--port", "P",
     [](OptionDraft& d, const std::string& v) {
         // The number lands in options.port before its range is tested; for 70000 it is the false
         // returned here that ends the parse.
         return parseInt(v, d.options.port) && d.options.port >= 0 && d.options.port <= 65535;
     },
     "port (default 14002; 0 picks a free one)"},
    {"--chan", "STA.CHA:SPS",
     [](OptionDraft& d, const std::string& v) {
         d.chans.push_back(v);
         return true;
     },
     "serve a channel (repeatable)"},
    {"--config", "FILE",
     [](OptionDraft& d, const std::string& v) {
         // A second --config replaces the first, while --chan adds up.
         d.config = v;
         return true;
     },
     "channel lines: STA.CHA sps=20 word=4 order=host|swapped\n"
     "compress=0|1 second=NAME calib=X calper=Y"},
    {"--compress", nullptr,
     [](OptionDraft& d, const std::string&) {
         d.compress = true;
         return true;
     },
     "--chan channels send compressed samples"},
    {"--word-size", "2|4",
     [](OptionDraft& d, const std::string& v) {
         return parseInt(v, d.wordSize) && (d.wordSize == 2 || d.wordSize == 4);
     },
     "--chan channels' sample size (default 4)"},
    {"--byte-order", "host|swapped",
     [](OptionDraft& d, const std::string& v) {
         // The comma expression stores the choice and then yields true, so that "swapped", which
         // stores false, is not taken for a bad argument.
         return (v == "host" || v == "swapped") && ((d.hostOrder = v == "host"), true);
     },
     "--chan channels' plain sample order"},
    {"--packet-samples", "N",
     [](OptionDraft& d, const std::string& v) {
         int& n = d.options.packetSamples;
         return parseInt(v, n) && n > 0 && n <= 1024;
     },
     "samples per data message (default 100)"},
    {"--fast", nullptr,
     [](OptionDraft& d, const std::string&) {
         d.options.fast = true;
         return true;
     },
     "send from the begin time to --end at once, then the end code"},
    {"--end", "T", setTime<&SimOptions::end>, "fast mode's end time (seconds since 1970)"},
    {"--from", "T", setTime<&SimOptions::from>,
     "begin time for channels requested from -1 (default now)"},
    {"--summary", "FILE", setText<&SimOptions::summaryPath>,
     "write per channel: first and last sample time, count"},
    {"--ring", "DIR", setText<&SimOptions::ringDirectory>,
     "keep each fast stream in DIR and serve it from there\n"
     "to the next client that asks the same (no faults)"},
    {nullptr, nullptr, nullptr, "faults (counted in data messages per connection):"},
    {"--refuse", "N", setInt<&SimOptions::refuseConnections>,
     "answer the first N connections with status 13"},
    {"--fault-connections", "N", setInt<&SimOptions::faultConnections>,
     "apply the faults below to the first N connections only"},
    {"--end-after", "K", setInt<&SimOptions::endAfter>, "send the end code after K messages"},
    {"--silent-after", "K", setInt<&SimOptions::silentAfter>,
     "send nothing more after K messages, keep the socket open"},
    {"--close-after", "K", setInt<&SimOptions::closeAfter>,
     "reset the connection after K messages"},
    {"--kind3-every", "M", setInt<&SimOptions::kind3Every>,
     "send a kind-3 message after every M data messages"},
    {"--status0-every", "M", setInt<&SimOptions::status0Every>,
     "send an announcement of status 0 after every M messages"},
    {"--gap-every", "M:S",
     [](OptionDraft& d, const std::string& v) {
         return parseEvery(v, d.options.gapEvery, d.options.gapSeconds);
     },
     "skip S seconds of a channel after every M of its messages"},
    {"--overlap-every", "M:S",
     [](OptionDraft& d, const std::string& v) {
         return parseEvery(v, d.options.overlapEvery, d.options.overlapSeconds);
     },
     "go back S seconds likewise"},
    {"--malformed", "KIND",
     [](OptionDraft& d, const std::string& v) { return parseMalformation(v, d.options.malformed); },
     "after --malformed-after K messages (default 0) send one of\n"
     "unknown-kind oversized-length bad-index truncated count-over\n"
     "long-value bad-compression negative-length data-too-long status\n"
     "bad-microseconds before-1970 future (values no server means)"},
    {"--malformed-after", "K", setInt<&SimOptions::malformedAfter>, nullptr},
    {"--status-code", "C", setInt<&SimOptions::statusCode>,
     "the code of --malformed status (default 99)"},
    {"--help", nullptr,
     [](OptionDraft& d, const std::string&) {
         d.help = true;
         return true;
     },
     "this text"},
});

// Where the help texts start in the usage, past the indent and the option with its argument.
constexpr std::size_t helpColumn = 23;

const OptionRow* findOption(const std::string& name) {
    const auto found = std::find_if(optionRows.begin(), optionRows.end(), [&](const OptionRow& r) {
        // The null test keeps the heading row out: comparing a std::string with a null pointer is
        // undefined.
        return r.name != nullptr && name == r.name;
    });
    return found == optionRows.end() ? nullptr : &*found;
}

// The --chan channels with the sample settings of the draft, then those of --config.
bool makeChannels(const OptionDraft& d, std::string& error) {
    for (const std::string& chan : d.chans) {
        SimChannel c;
        // Without a colon, npos makes substr() take the whole text as the code, and the rate stays
        // at SimChannel's default.
        const std::size_t colon = chan.find(':');
        if (!splitCode(chan.substr(0, colon), c) ||
            (colon != std::string::npos &&
             !(parseDouble(chan.substr(colon + 1), c.samplesPerSecond) &&
               c.samplesPerSecond > 0))) {
            error = "bad --chan " + chan + " (STA.CHA:SPS, codes of at most 7 characters)";
            return false;
        }
        c.wordSize = d.wordSize;
        c.compressed = d.compress;
        c.hostOrder = d.hostOrder;
        d.options.channels.push_back(c);
    }
    // No --config counts as success. Otherwise readSimConfig() gets the list that already holds
    // the --chan channels, and its verdict is the result.
    return d.config.empty() || readSimConfig(d.config, d.options.channels, error);
}

} // namespace

std::string simUsage() {
    std::string text = "usage: nrts-sim [options]\n"
                       "A small NRTS data server for demos, tests and benchmarks.\n"
                       "\n";
    for (const OptionRow& row : optionRows) {
        if (row.name == nullptr) {
            text += row.help;
            text += '\n';
            continue;
        }
        // Such an option is parsed like the others but gets no line: --malformed-after is told
        // under --malformed.
        if (row.help == nullptr)
            continue;
        std::string option = std::string("  ") + row.name;
        if (row.argument != nullptr)
            option += std::string(" ") + row.argument;
        // "  --port P" has 10 characters and gets 13 spaces, up to column 23. "
        // --fault-connections N" fills all 23, so it gets the least gap of 2 and its help starts
        // at 25.
        const std::size_t gap = option.size() + 2 > helpColumn ? 2 : helpColumn - option.size();
        text += option + std::string(gap, ' ');
        for (const char* c = row.help; *c != '\0'; ++c) {
            text += *c;
            if (*c == '\n')
                text += std::string(helpColumn, ' ');
        }
        text += '\n';
    }
    return text + "Prints \"LISTENING <host> <port>\" once it listens; SIGTERM or SIGINT end it.\n";
}

// True with `helpAsked` set says only that the help was asked for: no channels are made and the
// closing checks are not run, so the caller must look at it before using `o`.
bool parseSimOptions(int argc, char** argv, SimOptions& o, std::string& error, bool& helpAsked) {
    helpAsked = false;
    OptionDraft draft{o, {}, {}};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The short form is known here alone; the table, and so the usage text, has only --help.
        const OptionRow* row = findOption(arg == "-h" ? "--help" : arg);
        std::string value;
        bool ok = row != nullptr;
        if (ok && row->argument != nullptr) {
            // The next word is the argument whatever it looks like: "--host --port" sets the host
            // to "--port". An option that needs one and stands last fails here.
            ok = i + 1 < argc;
            if (ok)
                value = argv[++i];
        }
        if (!ok || !row->set(draft, value)) {
            error = "bad or incomplete option: " + arg;
            return false;
        }
        // Tested after each option, so --help wins over anything wrong behind it, but not over a
        // bad option before it.
        if (draft.help) {
            helpAsked = true;
            return true;
        }
    }
    if (!makeChannels(draft, error))
        return false;
    if (o.channels.empty()) {
        error = "no channels: give --chan or --config";
        return false;
    }
    // This asks whether the time was given, not what it is: "--end 0" passes.
    if (o.fast && !o.end) {
        error = "--fast needs --end";
        return false;
    }
    // The refusal's text is also the verdict: an empty one means no objection, so success leaves
    // `error` empty.
    error = ringRefusal(o);
    return error.empty();
}
