// The real setting of the window in a browser: s3rver as the storage, the development server as
// the management server and the built agent executable, on free loopback ports in a temporary folder.
// With versioned set, the storage keeps every version (tests/node/versioned-s3rver.js) and the
// server's credentials say so.
"use strict";

const { spawn, execFileSync } = require("child_process");
const crypto = require("crypto");
const fs = require("fs");
const http = require("http");
const os = require("os");
const path = require("path");

const ROOT = path.resolve(__dirname, "..", "..");
const BUCKET = "stv-e2e";

function chromiumPath() {
  for (const p of ["/usr/bin/chromium", "/usr/bin/chromium-browser"]) if (fs.existsSync(p)) return p;
  return null;
}

function playwright() {
  return require(path.join(ROOT, "tests", "node", "node_modules", "playwright-core"));
}

const LAUNCH_ARGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync"];

function launchChromium() {
  return playwright().chromium.launch({ executablePath: chromiumPath(), args: LAUNCH_ARGS });
}

// Polls ok() until it gives a truthy value (which is returned) or limitMs passes.
async function until(what, ok, limitMs = 30000, everyMs = 100) {
  const end = Date.now() + limitMs;
  for (;;) {
    const v = await ok();
    if (v) return v;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, everyMs));
  }
}

function which(name) {
  for (const dir of (process.env.PATH || "").split(":")) {
    const p = path.join(dir, name);
    try { fs.accessSync(p, fs.constants.X_OK); return p; } catch (e) { /* next */ }
  }
  return null;
}

// A child whose output is kept in memory (and never printed unless asked).
function start(name, argv, opts) {
  const child = spawn(argv[0], argv.slice(1), { stdio: ["ignore", "pipe", "pipe"], ...opts });
  const out = { name, child, stdout: "", stderr: "" };
  child.stdout.on("data", (d) => { out.stdout += d; });
  child.stderr.on("data", (d) => { out.stderr += d; });
  child.on("error", (e) => { out.stderr += String(e); });
  return out;
}

function stopChild(c) {
  if (!c || c.child.exitCode !== null || c.child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const t = setTimeout(() => { c.child.kill("SIGKILL"); }, 10000);
    c.child.once("exit", () => { clearTimeout(t); resolve(); });
    c.child.kill("SIGTERM");
  });
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = http.createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    }).on("error", reject);
  });
}

function request(method, url, { headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? undefined : typeof body === "string" ? body : JSON.stringify(body);
    const req = http.request(url, { method, headers: { ...(data ? { "Content-Type": "application/json" } : {}), ...headers } }, (res) => {
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (d) => { text += d; });
      res.on("end", () => {
        let json = null;
        try { json = JSON.parse(text); } catch (e) { /* not JSON */ }
        resolve({ status: res.statusCode, text, json, headers: res.headers });
      });
    });
    req.on("error", reject);
    req.setTimeout(90000, () => req.destroy(new Error("no answer from " + method + " " + url)));
    if (data) req.write(data);
    req.end();
  });
}

class Stack {
  // agentExe and devserverExe are the built executables.
  // storage: "s3rver", or "rgw" for Ceph's RGW on a cluster of its own (tests/support/rgw-cluster).
  constructor({ agentExe, devserverExe, dir, versioned = false, storage = "s3rver" }) {
    this.agentExe = agentExe;
    this.versioned = versioned;
    this.storage = storage;
    this.devserverExe = devserverExe;
    this.dir = dir || fs.mkdtempSync(path.join(os.tmpdir(), "stv-browser-"));
    this.ownDir = !dir;
    this.children = [];
  }

  // s3rver on a port of its own choosing; gives its port and keys.
  async startS3rver() {
    const s3dir = path.join(this.dir, "s3");
    fs.mkdirSync(s3dir, { recursive: true });
    const s3rver = this.versioned ? "tests/node/versioned-s3rver.js" : "tests/node/node_modules/s3rver/bin/s3rver.js";
    this.s3 = start("s3rver", [process.execPath, path.join(ROOT, s3rver),
      "-d", s3dir, "-a", "127.0.0.1", "-p", "0", "--configure-bucket", BUCKET, "--no-vhost-buckets", "-s"]);
    this.children.push(this.s3);
    const port = await until("s3rver to listen", () => {
      const m = /listening on 127\.0\.0\.1:(\d+)/.exec(this.s3.stdout + this.s3.stderr);
      return m && Number(m[1]);
    });
    return { port, provider: "Other", access: "S3RVER", secret: "S3RVER" };
  }

  // RGW with a user whose keys the gateway makes, and the bucket (versioned when asked).
  async startRgw() {
    const cluster = path.join(ROOT, "tests", "support", "rgw-cluster");
    this.rgwDir = path.join(this.dir, "rgw");
    const [monPort, port] = [await freePort(), await freePort()];
    execFileSync(cluster, ["start", this.rgwDir, String(monPort), String(port), String(process.pid)], { stdio: "ignore" });
    const keys = JSON.parse(execFileSync(cluster, ["user", this.rgwDir, "stv-e2e"], { stdio: ["ignore", "pipe", "ignore"] })).keys[0];
    const s3 = { port, provider: "Ceph", access: keys.access_key, secret: keys.secret_key };
    const env = { ...process.env, RCLONE_CONFIG_RGW_TYPE: "s3", RCLONE_CONFIG_RGW_PROVIDER: "Ceph",
      RCLONE_CONFIG_RGW_ENDPOINT: "http://127.0.0.1:" + port, RCLONE_CONFIG_RGW_ACCESS_KEY_ID: s3.access,
      RCLONE_CONFIG_RGW_SECRET_ACCESS_KEY: s3.secret };
    delete env.AWS_CA_BUNDLE;
    execFileSync("rclone", ["--config", "/dev/null", "mkdir", "rgw:" + BUCKET], { env, stdio: "ignore" });
    if (this.versioned) {
      execFileSync("rclone", ["--config", "/dev/null", "backend", "versioning", "rgw:" + BUCKET, "Enabled"], { env, stdio: "ignore" });
    }
    return s3;
  }

  async startServers() {
    const s3 = this.storage === "rgw" ? await this.startRgw() : await this.startS3rver();
    const engine = which("rclone");
    if (!engine) throw new Error("rclone is not installed");
    this.dev = start("devserver", [this.devserverExe, "--data", path.join(this.dir, "server"), "--port", "0",
      "--engine", engine, "--s3-endpoint", "http://127.0.0.1:" + s3.port, "--s3-bucket", BUCKET,
      "--s3-provider", s3.provider, "--poll-hold", "10", ...(this.versioned ? ["--versioned"] : [])], {
      // The storage keys go through the environment, never the command line.
      env: { ...process.env, STV_DEV_S3_ACCESS_KEY: s3.access, STV_DEV_S3_SECRET_KEY: s3.secret },
    });
    this.children.push(this.dev);
    this.server = await until("the development server to listen", () => {
      const m = /listening on (http:\S+)/.exec(this.dev.stdout);
      return m && m[1];
    });
    this.adminToken = fs.readFileSync(path.join(this.dir, "server", "admin-token"), "utf8").trim();
  }

  async admin(method, route, body) {
    const r = await request(method, this.server + route, { headers: { Authorization: "Bearer " + this.adminToken }, body });
    if (r.status >= 300) throw new Error(`admin ${method} ${route}: ${r.status} ${r.text}`);
    return r.json;
  }

  async newCode(name) { return (await this.admin("POST", "/admin/codes", { name })).code; }

  // The built agent with its data in dir/agent and home in home.
  // extraEnv: more of the agent's environment, such as its time zone.
  async startAgent(home, extraEnv = {}) {
    this.agentDir = path.join(this.dir, "agent");
    fs.mkdirSync(this.agentDir, { recursive: true });
    const env = { ...process.env };
    delete env.STV_ENGINE;  // the agent fetches its engine, unless the test names one
    Object.assign(env, { STV_AGENT_DIR: this.agentDir, STV_SERVER: this.server, HOME: home,
      PATH: path.join(ROOT, "platform", "linux") + ":" + process.env.PATH, ...extraEnv });
    this.agent = start("agent", [this.agentExe, "run"], { env });
    this.children.push(this.agent);
    const info = await until("the agent's ui.json", () => {
      if (this.agent.child.exitCode !== null) throw new Error("the agent ended: " + this.agent.stderr);
      try {
        const j = JSON.parse(fs.readFileSync(path.join(this.agentDir, "ui.json"), "utf8"));
        return j.port > 0 && j.token ? j : null;
      } catch (e) { return null; }
    });
    this.windowPort = info.port;
    this.windowToken = info.token;
    await until("the window to answer", () => request("GET", this.origin() + "/font.woff2").then(() => true, () => false));
    return this.agent;
  }

  origin() { return "http://127.0.0.1:" + this.windowPort; }
  // The address that opens the window (token → cookie → page).
  windowURL() { return this.origin() + "/?t=" + this.windowToken; }

  computerID() {
    const st = JSON.parse(fs.readFileSync(path.join(this.agentDir, "secure", "state.json"), "utf8"));
    return st.computer_id;
  }

  agentLog() {
    try { return fs.readFileSync(path.join(this.agentDir, "agent.log"), "utf8"); } catch (e) { return ""; }
  }

  // The last lines of each log, for a failure report (the logs hold no secrets).
  tails(lines = 25) {
    const tail = (t) => t.split("\n").slice(-lines).join("\n");
    return [["agent.log", this.agentLog()], ["devserver", this.dev ? this.dev.stderr : ""], ["s3rver", this.s3 ? this.s3.stderr : ""]]
      .map(([n, t]) => `--- ${n}\n${tail(t)}`).join("\n");
  }

  async stop() {
    for (const c of this.children.slice().reverse()) await stopChild(c);
    this.children = [];
    if (this.rgwDir) execFileSync(path.join(ROOT, "tests", "support", "rgw-cluster"), ["stop", this.rgwDir], { stdio: "ignore" });
    if (this.ownDir) fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// Relative path → SHA-256 of every file under dir.
function treeDigest(dir) {
  const out = {};
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.isFile()) out[path.relative(dir, p)] = crypto.createHash("sha256").update(fs.readFileSync(p)).digest("hex");
    }
  };
  walk(dir);
  return out;
}

// The page in the light and the dark theme, saved as PREFIX-light.png and PREFIX-dark.png.
async function shotInThemes(page, prefix) {
  for (const theme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: theme });
    await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
    await page.screenshot({ path: `${prefix}-${theme}.png`, animations: "disabled", fullPage: true });
  }
  await page.emulateMedia({ colorScheme: "light" });
}

module.exports = { Stack, launchChromium, chromiumPath, until, request, treeDigest, shotInThemes, ROOT };
