// Where the sign-in page sends the operator, for ReturnUrl values that try to
// leave the site once the browser has normalised them.
import assert from "node:assert/strict";
import { test } from "node:test";

import { DEFAULT_TARGET, safeReturnUrl } from "../../Web/Pages/assets/return-url.js";

const ORIGIN = "http://appliance.test:8080";

test("a ReturnUrl that leaves the site after normalisation lands on the dashboard", () => {
  const leaving = [
    "//evil.example",
    "https://evil.example/",
    "http://appliance.test:8081/dashboard",
    "/\\evil.example",
    "\\\\evil.example",
    "/\t/evil.example",
    "/\n/evil.example",
    "/\u0000/evil.example",
    "/.//evil.example",
    "/..//evil.example",
    "/%2e//evil.example",
    "/%2E//evil.example",
    "/%2e%2e//evil.example",
    "/a/..//evil.example",
    "/././/evil.example",
    "/%2f/evil.example",
    "/%2F%2Fevil.example",
    "/%5c%5cevil.example",
    "/%5C/evil.example",
    "/%09/evil.example",
    "/%00",
    "/%zz",
    "javascript:alert(1)",
    "evil.example",
    "",
    undefined,
    null,
    "/login.html",
    "/logout",
  ];
  for (const value of leaving) {
    assert.equal(safeReturnUrl(value, ORIGIN), DEFAULT_TARGET, JSON.stringify(value));
  }
});

test("a path on this site is honoured, as the browser normalises it", () => {
  const staying = [
    ["/dashboard", "/dashboard"],
    ["/dashboard?from=mail", "/dashboard?from=mail"],
    ["/dashboard#users", "/dashboard#users"],
    ["/a/../dashboard", "/dashboard"],
    ["/./dashboard", "/dashboard"],
    ["/%2e/dashboard", "/dashboard"],
    ["/setup.html", "/setup.html"],
    ["/Shards%20list", "/Shards%20list"],
    // An encoded slash is no separator: the browser asks this host for it.
    ["/.%2f/evil.example", "/.%2f/evil.example"],
  ];
  for (const [value, expected] of staying) {
    assert.equal(safeReturnUrl(value, ORIGIN), expected, JSON.stringify(value));
  }
});
