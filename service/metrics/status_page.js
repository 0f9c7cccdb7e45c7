// The status page: /status fetched every few seconds and shown as the service's state and a row
// per channel. Plain DOM, no framework, nothing from another origin (the page's policy forbids it).
"use strict";

const refreshMilliseconds = 2000;

// A field the service does not send (an older build) reads as null, as "none yet" does.
function field(record, name) {
  const value = record[name];
  return value === undefined ? null : value;
}

// "2026-12-29 21:49:17" in UTC, or a dash.
function utcText(seconds) {
  if (seconds === null || !(seconds > 0)) return "—";
  return new Date(seconds * 1000).toISOString().slice(0, 19).replace("T", " ");
}

function durationText(seconds) {
  if (seconds === null) return "—";
  const s = Math.max(0, Math.round(seconds));
  if (s < 120) return s + " s";
  if (s < 7200) return Math.floor(s / 60) + " min " + (s % 60) + " s";
  if (s < 172800) return Math.floor(s / 3600) + " h " + Math.floor((s % 3600) / 60) + " min";
  return Math.floor(s / 86400) + " d " + Math.floor((s % 86400) / 3600) + " h";
}

// Latency against the channel's block length: a block is stored whole, so up to one block of
// delay is normal and two mean a block is missing.
function latencyClass(latency, block) {
  if (latency === null) return "none";
  if (!(block > 0)) return "fresh";
  if (latency < block) return "fresh";
  if (latency <= 2 * block) return "late";
  return "stale";
}

function latencyOf(c) {
  const committed = field(c, "last_committed_time");
  const latency = field(c, "latency_seconds");
  // Before the committed times, the service sent a latency of 0 for "no sample yet".
  if (committed === null && !(field(c, "last_sample_time") > 0)) return null;
  return latency;
}

function isBehind(c, anyHasLatency) {
  const latency = latencyOf(c);
  if (latency === null) return anyHasLatency;
  const block = field(c, "block_seconds");
  return block > 0 && latency > 2 * block;
}

function cell(row, text, className) {
  const td = document.createElement("td");
  td.textContent = text;
  if (className) td.className = className;
  row.appendChild(td);
  return td;
}

function channelRow(c, anyHasLatency) {
  const row = document.createElement("tr");
  row.dataset.channel = c.station + "." + c.channel + "." + c.group;
  const behind = isBehind(c, anyHasLatency);
  if (behind) {
    row.className = "behind";
    row.title = "This channel has fallen behind";
  }
  cell(row, behind ? "▲" : "", "flag");
  cell(row, c.station, "station");
  cell(row, c.channel, "channel");
  cell(row, String(c.group), "group number");
  const mode = field(c, "file_mode");
  cell(row, mode === "loop" || mode === "segment" ? mode : "—", "mode");
  const received = field(c, "last_received_time") ?? field(c, "last_sample_time");
  cell(row, utcText(received), "received time");
  cell(row, utcText(field(c, "last_committed_time")), "committed time");
  const latency = latencyOf(c);
  const latencyCell = cell(row, durationText(latency), "latency " + latencyClass(latency, field(c, "block_seconds")));
  if (field(c, "block_seconds") > 0) latencyCell.title = "block length " + durationText(c.block_seconds);
  cell(row, (field(c, "samples_stored") ?? 0).toLocaleString("en-US"), "samples number");
  const fileErrors = field(c, "file_write_errors") ?? 0;
  const catalogueErrors = field(c, "catalogue_errors") ?? 0;
  const errors = fileErrors + catalogueErrors;
  const errorsCell = cell(row, String(errors), "errors number" + (errors > 0 ? " some" : ""));
  errorsCell.title = fileErrors + " writing files, " + catalogueErrors + " in the catalogue";
  return row;
}

function stateOf(status) {
  const state = field(status, "state");
  if (state !== null) return state;
  return status.connected ? "connected" : "connecting";
}

function stateClass(state) {
  if (state === "connected") return "good";
  if (state === "cannot connect" || state === "storing fails") return "bad";
  return "busy";
}

function show(status) {
  document.body.classList.remove("gone");
  document.getElementById("unreachable").hidden = true;
  document.getElementById("version").textContent = status.version ?? "";
  const state = stateOf(status);
  const stateElement = document.getElementById("state");
  stateElement.textContent = state;
  stateElement.className = "state " + stateClass(state);
  document.getElementById("server").textContent = status.server || "—";
  document.getElementById("uptime").textContent = durationText(field(status, "uptime_seconds"));
  document.getElementById("reconnects").textContent = String(field(status, "reconnects") ?? "—");
  document.getElementById("reloads").textContent = String(field(status, "reloads") ?? "—");
  const lastError = document.getElementById("last-error");
  const errorText = field(status, "last_error");
  lastError.hidden = errorText === null;
  if (errorText !== null)
    lastError.textContent = "Last error (" + utcText(field(status, "last_error_time")) + " UTC): " + errorText;

  const channels = status.channels ?? [];
  const anyHasLatency = channels.some((c) => latencyOf(c) !== null);
  const body = document.querySelector("#channels tbody");
  body.replaceChildren(...channels.map((c) => channelRow(c, anyHasLatency)));
  document.getElementById("empty").hidden = channels.length > 0;
  document.getElementById("updated").textContent = utcText(field(status, "time")) + " UTC";
}

function showUnreachable(reason) {
  document.body.classList.add("gone");
  const banner = document.getElementById("unreachable");
  banner.textContent = "Cannot reach /status (" + reason + "): the service may have stopped. " +
    "Still trying every " + refreshMilliseconds / 1000 + " s; the figures below are from the last answer.";
  banner.hidden = false;
}

async function refresh() {
  try {
    const response = await fetch("/status", { cache: "no-store" });
    if (!response.ok) throw new Error("HTTP " + response.status);
    show(await response.json());
  } catch (error) {
    showUnreachable(error.message);
  }
  setTimeout(refresh, refreshMilliseconds);
}

document.getElementById("period").textContent = String(refreshMilliseconds / 1000);
refresh();
