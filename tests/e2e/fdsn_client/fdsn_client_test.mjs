// tyxws read by seisplotjs's FDSN clients: writes what they made of the answers into OUT as one
// JSON document for the C++ test to compare with the simulator and the catalogue (standard output
// gets seisplotjs's own log).
// usage: node fdsn_client_test.mjs OUT PORT NET STA CHA START END
import { DOMParser, Element } from "@xmldom/xmldom";
import { writeFileSync } from "node:fs";

// seisplotjs's node bundle still defines its browser elements, parses StationXML with the
// browser's DOMParser and sends a referrer that is no URL, which node's fetch refuses: node gets
// stand-ins before it loads.
const nodeFetch = globalThis.fetch;
globalThis.fetch = (url, init = {}) => {
  const { referrer, ...rest } = init; // eslint-disable-line no-unused-vars
  return nodeFetch(url, rest);
};
globalThis.HTMLElement = class {};
globalThis.HTMLDivElement = class extends globalThis.HTMLElement {};
globalThis.customElements = { define() {}, get() {} };
globalThis.DOMParser = DOMParser;
globalThis.Element = Element;
globalThis.window = globalThis;
const sp = await import("seisplotjs");

const [out, port, net, sta, cha, start, end] = process.argv.slice(2);
const host = "127.0.0.1";

function configure(query) {
  return query
    .protocol("http")
    .port(Number(port))
    .networkCode(net)
    .stationCode(sta)
    .locationCode("--")
    .channelCode(cha)
    .startTime(start)
    .endTime(end);
}

const records = await configure(new sp.fdsndataselect.DataSelectQuery(host)).queryDataRecords();
const spans = await configure(new sp.fdsnavailability.AvailabilityQuery(host)).query();
const networks = await new sp.fdsnstation.StationQuery(host)
  .protocol("http")
  .port(Number(port))
  .networkCode(net)
  .stationCode(sta)
  .queryChannels();

const seconds = (t) => t.toMillis() / 1000;
const summary = JSON.stringify({
    records: records.map((r) => ({
      channel: r.header.chanCode,
      start: seconds(r.header.startTime),
      rate: r.header.sampleRate,
      samples: Array.from(r.decompress()),
    })),
    spans: spans.map((s) => ({
      channel: s.channelCode,
      start: seconds(s.startTime),
      end: seconds(s.endTime),
    })),
    stations: networks.flatMap((n) =>
      n.stations.map((s) => ({
        network: n.networkCode,
        station: s.stationCode,
        latitude: s.latitude,
        longitude: s.longitude,
        channels: s.channels.map((c) => c.channelCode),
      })),
    ),
  });
writeFileSync(out, summary);
// The clients leave timers and sockets behind that would keep node running.
process.exit(0);
