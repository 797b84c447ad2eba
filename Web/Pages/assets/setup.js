import { ApiError, api, apiJson } from "./api.js";
import { element, whileBusy } from "./ui.js";

const form = document.getElementById("setup-form");
const log = document.getElementById("setup-messages");

// Each answer is added to the list as it comes, newest last, so the operator
// sees the whole exchange (a wrong token, then a success).
function report(text, kind) {
  log.append(element("li", { text, attributes: { "data-kind": kind } }));
}

async function showSetupState() {
  try {
    const status = await apiJson("GET", "/api/auth/status", undefined, { redirectOn401: false });
    document.getElementById("already-set-up").hidden = status === null || status.hasUsers !== true;
  } catch {
    // The form still works; the notice is only a hint.
  }
}

function localProblem(values) {
  if (values.setupToken.trim() === "") return ["Enter the setup token.", "setupToken"];
  if (values.username.trim() === "") return ["Enter a user name.", "username"];
  if (values.password.trim() === "") return ["Enter a password.", "password"];
  if (values.password !== values.passwordAgain) return ["The two passwords differ.", "passwordAgain"];
  return null;
}

async function createAdministrator(event) {
  event.preventDefault();
  const values = {
    setupToken: form.elements.setupToken.value.trim(),
    username: form.elements.username.value,
    password: form.elements.password.value,
    passwordAgain: form.elements.passwordAgain.value,
  };
  const problem = localProblem(values);
  if (problem) {
    report(problem[0], "error");
    form.elements[problem[1]].focus();
    return;
  }
  await whileBusy(form, async () => {
    try {
      await api("POST", "/api/setup",
        { username: values.username, password: values.password, setupToken: values.setupToken },
        { redirectOn401: false });
      report("Administrator '" + values.username + "' created. Opening the sign-in page...", "success");
      window.location.assign("/login.html?setup=done");
    } catch (error) {
      if (!(error instanceof ApiError)) throw error;
      report(error.message, "error");
    }
  });
}

form.addEventListener("submit", createAdministrator);
showSetupState();
