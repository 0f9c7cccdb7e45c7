// What tyxws reads of the catalogue, each worker thread on a connection of its own, with read-only
// statements whose values are all bound: the stored channels and their extents (FILELIST), the
// rows of a channel's stored spans, the stations (SITE) and their channels (SITECHAN).
#pragma once

#include "dblib/connection.h"
#include "dblib/schema_registry.h"

#include <limits>
#include <string>
#include <vector>

class DataSourceConnector;

// The network and location codes the store's channels are served under (the catalogue has
// neither): [EXPORT] NET and LOC of the settings file, as tyxexport takes them.
struct ServedCodes {
    std::string network = "XX";
    std::string location;
};

// The calling thread's own connection and the names it resolved.
struct WorkerCatalogue {
    DataSourceConnection connection;
    SchemaRegistry registry;
    bool opened = false;
    WorkerCatalogue() = default;
    ~WorkerCatalogue();
    WorkerCatalogue(const WorkerCatalogue&) = delete;
    WorkerCatalogue& operator=(const WorkerCatalogue&) = delete;
};

// The calling thread's catalogue, connected on first use and again when its connection has gone;
// null when the database cannot be reached.
const SchemaRegistry* workerCatalogue(DataSourceConnector& connector);

// A stored channel and the span from its first stored sample to its last.
struct StoredChannel {
    std::string station;
    std::string channel;
    double earliest = 0;
    double latest = 0;
};

// Without extents (each then unbounded) the database reads its index alone instead of every row.
bool readStoredChannels(const SchemaRegistry& registry, std::vector<StoredChannel>& channels,
                        bool withExtents = true);

// A row's span as availability reports it.
struct SpanRow {
    double start = 0;
    double duration = 0;
    double rate = 0;
    std::string updated; // LDDATE as the driver writes it
};

// The channel's rows reaching into [from, to), in time order; their update times only when asked
// (a text column for every row costs the SQLite driver as much as the rest).
bool readSpanRows(const SchemaRegistry& registry, const std::string& station,
                  const std::string& channel, double from, double to, bool withUpdates,
                  std::vector<SpanRow>& rows);

struct SiteRow {
    std::string station;
    double latitude = 0;
    double longitude = 0;
    double elevation = 0; // km
    std::string description;
};

struct SiteChannelRow {
    std::string station;
    std::string channel;
    double depth = 0; // km
    double latitude = 0;
    double longitude = 0;
    double rate = 0;
    double horizontalAngle = 0; // degrees from north
    double verticalAngle = 0;   // degrees from the vertical
    std::string description;
};

bool readSites(const SchemaRegistry& registry, std::vector<SiteRow>& sites);
bool readSiteChannels(const SchemaRegistry& registry, std::vector<SiteChannelRow>& channels);
