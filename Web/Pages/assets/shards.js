import { ApiError, api, apiJson } from "./api.js";
import { confirmAction } from "./dialogs.js";
import { LIVE_WINDOW_SECONDS, formatAge, formatWhen, isoUtc, parseUtc } from "./format.js";
import { clearMessage, element, showMessage, whileBusy } from "./ui.js";
import { renderKeepingFocus } from "./tables.js";
import { noteShardCount } from "./first-steps.js";
import { showActivity } from "./activity.js";

const REFRESH_MILLISECONDS = 10_000;
const TICK_MILLISECONDS = 1_000;
const EMULATORS = new Set(["RunUO", "ModernUO", "SharedDotNet"]);

const table = document.querySelector("#shards-table tbody");
const empty = document.getElementById("shards-empty");
const refreshed = document.getElementById("shards-refreshed");
const message = document.getElementById("shards-message");
const form = document.getElementById("create-shard-form");
const formMessage = document.getElementById("create-shard-message");
const formHeading = document.getElementById("shard-form-heading");
const cancelEdit = document.getElementById("shard-edit-cancel");
const TEXT_FIELDS = ["shardName", "description", "website", "discord", "era", "ruleset", "publicIp", "heartbeatAddress"];

let session = null;
let queue = Promise.resolve();
let pending = null;
// The last loaded list by id: what an edit starts from.
let saved = new Map();
let editing = null;
// The appliance's clock minus this computer's, from the last answer's Date.
let clockSkew = 0;

export function startShards(current) {
  session = current;
  document.getElementById("shards-refresh").addEventListener("click", () => refreshShards());
  form.addEventListener("submit", createShard);
  cancelEdit.addEventListener("click", () => {
    leaveEditing();
    clearMessage(formMessage);
    form.elements.shardId.focus();
  });
  document.getElementById("new-secret-copy").addEventListener("click", copySecret);
  document.getElementById("new-secret-dismiss").addEventListener("click", hideSecret);
  refreshShards();
  window.setInterval(() => refreshShards(), REFRESH_MILLISECONDS);
  window.setInterval(tickAges, TICK_MILLISECONDS);
}

// Ages count up between refreshes, against the appliance's clock.
function tickAges() {
  const now = Date.now() + clockSkew;
  for (const age of table.querySelectorAll("[data-since]")) {
    age.textContent = formatAge(Math.max(0, (now - Number(age.dataset.since)) / 1000));
  }
}

// One load at a time. A refresh asked for while one runs starts after it, so
// it shows what an action just changed; requests that wait share one load.
function refreshShards() {
  if (pending === null) {
    pending = queue.then(() => {
      pending = null;
      return loadShards();
    });
    queue = pending.catch(() => {});
  }
  return pending;
}

// What each shard did since start, by id in capitals as the appliance
// compares them; empty when the appliance keeps no activity.
async function loadActivity() {
  try {
    return await apiJson("GET", "/api/activity");
  } catch (error) {
    if (error.status === 404) return null;
    throw error;
  }
}

async function loadShards() {
  let response;
  let shards;
  let activity;
  try {
    [response, activity] = await Promise.all([api("GET", "/api/shards"), loadActivity()]);
    shards = await response.json();
  } catch (error) {
    if (error.status !== 401) refreshed.textContent = "Refresh failed: " + error.message;
    return;
  }
  // Ages are measured against the appliance's clock, not this computer's.
  const serverNow = Date.parse(response.headers.get("Date") ?? "");
  const now = Number.isNaN(serverNow) ? Date.now() : serverNow;
  clockSkew = now - Date.now();
  const seen = new Map((activity?.shards ?? []).map((entry) => [entry.shardId.toUpperCase(), entry]));
  saved = new Map(shards.map((shard) => [shard.shardId, shard]));
  renderKeepingFocus(table, shards.map((shard) => shardRow(shard, seen.get(shard.shardId.toUpperCase()), now)));
  showActivity(activity, shards.map((shard) => shard.shardId));
  empty.hidden = shards.length !== 0;
  noteShardCount(shards.length);
  refreshed.textContent = "Updated " + new Date().toLocaleTimeString() + ".";
}

function cell(label, content, className) {
  const td = element("td", { className, attributes: { "data-label": label } });
  td.append(content);
  return td;
}

function badge(text, kind) {
  return element("span", { text, className: "badge " + kind });
}

// An age that counts up in the page, with the time itself as its title.
function ageOf(when, now) {
  if (when === null) return element("span", { text: "never" });
  return element("span", {
    text: formatAge(Math.max(0, (now - when.getTime()) / 1000)),
    attributes: { title: formatWhen(when) + " (" + isoUtc(when) + ")", "data-since": String(when.getTime()) },
  });
}

// The last heartbeat since start has the players; the stored one, from
// before a restart, has only the load.
function loadAndPlayers(shard, activity) {
  const last = activity?.lastHeartbeat;
  if (last) return [last.loadPercent + " %", String(last.currentPlayers)];
  if (parseUtc(shard.lastHeartbeatUtc) === null) return ["never", "never"];
  return [String(shard.lastLoadPercent ?? 0) + " %", "not since start"];
}

function queryOutcome(query) {
  const outcome = { accepted: "accepted", refused: "refused", failed: "failed" }[query.outcome] ?? query.outcome;
  return outcome + (query.detail ? " (" + query.detail + ")" : "") + ", took " + query.durationMs.toFixed(1) + " ms";
}

function diagnosticLine(name, kind, parts) {
  return element("li", { className: kind, attributes: { "data-diagnostic": name } },
    [element("span", { text: name + ": " }), ...parts]);
}

// What went wrong lately, beside what went right: the appliance's own view
// of the shard since start.
function shardDiagnostics(activity, now) {
  const refusal = activity?.lastRefusedHeartbeat;
  const query = activity?.lastQuery;
  const lines = [
    refusal
      ? diagnosticLine("Refused heartbeat", "diagnostic-bad",
        [ageOf(parseUtc(refusal.timeUtc), now), ", " + refusal.reason + " (from " + refusal.sender + ")"])
      : diagnosticLine("Refused heartbeat", "", ["none since start"]),
    query
      // Most players have no account on most shards: a refusal is no fault.
      ? diagnosticLine("Last login query", query.outcome === "failed" ? "diagnostic-bad" : "",
        [ageOf(parseUtc(query.timeUtc), now), ", " + queryOutcome(query)])
      : diagnosticLine("Last login query", "", ["none since start"]),
  ];
  // Left out of logins over its budget: the appliance kept it from its own limiter.
  if (activity?.loginsPaced) {
    lines.push(diagnosticLine("Paced logins", "", [activity.loginsPaced + " since start, not asked: over its login budget"]));
  }
  return element("ul", { className: "shard-details shard-diagnostics" }, lines);
}

function shardRow(shard, activity, now) {
  const seen = parseUtc(shard.lastHeartbeatUtc);
  const ageSeconds = seen === null ? null : Math.max(0, (now - seen.getTime()) / 1000);
  // A revoked shard is refused at its next heartbeat, so it is not counted as online.
  const online = shard.enabled && ageSeconds !== null && ageSeconds <= LIVE_WINDOW_SECONDS;
  const [load, players] = loadAndPlayers(shard, activity);
  const row = element("tr", { attributes: { "data-shard-id": shard.shardId } }, [
    cell("Id", element("code", { text: shard.shardId })),
    cell("Name", shardName(shard, activity)),
    cell("Details", shardDetails(shard), "details"),
    cell("Authorised", shard.enabled ? badge("Authorised", "good") : badge("Revoked", "bad")),
    cell("Status", online ? badge("Online", "good") : badge("Offline", "muted"), "status"),
    cell("Last heartbeat", ageOf(seen, now), "heartbeat"),
    cell("Load", load, "load"),
    cell("Players", players, "players"),
    cell("Diagnostics", shardDiagnostics(activity, now), "diagnostics"),
    cell("Actions", shardActions(shard), "actions-cell"),
  ]);
  return row;
}

// A shard whose heartbeats are signed the legacy way can be impersonated by
// anyone who saw one of them.
function shardName(shard, activity) {
  const legacy = shard.sendsLegacyFrames === true || activity?.lastHeartbeat?.legacy === true;
  if (!legacy) return shard.shardName ?? "";
  return element("span", {}, [shard.shardName ?? "", " ",
    element("span", { text: "its bridge is older: install the current package", className: "badge bad",
      attributes: { "data-legacy-frames": "" } })]);
}

function filled(text) {
  return typeof text === "string" && text.trim() !== "";
}

// Where and how the shard runs always shows; the descriptive texts only when set.
function shardDetails(shard) {
  const address = filled(shard.publicIp) ? shard.publicIp : "no address";
  const facts = [
    ["Emulator", shard.emulatorType ?? "SharedDotNet"],
    ["Address", address + ", login port " + shard.loginPort + ", game port " + shard.gamePort],
    ["Directory", shard.publishDirectory ? "listed" : "not listed"],
    ["Login budget", (shard.loginBudget ?? "unlimited")
      + (shard.loginsPerMinute === null || shard.loginsPerMinute === undefined ? " (default)" : "")],
  ];
  if (filled(shard.heartbeatAddress)) facts.push(["Heartbeat address", shard.heartbeatAddress + " only"]);
  for (const [name, key] of [["Era", "era"], ["Ruleset", "ruleset"], ["Description", "description"],
    ["Website", "website"], ["Discord", "discord"]]) {
    if (filled(shard[key])) facts.push([name, shard[key]]);
  }
  return element("ul", { className: "shard-details" }, facts.map(([name, value]) =>
    element("li", { attributes: { "data-detail": name } }, [element("span", { text: name + ": " }), value])));
}

function actionButton(label, shard, key, handler, className = "") {
  const button = element("button", {
    text: label,
    className,
    attributes: { type: "button", "data-focus-key": shard.shardId + "\u0000" + key, "data-action": key,
      "aria-label": label + " " + shard.shardId },
  });
  button.addEventListener("click", () => handler(shard.shardId, button));
  return button;
}

function shardActions(shard) {
  const box = element("div", { className: "row-actions" });
  box.append(actionButton("Edit", shard, "edit", editShard));
  box.append(actionButton("Download package", shard, "download", downloadPackage));
  if (!shard.enabled) box.append(actionButton("Restore", shard, "toggle", restoreShard));
  if (session.superAdmin) {
    if (shard.enabled) box.append(actionButton("Revoke", shard, "toggle", revokeShard, "warn"));
    box.append(actionButton("Delete", shard, "delete", deleteShard, "danger"));
  }
  return box;
}

function shardPath(shardId, suffix = "") {
  return "/api/shards/" + encodeURIComponent(shardId) + suffix;
}

async function runOperation(method, path) {
  clearMessage(message);
  try {
    const result = await apiJson(method, path);
    showMessage(message, result?.message ?? "Done.", result?.success === false ? "error" : "success");
  } catch (error) {
    if (error instanceof ApiError) showMessage(message, error.message, "error");
    else throw error;
  }
  await refreshShards();
}

// A refresh while the question was open may have replaced the row.
function focusAgain(button) {
  const key = button.dataset.focusKey;
  const current = button.isConnected ? button
    : Array.from(table.querySelectorAll("[data-focus-key]")).find((candidate) => candidate.dataset.focusKey === key);
  current?.focus();
}

async function revokeShard(shardId, button) {
  const confirmed = await confirmAction("Revoke shard " + shardId + "?",
    "The shard '" + shardId + "' is refused at its next heartbeat and leaves the server list. "
    + "It keeps its secret: Restore authorises it again.", "Revoke shard");
  if (!confirmed) {
    focusAgain(button);
    return;
  }
  await runOperation("POST", shardPath(shardId, "/revoke"));
}

function restoreShard(shardId) {
  return runOperation("POST", shardPath(shardId, "/restore"));
}

async function deleteShard(shardId, button) {
  const confirmed = await confirmAction("Delete shard " + shardId + "?",
    "The shard '" + shardId + "' and its secret are removed for good. Its bridge stops being accepted; "
    + "adding the id again makes a new secret.", "Delete shard");
  if (!confirmed) {
    focusAgain(button);
    return;
  }
  await runOperation("DELETE", shardPath(shardId));
}

function fileNameOf(response, shardId) {
  const header = response.headers.get("Content-Disposition") ?? "";
  const encoded = /filename\*\s*=\s*UTF-8''([^;]+)/i.exec(header);
  if (encoded) {
    try {
      return decodeURIComponent(encoded[1].trim());
    } catch {
      // Fall through to the plain name.
    }
  }
  const plain = /filename\s*=\s*"([^"]*)"/i.exec(header);
  return plain ? plain[1] : shardId + "-FederationPackage.zip";
}

async function downloadPackage(shardId) {
  clearMessage(message);
  try {
    const response = await api("GET", "/api/packages/" + encodeURIComponent(shardId) + "/download");
    const blob = await response.blob();
    const name = fileNameOf(response, shardId);
    const url = URL.createObjectURL(blob);
    const link = element("a", { attributes: { href: url, download: name, hidden: "" } });
    document.body.append(link);
    link.click();
    link.remove();
    window.setTimeout(() => URL.revokeObjectURL(url), 60_000);
    showMessage(message, "Package " + name + " downloaded (" + blob.size + " bytes).", "success");
  } catch (error) {
    if (error instanceof ApiError) showMessage(message, "Package for '" + shardId + "': " + error.message, "error");
    else throw error;
  }
}

// The form starts from the saved details: a save sends every field, and one
// left blank would replace what is stored.
function editShard(shardId) {
  const shard = saved.get(shardId);
  if (shard === undefined) return;
  const f = form.elements;
  f.shardId.value = shardId;
  f.shardId.readOnly = true;
  for (const name of TEXT_FIELDS) f[name].value = shard[name] ?? "";
  f.emulatorType.value = EMULATORS.has(shard.emulatorType) ? shard.emulatorType : "SharedDotNet";
  f.loginPort.value = String(shard.loginPort ?? 2593);
  f.gamePort.value = String(shard.gamePort ?? 2593);
  f.loginsPerMinute.value = shard.loginsPerMinute === null || shard.loginsPerMinute === undefined
    ? "" : String(shard.loginsPerMinute);
  f.publishDirectory.checked = shard.publishDirectory !== false;
  editing = shardId;
  formHeading.textContent = "Edit shard " + shardId;
  cancelEdit.hidden = false;
  const older = shard.sendsLegacyFrames ? " Its bridge is older: install the current package." : "";
  showMessage(formMessage, "Editing '" + shardId + "': change what you need and save; its secret stays." + older,
    "info");
  f.shardName.scrollIntoView({ block: "center" });
  f.shardName.focus();
}

function leaveEditing() {
  editing = null;
  form.reset();
  form.elements.shardId.readOnly = false;
  formHeading.textContent = "Add a shard";
  cancelEdit.hidden = true;
}

function portOf(field, label) {
  const text = field.value.trim();
  if (!/^\d+$/.test(text) || Number(text) < 1 || Number(text) > 65535) {
    return [null, label + " must be a whole number from 1 to 65535."];
  }
  return [Number(text), null];
}

// Blank is the emulator's default (null).
function budgetOf(field) {
  const text = field.value.trim();
  if (text === "") return [null, null];
  if (!/^\d+$/.test(text) || Number(text) > 100000) {
    return [null, "Login budget must be a whole number from 0 (no limit) to 100000, or blank for the default."];
  }
  return [Number(text), null];
}

function shardRequest() {
  const f = form.elements;
  if (f.shardId.value.trim() === "") return [null, "Enter the shard id.", f.shardId];
  if (f.shardName.value.trim() === "") return [null, "Enter the shard name.", f.shardName];
  const [loginPort, loginProblem] = portOf(f.loginPort, "Login port");
  if (loginProblem) return [null, loginProblem, f.loginPort];
  const [gamePort, gameProblem] = portOf(f.gamePort, "Game port");
  if (gameProblem) return [null, gameProblem, f.gamePort];
  const [loginsPerMinute, budgetProblem] = budgetOf(f.loginsPerMinute);
  if (budgetProblem) return [null, budgetProblem, f.loginsPerMinute];
  const emulatorType = EMULATORS.has(f.emulatorType.value) ? f.emulatorType.value : "SharedDotNet";
  return [{
    shardId: f.shardId.value.trim(),
    shardName: f.shardName.value.trim(),
    description: f.description.value,
    website: f.website.value.trim(),
    discord: f.discord.value.trim(),
    era: f.era.value.trim(),
    ruleset: f.ruleset.value.trim(),
    publishDirectory: f.publishDirectory.checked,
    emulatorType,
    publicIp: f.publicIp.value.trim(),
    heartbeatAddress: f.heartbeatAddress.value.trim(),
    loginPort,
    gamePort,
    loginsPerMinute,
  }, null, null];
}

async function createShard(event) {
  event.preventDefault();
  const [request, problem, field] = shardRequest();
  if (problem) {
    showMessage(formMessage, problem, "error");
    field.focus();
    return;
  }
  clearMessage(formMessage);
  await whileBusy(form, async () => {
    try {
      const known = editing !== null || saved.has(request.shardId);
      const created = await apiJson("POST", "/api/shards", request);
      leaveEditing();
      showMessage(formMessage, "Shard '" + created.shardId + "' saved.", "success");
      // A shard that existed keeps its secret, which its owner already has.
      if (!known) showSecret(created.shardId, created.secretKey);
    } catch (error) {
      if (error instanceof ApiError) showMessage(formMessage, error.message, "error");
      else throw error;
    }
  });
  await refreshShards();
}

function showSecret(shardId, secret) {
  const card = document.getElementById("new-secret");
  document.getElementById("new-secret-shard").textContent = shardId;
  document.getElementById("new-secret-value").value = secret;
  document.getElementById("new-secret-copied").textContent = "";
  card.hidden = false;
  card.focus();
}

function hideSecret() {
  document.getElementById("new-secret-value").value = "";
  document.getElementById("new-secret").hidden = true;
  form.elements.shardId.focus();
}

async function copySecret() {
  const field = document.getElementById("new-secret-value");
  const status = document.getElementById("new-secret-copied");
  try {
    // The asynchronous clipboard exists only on HTTPS or loopback pages.
    if (navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(field.value);
    } else {
      field.select();
      if (!document.execCommand("copy")) throw new Error("copy refused");
    }
    status.textContent = "Copied to the clipboard.";
  } catch {
    field.select();
    status.textContent = "The browser refused to copy: the secret is selected, press Ctrl+C to copy it.";
  }
}
