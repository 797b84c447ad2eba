// Where to go after signing in. Only a path on this site is honoured: it must
// start with exactly one "/", so "//evil.example" and "https://..." are
// refused. Backslashes and control characters are refused too, because
// browsers read "/\evil.example" and "/<tab>/evil.example" as "//evil.example".
// The path is then judged as the browser will have normalised it: dot
// segments ("/.//evil.example", "/%2e//evil.example") can leave a path that
// starts with "//", which the browser would take for another host.
export const DEFAULT_TARGET = "/dashboard";

export function safeReturnUrl(value, origin = window.location.origin) {
  if (typeof value !== "string" || value.length === 0) return DEFAULT_TARGET;
  if (value[0] !== "/" || value[1] === "/" || value.includes("\\")) return DEFAULT_TARGET;
  if (/[\u0000-\u001f\u007f]/.test(value)) return DEFAULT_TARGET;
  let resolved;
  try {
    resolved = new URL(value, origin);
  } catch {
    return DEFAULT_TARGET;
  }
  if (resolved.origin !== origin) return DEFAULT_TARGET;
  if (!staysOnThisHost(resolved.pathname)) return DEFAULT_TARGET;
  if (resolved.pathname === "/login.html" || resolved.pathname === "/logout") return DEFAULT_TARGET;
  return resolved.pathname + resolved.search + resolved.hash;
}

function staysOnThisHost(pathname) {
  let decoded;
  try {
    decoded = decodeURIComponent(pathname);
  } catch {
    return false;
  }
  return ![pathname, decoded].some((path) => path.startsWith("//") || path.startsWith("/\\") || /[\u0000-\u001f\u007f]/.test(path));
}

export function returnUrlFromQuery(search = window.location.search) {
  return safeReturnUrl(new URLSearchParams(search).get("ReturnUrl"));
}
