import { ApiError, api, apiJson } from "./api.js";
import { formatWhen, isoUtc, parseUtc } from "./format.js";
import { clearMessage, showMessage, whileBusy } from "./ui.js";
import { notePublicHost } from "./first-steps.js";

const form = document.getElementById("settings-form");
const message = document.getElementById("settings-message");
const TEXT_FIELDS = ["applianceName", "description", "website", "discord", "publicHost"];

let applianceId = "";

export function startSettings() {
  form.addEventListener("submit", saveSettings);
  loadSettings();
}

function show(settings) {
  applianceId = settings.applianceId ?? "";
  document.getElementById("settings-id").textContent = applianceId;
  const updated = parseUtc(settings.lastUpdatedUtc);
  document.getElementById("settings-updated").textContent =
    updated === null ? "never" : formatWhen(updated) + " (" + isoUtc(updated) + ")";
  for (const name of TEXT_FIELDS) form.elements[name].value = settings[name] ?? "";
  form.elements.publishDirectory.checked = settings.publishDirectory === true;
  notePublicHost(settings.publicHost ?? "");
}

async function loadSettings() {
  try {
    show(await apiJson("GET", "/api/appliance/settings"));
  } catch (error) {
    if (error instanceof ApiError && error.status !== 401) showMessage(message, error.message, "error");
  }
}

async function saveSettings(event) {
  event.preventDefault();
  clearMessage(message);
  // Every editable property is sent: one left out would be reset to its default.
  const settings = { applianceId };
  for (const name of TEXT_FIELDS) settings[name] = form.elements[name].value.trim();
  settings.publishDirectory = form.elements.publishDirectory.checked;
  await whileBusy(form, async () => {
    try {
      await api("POST", "/api/appliance/settings", settings);
      show(await apiJson("GET", "/api/appliance/settings"));
      showMessage(message, "Settings saved.", "success");
    } catch (error) {
      if (error instanceof ApiError) showMessage(message, error.message, "error");
      else throw error;
    }
  });
}
