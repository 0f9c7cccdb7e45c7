// The station service: the stations of SITE with their channels of SITECHAN, at the network,
// station or channel level, as text or StationXML 1.1. An epoch starts at the first stored sample
// of its channels (FILELIST) and stays open.
#pragma once

#include "tools/tyxws/fdsn_request.h"
#include "tools/tyxws/ws_answer.h"
#include "tools/tyxws/ws_catalogue.h"

const AllowedNames& stationNames();

WsAnswer answerStation(const FdsnRequest& request, const SchemaRegistry& registry,
                       const ServedCodes& codes, const std::string& version);
