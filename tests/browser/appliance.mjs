// Runs the real appliance binary in a temporary working directory that holds
// copies of the repository's Web/ and Features/, as an operator deploys them.
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const REPO = process.env.QUORVEL_REPO ?? path.resolve(here, "../..");
const BINARY = process.env.QUORVEL_BINARY ?? path.join(REPO, "build", "quorvel-appliance");

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export class Appliance {
  static async start(env = {}) {
    const workdir = fs.mkdtempSync(path.join(os.tmpdir(), "quorvel-pages-"));
    for (const folder of ["Web", "Features"]) {
      fs.cpSync(path.join(REPO, folder), path.join(workdir, folder), { recursive: true });
    }
    const ports = { client: await freePort(), reg: await freePort(), web: await freePort() };
    const app = new Appliance(workdir, ports, env);
    await app.waitUntilListening(ports.web);
    await app.waitUntilListening(ports.reg);
    return app;
  }

  constructor(workdir, ports, env) {
    this.workdir = workdir;
    this.ports = ports;
    this.base = `http://127.0.0.1:${ports.web}`;
    this.lines = [];
    this.stderr = [];
    this.process = spawn(BINARY, [], {
      cwd: workdir,
      stdio: ["ignore", "pipe", "pipe"],
      env: { ...withoutDeploymentSettings(process.env), CLIENT_PORT: String(ports.client), REG_PORT: String(ports.reg),
        ASPNETCORE_URLS: this.base, ...env },
    });
    this.exited = new Promise((resolve) => this.process.once("close", (code, signal) => resolve({ code, signal })));
    collectLines(this.process.stdout, this.lines);
    collectLines(this.process.stderr, this.stderr);
  }

  setupToken() {
    const line = this.lines.find((l) => l.startsWith(" Setup Token: "));
    if (line === undefined) throw new Error("no setup token printed; output: " + JSON.stringify(this.lines));
    return line.slice(" Setup Token: ".length);
  }

  keyStore() {
    return JSON.parse(fs.readFileSync(path.join(this.workdir, "federation_keys.json"), "utf8"));
  }

  async waitUntilListening(port, timeoutMs = 15_000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      if (this.process.exitCode !== null) {
        throw new Error("the appliance ended at start: " + JSON.stringify({ stdout: this.lines, stderr: this.stderr }));
      }
      if (await connects(port)) return;
      if (Date.now() > deadline) throw new Error(`port ${port} never accepted a connection`);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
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

function connects(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ port, host: "127.0.0.1" });
    socket.once("connect", () => { socket.destroy(); resolve(true); });
    socket.once("error", () => resolve(false));
  });
}
