import { apiJson } from "./api.js";
import { showMessage } from "./ui.js";
import { startShards } from "./shards.js";
import { startSettings } from "./settings.js";
import { startUsers } from "./users.js";
import { startFirstSteps } from "./first-steps.js";

const pageMessage = document.getElementById("page-message");

async function start() {
  let me;
  try {
    me = await apiJson("GET", "/api/me");
  } catch (error) {
    if (error.status !== 401) showMessage(pageMessage, error.message, "error");
    return;
  }
  const superAdmin = me.role === "SuperAdmin";
  document.getElementById("current-user").textContent = me.username ?? "(unknown)";
  document.getElementById("current-role").textContent = me.role ?? "no role";
  // Controls an Admin may not use are removed, not just hidden.
  for (const node of document.querySelectorAll("[data-super-admin]")) {
    if (superAdmin) node.hidden = false;
    else node.remove();
  }
  const session = { username: me.username, superAdmin };
  startFirstSteps();
  startShards(session);
  startSettings();
  if (superAdmin) startUsers(session);
}

start();
