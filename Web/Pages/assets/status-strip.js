// The dashboard's status strip: what the appliance is doing, from GET /api/status.
import { apiJson } from "./api.js";
import { formatWhen, parseUtc } from "./format.js";

const REFRESH_MS = 10000;
const REFUSAL_NAMES = {
  sessions_per_address: "sessions per address", session_limit: "session cap", rate: "logins per minute",
  failures: "failures per address and name", name_pace: "failures per name",
};
const KIND_NAMES = { client_sessions: "Client sessions", shard_connections: "Shard connections", web: "Web connections" };

function formatUptime(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  const days = Math.floor(s / 86400), hours = Math.floor((s % 86400) / 3600), minutes = Math.floor((s % 3600) / 60);
  if (days > 0) return days + " d " + hours + " h";
  if (hours > 0) return hours + " h " + minutes + " min";
  return minutes + " min " + (s % 60) + " s";
}

function item(term, ...details) {
  const wrapper = document.createElement("div");
  const dt = document.createElement("dt");
  dt.textContent = term;
  wrapper.append(dt);
  for (const detail of details) {
    const dd = document.createElement("dd");
    if (typeof detail === "string") dd.textContent = detail;
    else dd.append(detail);
    wrapper.append(dd);
  }
  return wrapper;
}

function listenerLine(listener) {
  const line = document.createElement("span");
  line.className = listener.state === "listening" ? "status-ok" : "status-bad";
  line.textContent = listener.name + ": " + listener.state +
    (listener.address ? " on " + listener.address : "") + (listener.error ? " (" + listener.error + ")" : "");
  return line;
}

function render(list, status) {
  const directoryTime = parseUtc(status.directory.timeUtc);
  list.replaceChildren(
    item("Version", status.version),
    item("Up for", formatUptime(status.uptimeSeconds)),
    item("Listeners", ...status.listeners.map(listenerLine)),
    item("Connections", ...status.connections.map((c) => (KIND_NAMES[c.kind] ?? c.kind) + ": " + c.current + " of " + c.limit)),
    item("Shards", status.activeShards + " online of " +
      (status.authorisedShards === null ? "(key store unreadable)" : status.authorisedShards + " authorised")),
    item("Players online", String(status.playersOnline)),
    item("Game clients refused", Object.entries(status.clientRefusals ?? {})
      .map(([reason, count]) => (REFUSAL_NAMES[reason] ?? reason) + ": " + count).join(", ")),
    item("Directory", status.directory.result + (directoryTime ? " (" + formatWhen(directoryTime) + ")" : "")),
  );
}

async function refresh(list, note) {
  try {
    render(list, await apiJson("GET", "/api/status"));
    note.textContent = "Updated " + formatWhen(new Date()) + ".";
  } catch (error) {
    if (error.status !== 401) note.textContent = "Status not available: " + error.message;
  }
}

const list = document.getElementById("status-list");
const note = document.getElementById("status-refreshed");
if (list && note) {
  refresh(list, note);
  setInterval(() => refresh(list, note), REFRESH_MS);
}
