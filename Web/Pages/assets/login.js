import { ApiError, api, apiJson } from "./api.js";
import { returnUrlFromQuery } from "./return-url.js";
import { clearMessage, showMessage, whileBusy } from "./ui.js";

const form = document.getElementById("login-form");
const message = document.getElementById("login-message");

async function showSetupState() {
  if (new URLSearchParams(window.location.search).get("setup") === "done") {
    document.getElementById("setup-done").hidden = false;
  }
  try {
    const status = await apiJson("GET", "/api/auth/status", undefined, { redirectOn401: false });
    document.getElementById("setup-needed").hidden = status === null || status.hasUsers !== false;
  } catch {
    // The form still works; the notice is only a hint.
  }
}

async function signIn(event) {
  event.preventDefault();
  const username = form.elements.username.value;
  const password = form.elements.password.value;
  if (username.trim() === "" || password === "") {
    showMessage(message, "Enter your user name and password.", "error");
    (username.trim() === "" ? form.elements.username : form.elements.password).focus();
    return;
  }
  clearMessage(message);
  await whileBusy(form, async () => {
    try {
      await api("POST", "/api/login", { username, password }, { redirectOn401: false });
      showMessage(message, "Signed in. Opening the dashboard...", "success");
      window.location.assign(returnUrlFromQuery());
    } catch (error) {
      if (!(error instanceof ApiError)) throw error;
      const text = error.status === 401 ? "The user name or password is wrong, or the account is disabled." : error.message;
      showMessage(message, text, "error");
      form.elements.password.value = "";
    }
  });
  if (!message.hidden && message.dataset.kind === "error") form.elements.password.focus();
}

form.addEventListener("submit", signIn);
showSetupState();
