// Calls to the appliance's JSON API. Every call says it comes from a script, so
// the host answers a missing session with 401 instead of redirecting to the
// login page behind fetch's back.

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

export function loginUrlReturningHere() {
  const here = window.location.pathname + window.location.search;
  return "/login.html?ReturnUrl=" + encodeURIComponent(here);
}

// Requests that run side by side may all find the session gone; the first
// sends the operator away, and a second navigation would cancel it.
let leaving = false;

// The login and setup pages see 401 as their own answer ("wrong name or
// password"); everywhere else it means the session is gone, so the operator
// is sent to sign in and brought back here afterwards.
export async function api(method, path, body, { redirectOn401 = true } = {}) {
  const headers = { "X-Requested-With": "XMLHttpRequest", "Accept": "application/json" };
  const init = { method, headers, credentials: "same-origin", cache: "no-store" };
  if (body !== undefined) {
    headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(path, init);
  } catch (error) {
    throw new ApiError(0, "The appliance did not answer (" + error.message + "). Check the connection and try again.");
  }
  if (response.ok && !response.redirected) return response;
  if (response.status === 401 || (response.redirected && new URL(response.url).pathname === "/login.html")) {
    if (redirectOn401) {
      if (!leaving) window.location.assign(loginUrlReturningHere());
      leaving = true;
      throw new ApiError(401, "Your session has ended. Sign in again.");
    }
    throw new ApiError(401, await messageOf(response));
  }
  throw new ApiError(response.status, await messageOf(response));
}

export async function apiJson(method, path, body, options) {
  const response = await api(method, path, body, options);
  const text = await response.text();
  return text === "" ? null : JSON.parse(text);
}

async function messageOf(response) {
  if (response.status === 429) return tooManyAttempts(response.headers.get("Retry-After"));
  let text = "";
  try {
    text = await response.text();
  } catch {
    text = "";
  }
  if (text !== "") {
    try {
      const parsed = JSON.parse(text);
      if (typeof parsed === "string" && parsed.trim() !== "") return parsed;
      if (parsed && typeof parsed.message === "string") return parsed.message;
    } catch {
      // Not JSON: fall back to the status below.
    }
  }
  return statusMessage(response.status);
}

function statusMessage(status) {
  switch (status) {
    case 400: return "The appliance refused the request (400 Bad Request).";
    case 401: return "Not signed in.";
    case 403: return "Your role does not allow this action.";
    case 404: return "Not found: it may have been removed meanwhile (404).";
    case 413: return "The request is too large (413).";
    case 415: return "The appliance refused the request's format (415).";
    case 500: return "The appliance could not complete the request (500 Internal Server Error).";
    default: return "The request failed with status " + status + ".";
  }
}

export function tooManyAttempts(retryAfter) {
  const seconds = retryAfterSeconds(retryAfter);
  if (seconds === null) return "Too many attempts. Wait a while, then try again.";
  if (seconds <= 0) return "Too many attempts. Try again now.";
  const at = new Date(Date.now() + seconds * 1000).toLocaleTimeString();
  return "Too many attempts. Try again in " + describeSeconds(seconds) + " (at " + at + ").";
}

function retryAfterSeconds(value) {
  if (value === null || value.trim() === "") return null;
  if (/^\s*\d+\s*$/.test(value)) return Number.parseInt(value, 10);
  const when = Date.parse(value);
  if (Number.isNaN(when)) return null;
  return Math.max(0, Math.ceil((when - Date.now()) / 1000));
}

export function describeSeconds(seconds) {
  if (seconds < 60) return seconds + (seconds === 1 ? " second" : " seconds");
  const minutes = Math.ceil(seconds / 60);
  return minutes + (minutes === 1 ? " minute" : " minutes");
}
