// Runs the real appliance binary in a temporary working directory that holds
// copies of the repository's Web/ and Features/, as an operator deploys them.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const REPO = process.env.QUORVEL_REPO ?? path.resolve(here, "../..");
const BINARY = process.env.QUORVEL_BINARY ?? path.join(REPO, "build", "quorvel-appliance");

// The line each listener prints once it listens, with the port it was given:
// every listener takes port 0, so no port is probed and released beforehand.
const LISTENING = {
  client: /^\[Gateway\] Client Login Multiplexer listening on port (\d+)$/,
  reg: /^\[Control\] Registration Listener active on port (\d+)$/,
  web: /^\[WebUX\] Listening on http:\/\/127\.0\.0\.1:(\d+)$/,
};
// Long enough for a start on two busy cores.
const START_TIMEOUT_MS = 60_000;

export class Appliance {
  static async start(env = {}) {
    const workdir = fs.mkdtempSync(path.join(os.tmpdir(), "quorvel-pages-"));
    for (const folder of ["Web", "Features"]) {
      fs.cpSync(path.join(REPO, folder), path.join(workdir, folder), { recursive: true });
    }
    const app = new Appliance(workdir, env);
    await app.waitForPorts();
    return app;
  }

  constructor(workdir, env) {
    this.workdir = workdir;
    // A port the caller sets is taken as it is; its listener may be meant to fail.
    this.ports = { client: env.CLIENT_PORT && Number(env.CLIENT_PORT), reg: env.REG_PORT && Number(env.REG_PORT) };
    this.base = undefined;
    this.lines = [];
    this.stderr = [];
    this.process = spawn(BINARY, [], {
      cwd: workdir,
      stdio: ["ignore", "pipe", "pipe"],
      env: { ...withoutDeploymentSettings(process.env), CLIENT_PORT: "0", REG_PORT: "0",
        ASPNETCORE_URLS: "http://127.0.0.1:0", ...env },
    });
    this.exited = new Promise((resolve) => this.process.once("close", (code, signal) => resolve({ code, signal })));
    collectLines(this.process.stdout, this.lines);
    collectLines(this.process.stderr, this.stderr);
  }

  async waitForPorts(timeoutMs = START_TIMEOUT_MS) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      for (const [name, pattern] of Object.entries(LISTENING)) {
        const match = this.lines.map((line) => pattern.exec(line)).find(Boolean);
        if (match) this.ports[name] = Number(match[1]);
      }
      if (Object.keys(LISTENING).every((name) => this.ports[name])) break;
      const output = JSON.stringify({ stdout: this.lines, stderr: this.stderr });
      if (this.process.exitCode !== null) throw new Error("the appliance ended at start: " + output);
      if (Date.now() > deadline) throw new Error(`the appliance printed not every listening line: ${output}`);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    this.base = `http://127.0.0.1:${this.ports.web}`;
  }

  setupToken() {
    const line = this.lines.find((l) => l.startsWith(" Setup Token: "));
    if (line === undefined) throw new Error("no setup token printed; output: " + JSON.stringify(this.lines));
    return line.slice(" Setup Token: ".length);
  }

  keyStore() {
    return JSON.parse(fs.readFileSync(path.join(this.workdir, "federation_keys.json"), "utf8"));
  }

  // Ctrl+C, as an operator stops it; returns how the process ended, once its
  // output has been read to the end.
  async stop({ keepWorkdir = false } = {}) {
    if (this.process.exitCode === null && this.process.signalCode === null) {
      this.process.kill("SIGINT");
      const timer = setTimeout(() => this.process.kill("SIGKILL"), 10_000);
      await this.exited;
      clearTimeout(timer);
    }
    if (!keepWorkdir) fs.rmSync(this.workdir, { recursive: true, force: true });
    return this.exited;
  }
}

// No test run posts to a real directory service or inherits a deployment's
// sign-in budget.
function withoutDeploymentSettings(environment) {
  const kept = { ...environment };
  for (const name of ["QUORVEL_DIRECTORY_API_KEY", "QUORVEL_DIRECTORY_ENDPOINT", "QUORVEL_LOGIN_MAX_FAILURES",
    "QUORVEL_LOGIN_FAILURE_WINDOW_SECONDS", "QUORVEL_LOGIN_MAX_FAILURES_PER_ADDRESS", "QUORVEL_TRUSTED_PROXIES",
    "QUORVEL_PASSWORD_MIN_LENGTH"]) {
    delete kept[name];
  }
  return kept;
}

function collectLines(stream, sink) {
  let partial = "";
  stream.setEncoding("utf8");
  stream.on("data", (chunk) => {
    const parts = (partial + chunk).split("\n");
    partial = parts.pop();
    sink.push(...parts);
  });
}
