// Tables are rebuilt on every refresh; the keyboard focus goes back to the
// button with the same key, so an operator tabbing through a row keeps his
// place when the list refreshes under him.
export function renderKeepingFocus(tbody, rows) {
  const active = document.activeElement;
  const key = active && tbody.contains(active) ? active.dataset.focusKey : undefined;
  tbody.replaceChildren(...rows);
  if (key === undefined) return;
  for (const candidate of tbody.querySelectorAll("[data-focus-key]")) {
    if (candidate.dataset.focusKey === key) {
      candidate.focus();
      return;
    }
  }
}
