// The operator pages in Debian's chromium against the real appliance: first
// run, shards, settings, package, heartbeat, users, roles and ReturnUrl;
// axe-core checks each page state on the way.
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import { createRequire } from "node:module";
import net from "node:net";
import path from "node:path";
import { after, before, test } from "node:test";
import { chromium } from "playwright-core";

import { Appliance } from "./appliance.mjs";
import { LoginShard, playerLogin } from "./loginshard.mjs";
import { legacyFrame, sendFrame, stampedFrame } from "./registration.mjs";
import { zipEntryNames } from "./zip.mjs";

const ARTIFACTS = process.env.QUORVEL_BROWSER_ARTIFACTS ?? path.resolve("artifacts");
const ADMIN = { username: "root-admin", password: "first password 1" };
const OPERATOR = { username: "night-operator", password: "operator password 1", later: "operator password 2" };
const PHONE = { width: 390, height: 844 };
// Sign-in failures one client address may have before it must wait; each
// test above fails at most once before it succeeds, which clears the count.
const FAILURE_BUDGET = 3;
// From node_modules, injected by the test: the pages load nothing of it. The
// browser is given it at a same-origin path the appliance does not serve, so
// the pages' Content-Security-Policy admits it unchanged.
const AXE = createRequire(import.meta.url).resolve("axe-core/axe.min.js");
const AXE_PATH = "/axe-core-of-the-test/axe.min.js";

let app;
let browser;
let superAdmin;
const refusals = [];

function chromiumPath() {
  if (process.env.QUORVEL_CHROMIUM) return process.env.QUORVEL_CHROMIUM;
  for (const folder of (process.env.PATH ?? "").split(path.delimiter)) {
    const candidate = path.join(folder, "chromium");
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {
      // Not in this folder.
    }
  }
  throw new Error("chromium is not on PATH (scripts/install-deps.sh installs it); QUORVEL_CHROMIUM names another");
}

async function newPage(viewport = { width: 1280, height: 900 }) {
  const context = await browser.newContext({ viewport, acceptDownloads: true });
  context.setDefaultTimeout(10_000);
  await context.route((url) => url.pathname === AXE_PATH,
    (route) => route.fulfill({ path: AXE, contentType: "text/javascript; charset=utf-8" }));
  const page = await context.newPage();
  page.on("pageerror", (error) => refusals.push("script error on " + page.url() + ": " + error.message));
  // The pages' Content-Security-Policy forbids inline script and style; a
  // page that needs them reports the refusal here.
  page.on("console", (message) => {
    if (message.type() === "error" && /Content Security Policy/i.test(message.text())) refusals.push(message.text());
  });
  return page;
}

async function screenshot(page, name) {
  await page.screenshot({ path: path.join(ARTIFACTS, name + ".png"), fullPage: true });
}

// No critical or serious violation in the page as it stands, dialogs included.
async function expectAccessible(page, state) {
  if (!(await page.evaluate(() => typeof window.axe === "object"))) {
    await page.addScriptTag({ url: new URL(page.url()).origin + AXE_PATH });
  }
  const { violations } = await page.evaluate(() => window.axe.run(document, { resultTypes: ["violations"] }));
  const faults = violations
    .filter((violation) => violation.impact === "critical" || violation.impact === "serious")
    .map((violation) => violation.id + " (" + violation.impact + "): "
      + violation.nodes.map((node) => node.target.join(" ")).join(", "));
  assert.deepEqual(faults, [], "accessibility of " + state);
}

async function signIn(page, who, returnUrl) {
  const query = returnUrl === undefined ? "" : "?ReturnUrl=" + encodeURIComponent(returnUrl);
  await page.goto(app.base + "/login.html" + query);
  await page.getByLabel("User name").fill(who.username);
  await page.getByLabel("Password").fill(who.password);
  await page.getByRole("button", { name: "Sign in" }).click();
}

function shardRow(page, shardId) {
  return page.locator(`#shards-table tr[data-shard-id="${shardId}"]`);
}

function userRow(page, username) {
  return page.locator(`#users-table tr[data-username="${username}"]`);
}

async function cellText(row, label) {
  return (await row.locator(`td[data-label="${label}"]`).innerText()).trim();
}

async function expectText(locator, expected) {
  await locator.filter({ hasText: expected }).waitFor();
}

before(async () => {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  // The charts' burst of logins comes from one address, ten at a time.
  app = await Appliance.start({ QUORVEL_LOGIN_MAX_FAILURES: String(FAILURE_BUDGET), QUORVEL_CLIENT_LOGINS_PER_MINUTE: "0",
    QUORVEL_CLIENT_SESSIONS_PER_ADDRESS: "0" });
  browser = await chromium.launch({
    executablePath: chromiumPath(),
    args: ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
  });
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

test("first run: setup with the printed token, sign-in, the dashboard", async () => {
  const page = await newPage();
  await page.goto(app.base + "/");
  assert.equal(new URL(page.url()).pathname, "/setup.html");

  const setup = page.locator("#setup-form");
  await page.getByLabel("Setup token").fill("0000-not-the-token");
  await page.getByLabel("User name").fill(ADMIN.username);
  await page.getByLabel("Password", { exact: true }).fill(ADMIN.password);
  await page.getByLabel("Password again").fill(ADMIN.password + "x");
  await setup.getByRole("button", { name: "Create administrator" }).click();
  await expectText(page.locator("#setup-messages li"), "The two passwords differ.");

  await page.getByLabel("Password again").fill(ADMIN.password);
  await setup.getByRole("button", { name: "Create administrator" }).click();
  await expectText(page.locator("#setup-messages li"), "Invalid setup token.");
  await screenshot(page, "setup");
  await expectAccessible(page, "setup with its messages");

  await page.getByLabel("Setup token").fill(app.setupToken());
  await setup.getByRole("button", { name: "Create administrator" }).click();
  await page.waitForURL((url) => url.pathname === "/login.html");
  await page.locator("#setup-done").waitFor();

  await page.getByLabel("User name").fill(ADMIN.username);
  await page.getByLabel("Password").fill("wrong password");
  await page.getByRole("button", { name: "Sign in" }).click();
  await expectText(page.locator("#login-message"), "The user name or password is wrong");
  await screenshot(page, "login");
  await expectAccessible(page, "sign-in with its message");

  // Keyboard only: the name field has the focus, Tab moves on, Enter submits.
  await page.getByLabel("User name").focus();
  await page.keyboard.press("Control+A");
  await page.keyboard.type(ADMIN.username);
  await page.keyboard.press("Tab");
  await page.keyboard.type(ADMIN.password);
  await page.keyboard.press("Enter");
  await page.waitForURL(app.base + "/dashboard");
  await expectText(page.locator("#current-user"), ADMIN.username);
  await expectText(page.locator("#current-role"), "SuperAdmin");
  superAdmin = page;
});

test("an empty dashboard says what to do first, in order, and its links lead to the fields", async () => {
  const page = superAdmin;
  assert.equal(await page.getByRole("heading", { level: 1 }).innerText(), "Dashboard");
  const steps = page.locator("#first-steps li");
  await page.locator("#first-steps").waitFor();
  assert.deepEqual((await steps.allInnerTexts()).map((text) => text.split(/[,.:]/)[0].trim()),
    ["Set the public host", "Add a shard with its id and name", "Download its package with the shard's \"Download package\" button",
      "Give the package to the shard's owner over a private channel"]);
  assert.equal(await page.locator("#first-steps .step-done:visible").count(), 0);
  await screenshot(page, "dashboard-first-steps");
  await expectAccessible(page, "the empty dashboard");

  for (const [link, field] of [["Set the public host", "settings-public-host"], ["Add a shard", "shard-id"]]) {
    await page.locator("#first-steps").getByRole("link", { name: link }).click();
    assert.equal(await page.evaluate(() => document.activeElement?.id), field, link);
  }
});

test("a shard with every field: its secret once, a copy button, then its package as a ZIP of two entries", async () => {
  const page = superAdmin;
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: app.base });
  const form = page.locator("#create-shard-form");
  await form.getByLabel("Shard id").fill("alpha");
  await form.getByLabel("Shard name").fill("Alpha \"Realm\"");
  await form.getByLabel("Emulator").selectOption("ModernUO");
  await form.getByLabel("Public address").fill("https://play.alpha.example/");
  await form.getByLabel("Login port").fill("2600");
  await form.getByLabel("Game port").fill("2601");
  // No limit: later tests fan a burst of logins out to this shard.
  await form.getByLabel("Login budget").fill("0");
  await form.getByLabel("Description").fill("A test shard");
  await form.getByLabel("Website").fill("https://alpha.example");
  await form.getByLabel("Discord").fill("alpha#1");
  await form.getByLabel("Era").fill("T2A");
  await form.getByLabel("Ruleset").fill("PvP");
  await form.getByLabel("List this shard in the public directory").uncheck();
  await form.getByRole("button", { name: "Save shard" }).click();

  const secretField = page.getByLabel("Shard secret");
  await secretField.waitFor();
  const secret = await secretField.inputValue();
  assert.match(secret, /^[0-9A-F]{64}$/);
  const stored = app.keyStore().Shards.alpha;
  assert.equal(stored.SecretKey, secret);
  assert.deepEqual(
    [stored.ShardName, stored.EmulatorType, stored.PublicIp, stored.LoginPort, stored.GamePort, stored.Description,
      stored.Website, stored.Discord, stored.Era, stored.Ruleset, stored.LoginsPerMinute],
    ["Alpha \"Realm\"", "ModernUO", "play.alpha.example", 2600, 2601, "A test shard", "https://alpha.example",
      "alpha#1", "T2A", "PvP", 0]);

  await page.getByRole("button", { name: "Copy", exact: true }).click();
  await expectText(page.locator("#new-secret-copied"), "Copied to the clipboard.");
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), secret);

  const row = shardRow(page, "alpha");
  await row.waitFor();
  assert.equal(await cellText(row, "Authorised"), "Authorised");
  assert.equal(await cellText(row, "Status"), "Offline");
  assert.equal(await cellText(row, "Last heartbeat"), "never");
  assert.equal(await cellText(row, "Load"), "never", "a shard never seen has no load, not 0 %");
  assert.equal(await cellText(row, "Players"), "never");
  assert.equal(await row.locator('[data-diagnostic="Refused heartbeat"]').innerText(), "Refused heartbeat: none since start");
  for (const [detail, shown] of [["Emulator", "ModernUO"], ["Address", "play.alpha.example, login port 2600, game port 2601"],
    ["Directory", "not listed"], ["Login budget", "unlimited"], ["Era", "T2A"], ["Ruleset", "PvP"],
    ["Description", "A test shard"],
    ["Website", "https://alpha.example"], ["Discord", "alpha#1"]]) {
    assert.equal(await row.locator(`[data-detail="${detail}"]`).innerText(), detail + ": " + shown);
  }
  await expectAccessible(page, "the dashboard with a new shard's secret");

  // The shard step is done; the host step is not, and the steps stay.
  await page.locator("#first-step-shard .step-done").waitFor();
  assert.equal(await page.locator("#first-step-host .step-done").isHidden(), true);
  await page.locator("#first-steps").getByRole("link", { name: "Download its package" }).click();
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Download package alpha");

  // Without a public host the appliance refuses the package, and says why.
  await row.getByRole("button", { name: "Download package alpha" }).click();
  await expectText(page.locator("#shards-message"),
    "Configure Appliance PublicHost before generating federation packages.");

  await page.getByRole("button", { name: "I have stored it; hide the secret" }).click();
  assert.equal(await page.locator("#new-secret").isHidden(), true);
  assert.equal(await page.content().then((html) => html.includes(secret)), false, "the secret stays on the page");

  const settings = page.locator("#settings-form");
  assert.match(await page.locator("#settings-id").innerText(), /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i);
  await settings.getByLabel("Public host").fill("HTTPS://127.0.0.1/");
  await settings.getByLabel("Appliance name").fill("Test Appliance");
  await settings.getByRole("button", { name: "Save settings" }).click();
  await expectText(page.locator("#settings-message"), "Settings saved.");
  assert.equal(await settings.getByLabel("Public host").inputValue(), "127.0.0.1");
  assert.notEqual(await page.locator("#settings-updated").innerText(), "never");
  assert.equal(app.keyStore().Appliance.PublicHost, "127.0.0.1");
  assert.equal(app.keyStore().Appliance.ApplianceName, "Test Appliance");
  await page.locator("#first-steps").waitFor({ state: "hidden" });

  const [download] = await Promise.all([
    page.waitForEvent("download"),
    row.getByRole("button", { name: "Download package alpha" }).click(),
  ]);
  assert.equal(download.suggestedFilename(), "alpha-FederationPackage.zip");
  const saved = path.join(ARTIFACTS, download.suggestedFilename());
  await download.saveAs(saved);
  assert.deepEqual(zipEntryNames(fs.readFileSync(saved)), ["FederationBridge.cs", "README.md"]);
  await expectText(page.locator("#shards-message"), "Package alpha-FederationPackage.zip downloaded");
});

test("a heartbeat shows the shard online by the next automatic refresh", async () => {
  const page = superAdmin;
  // An operator tabbing through the table keeps his place across refreshes.
  await shardRow(page, "alpha").getByRole("button", { name: "Download package alpha" }).focus();
  const secret = app.keyStore().Shards.alpha.SecretKey;
  const reply = await sendFrame(app.ports.reg, stampedFrame(secret, { shardId: "alpha", name: "Alpha \"Realm\"", load: 37 }));
  assert.equal(reply, "OK\n");
  const row = shardRow(page, "alpha");
  // No click: the table refreshes itself every 10 seconds.
  await row.locator("td[data-label=Status]").filter({ hasText: "Online" }).waitFor({ timeout: 13_000 });
  assert.match(await cellText(row, "Last heartbeat"), /^\d+ s ago$/);
  assert.equal(await cellText(row, "Load"), "37 %");
  assert.equal(await cellText(row, "Players"), "0");
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Download package alpha");

  // The age counts up between refreshes.
  const age = row.locator("td[data-label='Last heartbeat'] span");
  const first = Number((await age.innerText()).match(/^(\d+) s ago$/)[1]);
  await page.waitForFunction(([cell, shown]) => Number.parseInt(document.querySelector(cell).textContent, 10) > shown,
    ["#shards-table tr[data-shard-id=alpha] td[data-label='Last heartbeat'] span", first], { timeout: 3_000 });
});

// Pixels in the upper half of a chart's canvas in any of the colours given:
// a line there is a count above half of the chart's top, not the zero line.
async function upperHalfPixels(page, chartId, colours) {
  return page.evaluate(([id, wanted]) => {
    const canvas = document.querySelector("#" + id + " canvas");
    const { data } = canvas.getContext("2d").getImageData(0, 0, canvas.width, Math.floor(canvas.height / 2));
    let matching = 0;
    for (let i = 0; i < data.length; i += 4) {
      const near = wanted.some(([r, g, b]) => Math.abs(data[i] - r) + Math.abs(data[i + 1] - g) + Math.abs(data[i + 2] - b) < 90);
      if (near && data[i + 3] > 128) matching++;
    }
    return matching;
  }, [chartId, colours]);
}

test("a refused heartbeat and a shard's refusals show on its row by the next refresh; the charts draw a burst of logins",
  async () => {
    const page = superAdmin;
    const accepting = await LoginShard.start("accept");
    const refusing = await LoginShard.start("refuse");
    try {
      const form = page.locator("#create-shard-form");
      await form.getByLabel("Shard id").fill("beta");
      await form.getByLabel("Shard name").fill("Beta");
      await form.getByRole("button", { name: "Save shard" }).click();
      await page.getByLabel("Shard secret").waitFor();
      await page.getByRole("button", { name: "I have stored it; hide the secret" }).click();
      const shards = app.keyStore().Shards;
      for (const [shardId, name, shard, load, players] of [["alpha", "Alpha \"Realm\"", accepting, 37, 20],
        ["beta", "Beta", refusing, 12, 4]]) {
        const frame = stampedFrame(shards[shardId].SecretKey, { shardId, name, loginPort: shard.port, load, players });
        assert.equal(await sendFrame(app.ports.reg, frame), "OK\n", shardId);
      }

      // Alpha accepts and beta refuses: each player is handed to alpha. Then
      // alpha refuses too, and every shard has refused.
      let players = 0;
      const logins = async (count) => {
        const outcomes = [];
        for (let i = 0; i < count; i += 10) {
          outcomes.push(...await Promise.all(Array.from({ length: Math.min(10, count - i) },
            () => playerLogin(app.ports.client, ++players))));
        }
        return outcomes;
      };
      assert.deepEqual(new Set(await logins(40)), new Set(["completed"]));
      accepting.behaviour = "refuse";
      assert.deepEqual(new Set(await logins(5)), new Set(["refused"]));

      const wrong = stampedFrame("0".repeat(64), { shardId: "beta", name: "Beta", loginPort: refusing.port });
      const reply = await sendFrame(app.ports.reg, wrong);
      assert.match(reply, /^ERR\|/);
      const reason = reply.slice("ERR|".length).trim();

      // No click: the row shows it with the next automatic refresh.
      const row = shardRow(page, "beta");
      const refusal = row.locator('[data-diagnostic="Refused heartbeat"]');
      await refusal.filter({ hasText: reason }).waitFor({ timeout: 13_000 });
      const escaped = reason.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
      assert.match(await refusal.innerText(),
        new RegExp("^Refused heartbeat: \\d+ s ago, " + escaped + " \\(from 127\\.0\\.0\\.1:\\d+\\)$"));
      assert.match(await row.locator('[data-diagnostic="Last login query"]').innerText(),
        /^Last login query: \d+ s ago, refused \(0x82 reason 3\), took \d+\.\d ms$/);
      assert.deepEqual([await cellText(row, "Load"), await cellText(row, "Players")], ["12 %", "4"]);
      const alpha = shardRow(page, "alpha");
      assert.deepEqual([await cellText(alpha, "Load"), await cellText(alpha, "Players")], ["37 %", "20"]);
      assert.equal(await alpha.locator('[data-diagnostic="Refused heartbeat"]').innerText(),
        "Refused heartbeat: none since start");

      // The charts: every login of the burst in this hour's minutes.
      const loginsSummary = page.locator("#logins-chart-summary");
      await loginsSummary.filter({ hasText: "Started 45, Completed by a choice 40, Every shard refused 5" }).waitFor();
      assert.equal(await page.locator("#heartbeats-chart-summary").innerText(),
        "Heartbeats in the last hour: Accepted 3, Refused 1.");
      await page.locator("#activity-shard").selectOption("beta");
      await expectText(page.locator("#shard-chart-summary"), "Queries and heartbeats in the last hour: Queries accepted 0, "
        + "Queries refused 45, Queries failed 0, Heartbeats accepted 1, Heartbeats refused 1, Logins paced 0.");
      await page.locator("#activity").scrollIntoViewIfNeeded();
      await screenshot(page, "dashboard-activity");
      // The lines are drawn, not only counted: the busiest minute reaches the upper half.
      assert.ok(await upperHalfPixels(page, "logins-chart", [[0x1f, 0x5f, 0xbf], [0x17, 0x70, 0x3a]]) > 10,
        "the logins are drawn");
      assert.ok(await upperHalfPixels(page, "shard-chart", [[0x8a, 0x53, 0x00]]) > 10, "beta's refusals are drawn");
      await page.locator("#activity-span").selectOption("1440");
      await expectText(loginsSummary, "Logins in the last 24 hours: Started 45,");
      await expectAccessible(page, "the dashboard with a shard's refusals and the charts");
      await page.setViewportSize(PHONE);
      await page.locator("#logins-chart canvas").waitFor();
      await screenshot(page, "dashboard-activity-phone");
      await page.locator("#activity").screenshot({ path: path.join(ARTIFACTS, "dashboard-activity-phone-charts.png") });
      await row.screenshot({ path: path.join(ARTIFACTS, "dashboard-shard-diagnostics-phone.png") });
      await expectAccessible(page, "the dashboard's charts at phone width");
      await page.setViewportSize({ width: 1280, height: 900 });
      await page.locator("#activity-span").selectOption("60");

      await row.getByRole("button", { name: "Delete beta" }).click();
      await page.getByRole("dialog").getByRole("button", { name: "Delete shard" }).click();
      await expectText(page.locator("#shards-message"), "Shard 'beta' deleted.");
    } finally {
      await accepting.close();
      await refusing.close();
    }
  });

test("editing a shard starts from its saved details and keeps every field it does not change", async () => {
  const page = superAdmin;
  const before = app.keyStore().Shards.alpha;
  const row = shardRow(page, "alpha");
  await row.getByRole("button", { name: "Edit alpha" }).click();
  const form = page.locator("#create-shard-form");
  assert.equal(await page.locator("#shard-form-heading").innerText(), "Edit shard alpha");
  assert.equal(await page.evaluate(() => document.activeElement?.id), "shard-name");
  assert.equal(await form.getByLabel("Shard id").getAttribute("readonly"), "");
  const filled = [["Shard id", "alpha"], ["Shard name", "Alpha \"Realm\""], ["Emulator", "ModernUO"],
    ["Public address", "play.alpha.example"], ["Login port", "2600"], ["Game port", "2601"], ["Login budget", "0"],
    ["Description", "A test shard"], ["Website", "https://alpha.example"], ["Discord", "alpha#1"], ["Era", "T2A"],
    ["Ruleset", "PvP"]];
  for (const [label, value] of filled) assert.equal(await form.getByLabel(label).inputValue(), value, label);
  assert.equal(await form.getByLabel("List this shard in the public directory").isChecked(), false);
  await expectAccessible(page, "the shard form while editing");

  await form.getByLabel("Discord").fill("alpha#2");
  await form.getByRole("button", { name: "Save shard" }).click();
  await expectText(page.locator("#create-shard-message"), "Shard 'alpha' saved.");
  await expectText(row.locator("[data-detail=Discord]"), "alpha#2");
  assert.equal(await page.locator("#new-secret").isHidden(), true, "an edit does not show the secret again");
  assert.deepEqual(app.keyStore().Shards.alpha, { ...before, Discord: "alpha#2" });
  assert.equal(await page.locator("#shard-form-heading").innerText(), "Add a shard");
  assert.equal(await form.getByLabel("Shard id").inputValue(), "");
  assert.equal(await form.getByLabel("Shard id").getAttribute("readonly"), null);

  // Cancelling an edit leaves the form empty and the shard as it was.
  await row.getByRole("button", { name: "Edit alpha" }).click();
  await form.getByLabel("Era").fill("UOR");
  await form.getByRole("button", { name: "Cancel editing" }).click();
  assert.equal(await form.getByLabel("Era").inputValue(), "");
  assert.equal(await page.evaluate(() => document.activeElement?.id), "shard-id");
  assert.equal(app.keyStore().Shards.alpha.Era, "T2A");
});

test("revoke, restore and delete, each of revoke and delete only after confirming", async () => {
  const page = superAdmin;
  const row = shardRow(page, "alpha");
  const dialog = page.getByRole("dialog");
  await row.getByRole("button", { name: "Revoke alpha" }).click();
  await dialog.waitFor();
  await expectAccessible(page, "the confirmation dialog");
  await dialog.getByRole("button", { name: "Cancel" }).click();
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Revoke alpha");
  assert.equal(app.keyStore().Shards.alpha.Enabled, true, "cancelling keeps the shard authorised");

  await row.getByRole("button", { name: "Revoke alpha" }).click();
  await dialog.getByRole("button", { name: "Revoke shard" }).click();
  await expectText(page.locator("#shards-message"), "Shard 'alpha' revoked.");
  await expectText(row.locator("td[data-label=Authorised]"), "Revoked");
  assert.equal(await cellText(row, "Status"), "Offline", "a revoked shard is refused at its next heartbeat");
  assert.equal(app.keyStore().Shards.alpha.Enabled, false);

  await row.getByRole("button", { name: "Restore alpha" }).click();
  await expectText(page.locator("#shards-message"), "Shard 'alpha' restored.");
  await expectText(row.locator("td[data-label=Authorised]"), "Authorised");

  await row.getByRole("button", { name: "Delete alpha" }).click();
  await dialog.waitFor();
  await dialog.getByRole("button", { name: "Cancel" }).click();
  assert.equal(await row.count(), 1);
  assert.ok(app.keyStore().Shards.alpha, "cancelling keeps the shard");

  await row.getByRole("button", { name: "Delete alpha" }).click();
  await dialog.getByRole("button", { name: "Delete shard" }).click();
  await expectText(page.locator("#shards-message"), "Shard 'alpha' deleted.");
  await row.waitFor({ state: "detached" });
  assert.equal(app.keyStore().Shards.alpha, undefined);
});

test("a pinned heartbeat address shows on the row, and a bridge signing the legacy way is marked", async () => {
  const page = superAdmin;
  const form = page.locator("#create-shard-form");
  await form.getByLabel("Shard id").fill("elder");
  await form.getByLabel("Shard name").fill("Elder");
  await form.getByLabel("Heartbeat address").fill("not an address");
  await form.getByRole("button", { name: "Save shard" }).click();
  await expectText(page.locator("#create-shard-message"),
    "HeartbeatAddress must be an IPv4 or IPv6 address, or empty to take any.");
  await form.getByLabel("Heartbeat address").fill("127.0.0.1");
  await form.getByRole("button", { name: "Save shard" }).click();
  await page.getByLabel("Shard secret").waitFor();
  await page.getByRole("button", { name: "I have stored it; hide the secret" }).click();
  const secret = app.keyStore().Shards.elder.SecretKey;
  assert.equal(app.keyStore().Shards.elder.HeartbeatAddress, "127.0.0.1");
  const row = shardRow(page, "elder");
  await expectText(row.locator('[data-detail="Heartbeat address"]'), "Heartbeat address: 127.0.0.1 only");
  assert.equal(await row.locator("[data-legacy-frames]").count(), 0, "never heard from");

  assert.equal(await sendFrame(app.ports.reg, legacyFrame(secret, { shardId: "elder", name: "Elder" })), "OK\n");
  await row.locator("[data-legacy-frames]").waitFor({ timeout: 13_000 });
  assert.equal(await cellText(row, "Name"), "Elder its bridge is older: install the current package");
  await row.getByRole("button", { name: "Edit elder" }).click();
  assert.equal(await form.getByLabel("Heartbeat address").inputValue(), "127.0.0.1");
  await expectText(page.locator("#create-shard-message"), "Its bridge is older: install the current package.");
  await expectAccessible(page, "a shard marked for its older bridge, being edited");
  await page.locator("#shard-edit-cancel").click();
  assert.equal(await page.evaluate(async () => (await fetch("/api/shards/elder", {
    method: "DELETE", headers: { "X-Requested-With": "XMLHttpRequest" } })).status), 200);
});

test("operators: add, promote and demote, disable and enable, reset the password; the last SuperAdmin stays", async () => {
  const page = superAdmin;
  const form = page.locator("#create-user-form");
  await form.getByLabel("User name").fill(OPERATOR.username);
  await form.getByLabel("Password", { exact: true }).fill(OPERATOR.password);
  await form.getByLabel("Password again").fill(OPERATOR.password);
  await form.getByRole("button", { name: "Add operator" }).click();
  await expectText(page.locator("#create-user-message"), `Operator '${OPERATOR.username}' added with the Admin role.`);
  const row = userRow(page, OPERATOR.username);
  await row.waitFor();
  assert.equal(await cellText(row, "Role"), "Admin");
  assert.equal(await cellText(row, "Account"), "Enabled");
  assert.equal(await cellText(row, "Last sign-in"), "never");
  assert.notEqual(await cellText(userRow(page, ADMIN.username), "Last sign-in"), "never");

  const steps = [
    ["Promote to SuperAdmin", "promoted to SuperAdmin", "Role", "SuperAdmin"],
    ["Demote to Admin", "demoted to Admin", "Role", "Admin"],
    ["Disable", "disabled", "Account", "Disabled"],
    ["Enable", "enabled", "Account", "Enabled"],
  ];
  for (const [button, done, column, shown] of steps) {
    await row.getByRole("button", { name: `${button} ${OPERATOR.username}` }).click();
    await expectText(page.locator("#users-message"), `Operator '${OPERATOR.username}' ${done}.`);
    await expectText(row.locator(`td[data-label="${column}"]`), shown);
  }

  await userRow(page, ADMIN.username).getByRole("button", { name: `Demote to Admin ${ADMIN.username}` }).click();
  await expectText(page.locator("#users-message"), "Cannot demote the last enabled SuperAdmin.");

  await row.getByRole("button", { name: `Reset password ${OPERATOR.username}` }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByLabel("New password", { exact: true }).fill(OPERATOR.later);
  await dialog.getByLabel("New password again").fill(OPERATOR.later);
  await expectAccessible(page, "the password dialog");
  await dialog.getByRole("button", { name: "Set password" }).click();
  await expectText(page.locator("#users-message"), `Password of '${OPERATOR.username}' changed.`);

  // A shard left revoked for the Admin to restore.
  const shardForm = page.locator("#create-shard-form");
  await shardForm.getByLabel("Shard id").fill("beta");
  await shardForm.getByLabel("Shard name").fill("Beta");
  await shardForm.getByRole("button", { name: "Save shard" }).click();
  await shardRow(page, "beta").waitFor();
  // The appliance's own refusal reaches the operator word for word.
  await shardForm.getByLabel("Shard id").fill("BETA");
  await shardForm.getByLabel("Shard name").fill("Beta again");
  await shardForm.getByRole("button", { name: "Save shard" }).click();
  await expectText(page.locator("#create-shard-message"), "differs only in letter case from the existing shard 'beta'");
  assert.equal(app.keyStore().Shards.BETA, undefined);
  await shardRow(page, "beta").getByRole("button", { name: "Revoke beta" }).click();
  await page.getByRole("dialog").getByRole("button", { name: "Revoke shard" }).click();
  await expectText(page.locator("#shards-message"), "Shard 'beta' revoked.");
  await page.getByRole("button", { name: "I have stored it; hide the secret" }).click();
  await screenshot(page, "dashboard-superadmin");
  await expectAccessible(page, "the SuperAdmin's dashboard with operators");
});

test("an Admin sees no revoke, delete or users controls, and may restore", async () => {
  const page = await newPage();
  await signIn(page, { username: OPERATOR.username, password: OPERATOR.password });
  await expectText(page.locator("#login-message"), "The user name or password is wrong");
  await signIn(page, { username: OPERATOR.username, password: OPERATOR.later });
  await page.waitForURL(app.base + "/dashboard");
  await expectText(page.locator("#current-role"), "Admin");
  const row = shardRow(page, "beta");
  await row.waitFor();
  assert.equal(await page.locator("#users, #users-table, #create-user-form").count(), 0);
  assert.equal(await page.getByRole("link", { name: "Users" }).count(), 0);
  assert.equal(await page.getByRole("button", { name: /^(Revoke|Delete)/ }).count(), 0);
  await screenshot(page, "dashboard-admin");
  await expectAccessible(page, "an Admin's dashboard");

  await row.getByRole("button", { name: "Restore beta" }).click();
  await expectText(page.locator("#shards-message"), "Shard 'beta' restored.");
  assert.equal(await page.getByRole("button", { name: /^(Revoke|Delete)/ }).count(), 0);

  await page.setViewportSize(PHONE);
  await screenshot(page, "dashboard-admin-phone");
  await expectAccessible(page, "an Admin's dashboard at phone width");
  await page.context().close();
});

// Another port of the same host is the same site: the session cookie goes
// with its form. The appliance must refuse what such a form asks.
test("a form on another port of the same host changes nothing; the site's own pages keep working", async () => {
  const usersNow = async (page) => page.evaluate(async () => (await fetch("/api/users")).json());
  const dashboard = await superAdmin.context().newPage();
  await dashboard.goto(app.base + "/dashboard");
  const target = (await usersNow(dashboard)).find((u) => u.username === OPERATOR.username);
  assert.equal(target.role, "Admin");

  const attackerPage = `<!DOCTYPE html><title>Prizes</title>
    <form method="post" action="${app.base}/api/users/${target.id}/promote"><button>Claim your prize</button></form>`;
  const attacker = http.createServer((request, response) => {
    response.writeHead(200, { "Content-Type": "text/html" });
    response.end(attackerPage);
  });
  await new Promise((resolve) => attacker.listen(0, "127.0.0.1", resolve));
  try {
    const page = await superAdmin.context().newPage();
    await page.goto(`http://127.0.0.1:${attacker.address().port}/`);
    const [answer] = await Promise.all([
      page.waitForResponse((r) => r.url().includes("/promote")),
      page.getByRole("button", { name: "Claim your prize" }).click(),
    ]);
    assert.equal(answer.status(), 403);
    assert.match(await answer.text(), /Cross-origin request refused/);
    await page.close();
  } finally {
    attacker.close();
  }
  assert.equal((await usersNow(dashboard)).find((u) => u.username === OPERATOR.username).role, "Admin");

  // The dashboard's own buttons still change what they should.
  const row = userRow(dashboard, OPERATOR.username);
  await row.getByRole("button", { name: `Promote to SuperAdmin ${OPERATOR.username}` }).click();
  await expectText(row.locator('td[data-label="Role"]'), "SuperAdmin");
  await row.getByRole("button", { name: `Demote to Admin ${OPERATOR.username}` }).click();
  await expectText(row.locator('td[data-label="Role"]'), "Admin");
  await dashboard.close();
});

test("without JavaScript the pages say they need it, and the sign-in form never puts the password in the address", async () => {
  const context = await browser.newContext({ javaScriptEnabled: false });
  const page = await context.newPage();
  for (const address of ["/login.html", "/setup.html"]) {
    await page.goto(app.base + address);
    // Playwright's text search skips <noscript>; the paragraph inside is shown all the same.
    const notice = page.locator("noscript > p");
    assert.ok(await notice.isVisible(), address);
    assert.match(await notice.innerText(), /^This page needs JavaScript/);
  }
  await page.goto(app.base + "/login.html");
  await page.getByLabel("User name").fill(ADMIN.username);
  await page.getByLabel("Password").fill(ADMIN.password);
  const [sent] = await Promise.all([
    page.waitForRequest((r) => r.url().startsWith(app.base + "/login.html") && r.isNavigationRequest()),
    page.getByRole("button", { name: "Sign in" }).click(),
  ]);
  assert.equal(sent.method(), "POST");
  assert.ok(!sent.url().includes(encodeURIComponent(ADMIN.password).slice(0, 5)), sent.url());
  await page.waitForLoadState();
  assert.ok(!page.url().includes("password"), page.url());
  await context.close();
});

test("ReturnUrl: another site's address lands on the dashboard, a path on this site is honoured", async () => {
  const page = await newPage(PHONE);
  await page.goto(app.base + "/login.html");
  await screenshot(page, "login-phone");
  await expectAccessible(page, "sign-in at phone width");
  const cases = [
    ["//evil.example", "/dashboard"],
    ["/\\evil.example", "/dashboard"],
    ["https://evil.example/", "/dashboard"],
    ["/\t/evil.example", "/dashboard"],
    ["/.//evil.example", "/dashboard"],
    ["/..//evil.example", "/dashboard"],
    ["/%2e//evil.example", "/dashboard"],
    ["/dashboard?from=mail", "/dashboard?from=mail"],
  ];
  for (const [returnUrl, landing] of cases) {
    await page.context().clearCookies();
    await signIn(page, ADMIN, returnUrl);
    await page.waitForURL((url) => url.pathname !== "/login.html");
    assert.equal(page.url(), app.base + landing, "ReturnUrl " + returnUrl);
    // Let the dashboard finish starting (its charts ask for a shard's activity
    // after the list) before its cookie goes away.
    await expectText(page.locator("#current-user"), ADMIN.username);
    await page.waitForLoadState("networkidle");
  }
  await screenshot(page, "dashboard-superadmin-phone");
  await page.context().close();
});

test("a session that ends sends the operator to sign in and back to the page", async () => {
  const page = superAdmin;
  await page.context().clearCookies();
  // The ten-second refresh may get there first and take the page away.
  await page.getByRole("button", { name: "Refresh now" }).click({ timeout: 2000 }).catch(() => {});
  await page.waitForURL((url) => url.pathname === "/login.html");
  assert.equal(new URL(page.url()).searchParams.get("ReturnUrl"), "/dashboard");
  await page.getByLabel("User name").fill(ADMIN.username);
  await page.getByLabel("Password").fill(ADMIN.password);
  await page.getByRole("button", { name: "Sign in" }).click();
  await page.waitForURL(app.base + "/dashboard");

  await page.getByRole("link", { name: "Sign out" }).click();
  await page.waitForURL((url) => url.pathname === "/login.html");
  await page.goto(app.base + "/dashboard");
  assert.equal(new URL(page.url()).pathname, "/login.html");
});

function auditRows(page) {
  return page.locator("#audit-table tbody tr");
}

async function auditColumn(page, label) {
  return (await page.locator(`#audit-table tbody td[data-label="${label}"]`).allInnerTexts()).map((text) => text.trim());
}

test("the audit page lists a sequence of operator actions in order, with its filter and its pages", async () => {
  const page = superAdmin;
  await signIn(page, ADMIN);
  await page.waitForURL(app.base + "/dashboard");
  // A known sequence: more than a page of it, the newest last.
  const statuses = await page.evaluate(async () => {
    const call = async (method, path, body) => (await fetch(path, {
      method,
      headers: { "X-Requested-With": "XMLHttpRequest", "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    })).status;
    const answers = [await call("POST", "/api/shards", { shardId: "audited", shardName: "Audited", loginPort: 2593, gamePort: 2593 })];
    answers.push(await call("POST", "/api/shards/audited/revoke"));
    for (let i = 0; i < 25; i += 1) answers.push(await call("POST", "/api/shards/audited/restore"));
    answers.push(await call("DELETE", "/api/shards/audited"));
    return answers;
  });
  assert.deepEqual([...new Set(statuses)], [200]);

  await page.getByRole("navigation", { name: "Sections" }).getByRole("link", { name: "Audit log" }).click();
  await page.waitForURL(app.base + "/audit");
  assert.equal(await page.getByRole("heading", { level: 1 }).innerText(), "Audit log");
  await expectText(page.locator("#audit-summary"), "Entries 1 to 25 of ");
  assert.equal(await auditRows(page).count(), 25);
  const kinds = await auditColumn(page, "Kind");
  assert.deepEqual(kinds.slice(0, 3), ["shard-deleted", "shard-restored", "shard-restored"]);
  assert.deepEqual([...new Set((await auditColumn(page, "Operator")).slice(0, 3))], [ADMIN.username]);
  assert.deepEqual([...new Set((await auditColumn(page, "Address")).slice(0, 3))], ["127.0.0.1"]);
  const ids = await auditRows(page).evaluateAll((rows) => rows.map((row) => Number(row.dataset.entryId)));
  assert.deepEqual(ids, [...ids].sort((a, b) => b - a), "newest first");
  await screenshot(page, "audit");
  await expectAccessible(page, "the audit page");

  // The next page goes on where the first ended; the focus moves to the list.
  await page.getByRole("button", { name: "Older entries" }).click();
  await expectText(page.locator("#audit-summary"), "Entries 26 to ");
  const older = await auditRows(page).evaluateAll((rows) => rows.map((row) => Number(row.dataset.entryId)));
  // Nothing is skipped. An entry the appliance writes on its own in between (the sum of a minute's failed
  // sign-ins, at the minute's end) moves every entry one place older, so page 2 may repeat page 1's last.
  assert.ok(older[0] <= ids[ids.length - 1], "page 2 goes on where page 1 ended");
  assert.ok(older[1] < ids[ids.length - 1], "page 2 is older than page 1");
  assert.equal((await auditColumn(page, "Kind"))[0], "shard-restored");
  assert.equal(await page.evaluate(() => document.activeElement?.id), "audit-heading");
  assert.equal(await page.getByRole("button", { name: "Newer entries" }).isEnabled(), true);

  // The filter by keyboard: the kind chosen, the name typed, Enter.
  await page.getByLabel("Kind").selectOption("shard-revoked");
  await page.getByLabel("Operator (exact name)").focus();
  await page.keyboard.type(ADMIN.username);
  await page.keyboard.press("Enter");
  await expectText(page.locator("#audit-summary"), "(page 1 of 1)");
  // The earlier tests revoked shards of their own too.
  assert.deepEqual([...new Set(await auditColumn(page, "Kind"))], ["shard-revoked"]);
  assert.deepEqual([...new Set(await auditColumn(page, "Operator"))], [ADMIN.username]);
  assert.equal((await auditColumn(page, "Details"))[0], 'shard "audited"');
  assert.equal(new URL(page.url()).searchParams.get("kind"), "shard-revoked");
  assert.equal(await page.getByRole("button", { name: "Older entries" }).isEnabled(), false);
  await page.getByLabel("Operator (exact name)").fill("nobody-here");
  await page.getByRole("button", { name: "Show" }).click();
  await page.locator("#audit-empty").waitFor();
  await expectAccessible(page, "the audit page with a filter that matches nothing");
  await page.getByRole("button", { name: "Clear filter" }).click();
  await expectText(page.locator("#audit-summary"), "Entries 1 to 25 of ");

  await page.setViewportSize(PHONE);
  await screenshot(page, "audit-phone");
  await expectAccessible(page, "the audit page at phone width");
  await page.setViewportSize({ width: 1280, height: 900 });

  // An Admin has no link to it and is refused the page.
  const admin = await newPage();
  await signIn(admin, { username: OPERATOR.username, password: OPERATOR.later });
  await admin.waitForURL(app.base + "/dashboard");
  await expectText(admin.locator("#current-role"), "Admin");
  assert.equal(await admin.getByRole("link", { name: "Audit log" }).count(), 0);
  await admin.goto(app.base + "/audit");
  assert.equal(new URL(admin.url()).pathname, "/Account/AccessDenied");
  await admin.context().close();
});

// Last: afterwards this address may not sign in for the rest of the window.
test("past the failure budget, sign-in says when to try again", async () => {
  const page = await newPage();
  const wrong = { username: ADMIN.username, password: "not the password" };
  for (let attempt = 0; attempt < FAILURE_BUDGET; attempt += 1) {
    await signIn(page, wrong);
    await expectText(page.locator("#login-message"), "The user name or password is wrong");
  }
  await signIn(page, ADMIN);
  await expectText(page.locator("#login-message"), "Too many attempts. Try again in ");
  assert.match(await page.locator("#login-message").innerText(), /Try again in \d+ (minutes?|seconds?) \(at /);
  await expectAccessible(page, "sign-in refused for too many attempts");
  assert.equal(new URL(page.url()).pathname, "/login.html");
  await page.context().close();
});

test("the status strip names a listener that could not bind, with its error", async () => {
  const taken = net.createServer();
  await new Promise((resolve) => taken.listen(0, "0.0.0.0", resolve));
  const port = taken.address().port;
  const other = await Appliance.start({ CLIENT_PORT: String(port) });
  try {
    const page = await newPage();
    await page.goto(other.base + "/");
    await page.getByLabel("Setup token").fill(other.setupToken());
    await page.getByLabel("User name").fill(ADMIN.username);
    await page.getByLabel("Password", { exact: true }).fill(ADMIN.password);
    await page.getByLabel("Password again").fill(ADMIN.password);
    await page.getByRole("button", { name: "Create administrator" }).click();
    await page.waitForURL((url) => url.pathname === "/login.html");
    await page.getByLabel("User name").fill(ADMIN.username);
    await page.getByLabel("Password").fill(ADMIN.password);
    await page.getByRole("button", { name: "Sign in" }).click();
    await page.waitForURL(other.base + "/dashboard");

    const failed = page.locator("#status-list .status-bad");
    await failed.first().waitFor();
    assert.deepEqual((await failed.allInnerTexts()).length, 1);
    const text = await failed.innerText();
    assert.match(text, /^Client login listener: failed \(.+\)$/);
    assert.ok(text.includes(String(port)), text);
    await screenshot(page, "dashboard-listener-failed");
    await expectAccessible(page, "the status strip with a listener that could not bind");
    await page.context().close();
  } finally {
    await other.stop();
    await new Promise((resolve) => taken.close(resolve));
  }
});

test("no page broke its Content-Security-Policy or threw a script error", () => {
  assert.deepEqual(refusals, []);
});

// Under the sanitizer builds a report would show here.
test("the appliance served all of it without an error line and stops cleanly", async () => {
  await browser.close();
  browser = undefined;
  const { code } = await app.stop({ keepWorkdir: true });
  assert.equal(code, 0);
  assert.deepEqual(app.stderr, []);
});
