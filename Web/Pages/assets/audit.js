import { ApiError, apiJson } from "./api.js";
import { isoUtc, parseUtc } from "./format.js";
import { element, showMessage } from "./ui.js";

const PAGE_SIZE = 25;

const table = document.querySelector("#audit-table tbody");
const summary = document.getElementById("audit-summary");
const message = document.getElementById("audit-message");
const empty = document.getElementById("audit-empty");
const form = document.getElementById("audit-filter");
const actorInput = document.getElementById("audit-actor");
const kindSelect = document.getElementById("audit-kind");
const newer = document.getElementById("audit-newer");
const older = document.getElementById("audit-older");

// What is shown: kept in the address, so a reload or a shared link shows the same page.
let view = readView();

function readView() {
  const params = new URLSearchParams(window.location.search);
  const page = Number.parseInt(params.get("page") ?? "1", 10);
  return { page: Number.isInteger(page) && page > 0 ? page : 1, actor: params.get("actor") ?? "", kind: params.get("kind") ?? "" };
}

function viewQuery(target) {
  const params = new URLSearchParams();
  if (target.page > 1) params.set("page", String(target.page));
  if (target.actor !== "") params.set("actor", target.actor);
  if (target.kind !== "") params.set("kind", target.kind);
  return params;
}

function cell(label, content) {
  const td = element("td", { attributes: { "data-label": label } });
  td.append(content);
  return td;
}

function entryRow(entry) {
  const when = parseUtc(entry.timeUtc);
  return element("tr", { attributes: { "data-entry-id": String(entry.id), "data-kind": entry.kind } }, [
    cell("Time (UTC)", element("time", { text: when === null ? "" : isoUtc(when), attributes: { datetime: entry.timeUtc ?? "" } })),
    cell("Operator", element("span", { text: entry.actor })),
    cell("Address", element("code", { text: entry.address === "" ? "-" : entry.address })),
    cell("Kind", element("span", { text: entry.kind, className: "badge" + (/^(sign-in|setup)-/.test(entry.kind) ? " bad" : "") })),
    cell("Details", element("span", { text: entry.detail })),
  ]);
}

function fillKinds(kinds) {
  if (kindSelect.options.length > 1) return;
  for (const kind of kinds) kindSelect.append(element("option", { text: kind, attributes: { value: kind } }));
}

async function load({ focusTable = false } = {}) {
  const params = viewQuery(view);
  params.set("pageSize", String(PAGE_SIZE));
  if (!params.has("page")) params.set("page", "1");
  let answer;
  try {
    answer = await apiJson("GET", "/api/audit?" + params.toString());
  } catch (error) {
    if (error instanceof ApiError && error.status === 401) return;
    showMessage(message, error.message, "error");
    return;
  }
  showMessage(message, "");
  fillKinds(answer.kinds);
  actorInput.value = view.actor;
  kindSelect.value = view.kind;
  table.replaceChildren(...answer.entries.map(entryRow));
  const pages = Math.max(1, Math.ceil(answer.total / PAGE_SIZE));
  const first = answer.total === 0 ? 0 : (view.page - 1) * PAGE_SIZE + 1;
  const last = (view.page - 1) * PAGE_SIZE + answer.entries.length;
  summary.textContent = answer.total === 0
    ? "No entries."
    : "Entries " + first + " to " + last + " of " + answer.total + " (page " + view.page + " of " + pages + ").";
  empty.hidden = answer.entries.length !== 0;
  newer.disabled = view.page <= 1;
  older.disabled = view.page >= pages;
  if (focusTable) document.getElementById("audit-heading").focus();
}

function go(target, options) {
  view = target;
  const query = viewQuery(view).toString();
  window.history.pushState(null, "", "/audit" + (query === "" ? "" : "?" + query));
  load(options);
}

async function start() {
  try {
    const me = await apiJson("GET", "/api/me");
    document.getElementById("current-user").textContent = me.username ?? "(unknown)";
    document.getElementById("current-role").textContent = me.role ?? "no role";
  } catch (error) {
    if (!(error instanceof ApiError) || error.status !== 401) showMessage(message, error.message, "error");
    return;
  }
  document.getElementById("audit-heading").tabIndex = -1;
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    go({ page: 1, actor: actorInput.value.trim(), kind: kindSelect.value });
  });
  document.getElementById("audit-clear").addEventListener("click", () => go({ page: 1, actor: "", kind: "" }));
  newer.addEventListener("click", () => go({ ...view, page: view.page - 1 }, { focusTable: true }));
  older.addEventListener("click", () => go({ ...view, page: view.page + 1 }, { focusTable: true }));
  window.addEventListener("popstate", () => {
    view = readView();
    load();
  });
  load();
}

start();
