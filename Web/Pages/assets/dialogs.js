// Modal questions as native dialogs: the browser keeps the keyboard focus
// inside them and Escape cancels.

export function confirmAction(title, text, confirmLabel) {
  const dialog = document.getElementById("confirm-dialog");
  document.getElementById("confirm-title").textContent = title;
  document.getElementById("confirm-text").textContent = text;
  document.getElementById("confirm-ok").textContent = confirmLabel;
  return new Promise((resolve) => {
    dialog.returnValue = "";
    dialog.addEventListener("close", () => resolve(dialog.returnValue === "confirm"), { once: true });
    dialog.showModal();
    document.getElementById("confirm-cancel").focus();
  });
}

export function askNewPassword(username) {
  const dialog = document.getElementById("password-dialog");
  const form = document.getElementById("password-form");
  const message = document.getElementById("password-message");
  document.getElementById("password-user").textContent = username;
  form.reset();
  message.hidden = true;

  function check(event) {
    if (event.submitter?.value !== "confirm") return;
    const password = form.elements.password.value;
    const problem = password.trim() === "" ? "Enter a password."
      : password !== form.elements.passwordAgain.value ? "The two passwords differ." : "";
    if (problem !== "") {
      event.preventDefault();
      message.textContent = problem;
      message.hidden = false;
      form.elements.password.focus();
    }
  }

  return new Promise((resolve) => {
    dialog.returnValue = "";
    form.addEventListener("submit", check);
    dialog.addEventListener("close", () => {
      form.removeEventListener("submit", check);
      const password = form.elements.password.value;
      form.reset();
      resolve(dialog.returnValue === "confirm" ? password : null);
    }, { once: true });
    dialog.showModal();
    form.elements.password.focus();
  });
}
