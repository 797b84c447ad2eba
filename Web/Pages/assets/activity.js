// The dashboard's charts: logins, heartbeats and one shard's queries and
// heartbeats per minute, from the appliance's counts of the last 24 hours,
// drawn with uPlot (copied into /assets/vendor by the install step).
import { apiJson } from "./api.js";

const COLOURS = { blue: "#1f5fbf", green: "#17703a", red: "#a4262c", amber: "#8a5300", grey: "#4a5566", purple: "#6b3fa0" };
const CHARTS = {
  logins: {
    title: "Logins",
    series: [["started", "Started", COLOURS.blue], ["completed", "Completed by a choice", COLOURS.green],
      ["allRefused", "Every shard refused", COLOURS.red]],
  },
  heartbeats: {
    title: "Heartbeats",
    series: [["accepted", "Accepted", COLOURS.green], ["refused", "Refused", COLOURS.red]],
  },
  shard: {
    title: "Queries and heartbeats",
    series: [["queriesAccepted", "Queries accepted", COLOURS.green], ["queriesRefused", "Queries refused", COLOURS.amber],
      ["queriesFailed", "Queries failed", COLOURS.red], ["heartbeatsAccepted", "Heartbeats accepted", COLOURS.blue],
      ["heartbeatsRefused", "Heartbeats refused", COLOURS.grey], ["loginsPaced", "Logins paced", COLOURS.purple]],
  },
};

const section = document.getElementById("activity");
const span = document.getElementById("activity-span");
const shardPicker = document.getElementById("activity-shard");
const message = document.getElementById("activity-message");
const plots = new Map();
let library = null;
let latest = null;
let shardSeries = null;

function chartLibrary() {
  library ??= import("./vendor/uplot/uPlot.esm.js").then((module) => module.default);
  return library;
}

// The last `minutes` of a per-minute answer as uPlot's columns: times in seconds, then each series.
function columns(perMinute, chart, minutes) {
  const first = Date.parse(perMinute.firstMinuteUtc) / 1000;
  const skip = Math.max(0, perMinute.minutes - minutes);
  const times = [];
  for (let i = skip; i < perMinute.minutes; i++) times.push(first + i * 60);
  return [times, ...chart.series.map(([key]) => (perMinute.counts[key] ?? []).slice(skip))];
}

function summary(data, chart, minutes) {
  const totals = chart.series.map(([, label], i) => label + " " + data[i + 1].reduce((sum, n) => sum + n, 0));
  return chart.title + " in the last " + (minutes === 60 ? "hour" : "24 hours") + ": " + totals.join(", ") + ".";
}

function width(container) {
  return Math.max(240, container.clientWidth);
}

async function draw(name, chart, perMinute) {
  const container = document.getElementById(name + "-chart");
  const caption = document.getElementById(name + "-chart-summary");
  const minutes = Number(span.value);
  const data = columns(perMinute, chart, minutes);
  caption.textContent = summary(data, chart, minutes);
  const uPlot = await chartLibrary();
  const existing = plots.get(name);
  if (existing) {
    existing.setData(data);
    return;
  }
  const options = {
    width: width(container),
    height: 180,
    scales: { x: { time: true }, y: { range: (self, min, max) => [0, Math.max(4, max)] } },
    axes: [{ stroke: COLOURS.grey }, { stroke: COLOURS.grey, size: 48 }],
    series: [{ label: "Minute" }, ...chart.series.map(([, label, stroke]) => ({
      label, stroke, width: 2, points: { show: false },
    }))],
  };
  const plot = new uPlot(options, data, container);
  plots.set(name, plot);
  new ResizeObserver(() => plot.setSize({ width: width(container), height: 180 })).observe(container);
}

function fillPicker(shardIds) {
  const chosen = shardPicker.value;
  const options = shardIds.map((id) => {
    const option = document.createElement("option");
    option.value = id;
    option.textContent = id;
    return option;
  });
  shardPicker.replaceChildren(...options);
  if (shardIds.includes(chosen)) shardPicker.value = chosen;
  document.getElementById("activity-shard-box").hidden = shardIds.length === 0;
}

async function loadShardSeries() {
  const id = shardPicker.value;
  if (id === "") return;
  try {
    const answer = await apiJson("GET", "/api/shards/" + encodeURIComponent(id) + "/activity");
    shardSeries = answer.perMinute;
    await draw("shard", CHARTS.shard, shardSeries);
  } catch (error) {
    if (error.status !== 401) showProblem("Activity of shard " + id + ": " + error.message);
  }
}

function showProblem(text) {
  message.textContent = text;
  message.dataset.kind = "error";
  message.hidden = false;
}

async function redraw() {
  if (latest === null) return;
  try {
    await draw("logins", CHARTS.logins, latest.logins);
    await draw("heartbeats", CHARTS.heartbeats, latest.heartbeats);
    if (shardSeries !== null) await draw("shard", CHARTS.shard, shardSeries);
    message.hidden = true;
  } catch (error) {
    showProblem("The charts could not be drawn (" + error.message + "); the counts above are still current.");
  }
}

// Called with every refresh of the shard list: the activity answer (null
// when the appliance keeps none) and the shards to offer.
export async function showActivity(activity, shardIds) {
  if (!section) return;
  section.hidden = activity === null;
  if (activity === null) return;
  latest = activity;
  fillPicker(shardIds);
  await redraw();
  await loadShardSeries();
}

if (section) {
  span.addEventListener("change", () => redraw());
  shardPicker.addEventListener("change", () => loadShardSeries());
}
