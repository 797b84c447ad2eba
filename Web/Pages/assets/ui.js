// Small helpers shared by the pages: status messages and busy buttons.

export function showMessage(region, text, kind = "info") {
  region.textContent = text;
  region.dataset.kind = kind;
  region.hidden = text === "";
}

export function clearMessage(region) {
  showMessage(region, "");
}

// Disables a form's controls while its request runs, so a double click sends
// nothing twice.
export async function whileBusy(form, work) {
  const controls = Array.from(form.elements).filter((element) => !element.disabled);
  const focused = document.activeElement;
  for (const element of controls) element.disabled = true;
  form.setAttribute("aria-busy", "true");
  try {
    return await work();
  } finally {
    for (const element of controls) element.disabled = false;
    form.removeAttribute("aria-busy");
    if (focused && form.contains(focused) && document.activeElement === document.body) focused.focus();
  }
}

export function element(tag, { text, className, attributes } = {}, children = []) {
  const node = document.createElement(tag);
  if (text !== undefined) node.textContent = text;
  if (className) node.className = className;
  for (const [name, value] of Object.entries(attributes || {})) node.setAttribute(name, value);
  for (const child of children) node.append(child);
  return node;
}
