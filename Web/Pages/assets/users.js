import { ApiError, api, apiJson } from "./api.js";
import { askNewPassword } from "./dialogs.js";
import { formatWhen, isoUtc, parseUtc } from "./format.js";
import { renderKeepingFocus } from "./tables.js";
import { clearMessage, element, showMessage, whileBusy } from "./ui.js";

const table = document.querySelector("#users-table tbody");
const message = document.getElementById("users-message");
const form = document.getElementById("create-user-form");
const formMessage = document.getElementById("create-user-message");

let session = null;
let users = [];

export function startUsers(current) {
  session = current;
  form.addEventListener("submit", createUser);
  loadUsers();
}

async function loadUsers() {
  try {
    users = await apiJson("GET", "/api/users");
  } catch (error) {
    if (error instanceof ApiError && error.status !== 401) showMessage(message, error.message, "error");
    return;
  }
  renderKeepingFocus(table, users.map(userRow));
}

function cell(label, content) {
  const td = element("td", { attributes: { "data-label": label } });
  td.append(content);
  return td;
}

function userRow(user) {
  const lastLogin = parseUtc(user.lastLoginUtc);
  const name = element("span", { text: user.username });
  if (user.username === session.username) name.append(element("span", { text: " (you)", className: "hint" }));
  return element("tr", { attributes: { "data-user-id": String(user.id), "data-username": user.username } }, [
    cell("User name", name),
    cell("Role", element("span", { text: user.role, className: "badge " + (user.role === "SuperAdmin" ? "strong" : "muted") })),
    cell("Account", element("span", { text: user.enabled ? "Enabled" : "Disabled", className: "badge " + (user.enabled ? "good" : "bad") })),
    cell("Last sign-in", element("span", {
      text: formatWhen(lastLogin), attributes: lastLogin === null ? {} : { title: isoUtc(lastLogin) } })),
    cell("Actions", userActions(user)),
  ]);
}

function userButton(user, key, label, handler, className = "") {
  const button = element("button", {
    text: label,
    className,
    attributes: { type: "button", "data-focus-key": user.id + ":" + key, "aria-label": label + " " + user.username },
  });
  button.addEventListener("click", () => handler(user));
  return button;
}

function userActions(user) {
  const box = element("div", { className: "row-actions" });
  box.append(user.enabled
    ? userButton(user, "enabled", "Disable", (u) => change(u, "disable", "disabled"), "warn")
    : userButton(user, "enabled", "Enable", (u) => change(u, "enable", "enabled")));
  box.append(user.role === "SuperAdmin"
    ? userButton(user, "role", "Demote to Admin", (u) => change(u, "demote", "demoted to Admin"))
    : userButton(user, "role", "Promote to SuperAdmin", (u) => change(u, "promote", "promoted to SuperAdmin")));
  box.append(userButton(user, "password", "Reset password", resetPassword));
  return box;
}

function userPath(user, action) {
  return "/api/users/" + encodeURIComponent(String(user.id)) + "/" + action;
}

function reportFailure(error, user) {
  if (!(error instanceof ApiError)) throw error;
  const text = error.status === 404 ? "Operator '" + user.username + "' no longer exists; the list is reloaded." : error.message;
  showMessage(message, text, "error");
}

async function change(user, action, done) {
  clearMessage(message);
  try {
    await api("POST", userPath(user, action));
    showMessage(message, "Operator '" + user.username + "' " + done + ".", "success");
  } catch (error) {
    reportFailure(error, user);
  }
  await loadUsers();
}

async function resetPassword(user) {
  const password = await askNewPassword(user.username);
  const again = table.querySelector('[data-focus-key="' + user.id + ':password"]');
  if (password === null) {
    again?.focus();
    return;
  }
  clearMessage(message);
  try {
    await api("POST", userPath(user, "reset-password"), { password });
    showMessage(message, "Password of '" + user.username + "' changed.", "success");
  } catch (error) {
    reportFailure(error, user);
  }
  again?.focus();
  await loadUsers();
}

async function createUser(event) {
  event.preventDefault();
  const f = form.elements;
  const username = f.username.value.trim();
  let problem = null;
  if (username === "") problem = ["Enter a user name.", f.username];
  else if (users.some((u) => u.username === username)) problem = ["An operator named '" + username + "' already exists.", f.username];
  else if (f.password.value.trim() === "") problem = ["Enter a password.", f.password];
  else if (f.password.value !== f.passwordAgain.value) problem = ["The two passwords differ.", f.passwordAgain];
  if (problem) {
    showMessage(formMessage, problem[0], "error");
    problem[1].focus();
    return;
  }
  clearMessage(formMessage);
  await whileBusy(form, async () => {
    try {
      await api("POST", "/api/users", { username, password: f.password.value });
      showMessage(formMessage, "Operator '" + username + "' added with the Admin role.", "success");
      form.reset();
    } catch (error) {
      if (error instanceof ApiError) showMessage(formMessage, error.message, "error");
      else throw error;
    }
  });
  await loadUsers();
}
