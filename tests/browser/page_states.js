#!/usr/bin/env node
// Drives the window page in headless Chromium against canned API answers:
// screenshots of every screen state in both themes and two window sizes, and
// checks of the behaviour a person relies on. Usage: node page_states.js OUTDIR
"use strict";

const http = require("http");
const fs = require("fs");
const path = require("path");
const assert = require("assert/strict");

const ROOT = path.resolve(__dirname, "..", "..");
const UI = path.join(ROOT, "internal", "agent", "window", "ui");
const { chromium } = require(path.join(ROOT, "tests", "node", "node_modules", "playwright-core"));
const { AxeBuilder } = require(path.join(ROOT, "tests", "node", "node_modules", "@axe-core", "playwright"));
const AXE_TAGS = ["wcag2a", "wcag2aa", "wcag21aa", "wcag22aa"];

const OUT = process.argv[2];
if (!OUT) {
  console.error("usage: node tests/browser/page_states.js OUTDIR");
  process.exit(2);
}

const NOW = Math.floor(Date.now() / 1000);
const H = 3600, D = 86400, GB = 1024 ** 3;

// ---------- canned answers, in the shapes of the window API ----------

function config(over) {
  return {
    enabled: true,
    folders: ["/Users/anna/Documents", "/Volumes/Photos"],
    excludes: [],
    mode: "daily",
    daily_time: "13:00",
    interval_hours: 6,
    bwlimit_kbps: 0,
    allow_local_restore: true,
    ...over,
  };
}

const HISTORY = [
  { type: "backup", status: "success", started: NOW - 3 * H - 240, finished: NOW - 3 * H, bytes: 48_234_112, files: 37, message: "Backed up 37 changed files (46.0 MB) from 2 folders." },
  { type: "restore", status: "success", started: NOW - 26 * H - 60, finished: NOW - 26 * H, bytes: 2_311_000, files: 4, message: "Restored 4 files (2.2 MB) to /Users/Shared/Restored." },
  { type: "backup", status: "warning", started: NOW - 27 * H - 900, finished: NOW - 27 * H, bytes: 912_000_000, files: 1204, message: "Backed up 1,204 files (869.8 MB). 2 files were open in a program and will be uploaded when they are closed." },
  { type: "backup", status: "failed", started: NOW - 2 * D - 30, finished: NOW - 2 * D, bytes: 0, files: 0, message: "Could not reach Stavenor. Check the internet connection and try again." },
  { type: "backup", status: "cancelled", started: NOW - 3 * D - 600, finished: NOW - 3 * D, bytes: 120_000_000, files: 88, message: "Stopped by the user." },
  { type: "restore", status: "failed", started: NOW - 4 * D - 20, finished: NOW - 4 * D, bytes: 0, files: 0, message: "The backup could not be read. Check the internet connection and try again." },
];

function snapshot(over) {
  return {
    version: "1.4.2",
    os: "darwin",
    connected: true,
    revoked: false,
    online: true,
    last_error: "",
    blocked: "",
    blocked_text: "",
    progress: null,
    notes: null,
    org: "Harbour Dental",
    computer: "Anna’s MacBook Pro",
    place: "Harbour Dental › Front desk",
    config: config(),
    next_run: NOW + 9 * H,
    last_success: NOW - 3 * H,
    fail_count: 0,
    history: HISTORY,
    pending_count: 0,
    pending: [],
    ...over,
  };
}

const dirEntry = (p, extra) => ({ name: path.posix.basename(p), path: p, dir: true, size: 0, ...extra });
const FS = {
  "": [
    { name: "Macintosh HD (/)", path: "/", dir: true, size: 0, free: 212.4 * GB, total: 494.4 * GB },
    { name: "Photos", path: "/Volumes/Photos", dir: true, size: 0, free: 1.21 * 1024 * GB, total: 1.82 * 1024 * GB },
    { name: "Home folder", path: "/Users/anna", dir: true, size: 0 },
    dirEntry("/Users/anna/Desktop"),
    dirEntry("/Users/anna/Documents"),
    dirEntry("/Users/anna/Downloads"),
    dirEntry("/Users/anna/Pictures"),
  ],
  "/": [dirEntry("/Applications"), dirEntry("/Users")],
  "/Users/anna": ["Applications", "Desktop", "Documents", "Downloads", "Movies", "Music", "Pictures", "Public", "Sites"]
    .map((n) => dirEntry("/Users/anna/" + n)),
  "/Users/anna/Documents": ["Accounts", "Insurance claims", "Letters", "Patient forms 2019–2025 (scanned, originals in cabinet B)", "Templates"]
    .map((n) => dirEntry("/Users/anna/Documents/" + n)),
  "/Users/anna/Documents/Templates": [],
  "/Users/Shared": [dirEntry("/Users/Shared/Accounts")],
  "/Users/Shared/Accounts": [],
};

function listDir(p) {
  if (p === "") return { req_id: "", path: "", parent: "", entries: FS[""] };
  if (!p.startsWith("/")) return { req_id: "", path: p, parent: "", entries: [], error: "That is not a full path." };
  const clean = p.replace(/\/+$/, "") || "/";
  const parent = clean === "/" ? "" : path.posix.dirname(clean);
  if (!(clean in FS)) return { req_id: "", path: clean, parent, entries: [], error: "This folder cannot be opened." };
  return { req_id: "", path: clean, parent, entries: FS[clean] };
}

const folderKey = (prefix, name) => ({ key: prefix + name + "/", name, dir: true, size: 0, modified: 0 });
const fileKey = (prefix, name, size, modified) => ({ key: prefix + name, name, dir: false, size, modified });
const BACKUP = {
  "data/": [folderKey("data/", "Users"), folderKey("data/", "Volumes")],
  "data/Users/": [folderKey("data/Users/", "anna")],
  "data/Users/anna/": [folderKey("data/Users/anna/", "Documents")],
  "data/Users/anna/Documents/": [
    folderKey("data/Users/anna/Documents/", "Accounts"),
    folderKey("data/Users/anna/Documents/", "Letters"),
    fileKey("data/Users/anna/Documents/", "Budget 2025.numbers", 1_482_113, NOW - 5 * D),
    fileKey("data/Users/anna/Documents/", "Opening hours.pages", 288_410, NOW - 40 * D),
    fileKey("data/Users/anna/Documents/", "Supplier contacts.xlsx", 61_220, 0),
    fileKey("data/Users/anna/Documents/", "Team photo – summer outing at the lake, full resolution.heic", 9_871_000, NOW - 200 * D),
  ],
  "data/Users/anna/Documents/Accounts/": [],
};

// ---------- the canned window server ----------

const world = {
  state: snapshot(),
  down: false,
  posts: [],
  seen: [],                  // { path, referer } of every request
  configHeld: null,          // a promise the answer to a settings save waits for
  configRefusal: "",         // when set, a settings save is refused with it
  searches: [],
  versions: () => [400, { error: "The cloud storage keeps no earlier versions of files, so only the latest copy can be restored." }],
  job: () => [400, { error: "This job is no longer in the history." }],
  connect: () => [200, { ok: true }],
  // May answer with a promise, for a slow listing.
  restoreList: (prefix) => [200, { prefix, entries: BACKUP[prefix] || [], versioned: true }],
};

// A promise that the test settles when it wants: for answers that must arrive late.
function held() {
  let release;
  const promise = new Promise((r) => { release = r; });
  return { promise, release };
}

// The agent may serve the window under a secret path prefix with the API below the page.
const PREFIX = "/w/3f9a0c7e21b4/";

function reply(res, status, body) {
  res.writeHead(status, { "Content-Type": "application/json", "Cache-Control": "no-store" });
  res.end(JSON.stringify(body) + "\n");
}

function serve(req, res) {
  const url = new URL(req.url, "http://" + req.headers.host);
  world.seen.push({ path: url.pathname, referer: req.headers.referer || "" });
  if (url.pathname.startsWith(PREFIX)) url.pathname = url.pathname.slice(PREFIX.length - 1);
  if (url.pathname === "/") {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store" });
    return res.end(fs.readFileSync(path.join(UI, "index.html")));
  }
  if (url.pathname === "/font.woff2") {
    res.writeHead(200, { "Content-Type": "font/woff2" });
    return res.end(fs.readFileSync(path.join(UI, "font.woff2")));
  }
  if (!url.pathname.startsWith("/api/")) { res.writeHead(404); return res.end("404 page not found\n"); }
  let raw = "";
  req.on("data", (c) => { raw += c; });
  req.on("end", () => {
    if (req.method !== "GET") {
      // The real guard refuses a write without a same-origin Origin header.
      if (req.headers.origin !== "http://" + req.headers.host) { res.writeHead(403); return res.end("forbidden"); }
      let body;
      try { body = JSON.parse(raw); } catch (e) { return reply(res, 400, { error: "bad request" }); }
      world.posts.push({ path: url.pathname, body, type: req.headers["content-type"] });
      if (url.pathname === "/api/config" && world.configHeld) return world.configHeld.then(() => answerPost(res, url.pathname, body));
      return answerPost(res, url.pathname, body);
    }
    if (url.pathname === "/api/state") {
      if (world.down) { res.writeHead(502); return res.end("bad gateway"); }
      return reply(res, 200, world.state);
    }
    if (url.pathname === "/api/fs") return reply(res, 200, listDir(url.searchParams.get("path") || ""));
    if (url.pathname === "/api/restore/search") {
      const q = url.searchParams.get("q") || "", prefix = url.searchParams.get("prefix") || "data/";
      world.searches.push({ q, prefix, at: Number(url.searchParams.get("at")) || 0 });
      const hits = Object.values(BACKUP).flat().filter((e) => e.key.startsWith(prefix) && e.name.toLowerCase().includes(q.toLowerCase()));
      return reply(res, 200, { searched: prefix, entries: hits, versioned: true, more: false });
    }
    if (url.pathname === "/api/restore/versions") return reply(res, ...world.versions(url.searchParams.get("key") || ""));
    if (url.pathname === "/api/job") return reply(res, ...world.job(url.searchParams.get("id") || ""));
    if (url.pathname === "/api/restore/list") {
      return Promise.resolve(world.restoreList(url.searchParams.get("prefix") || "data/", Number(url.searchParams.get("at")) || 0, url.searchParams.get("after") || ""))
        .then(([status, body]) => { if (!res.destroyed) reply(res, status, body); });
    }
    return reply(res, 400, { error: "bad request" });
  });
}

function answerPost(res, route, body) {
  if (route === "/api/connect") {
    const [status, answer] = world.connect(body.code);
    return reply(res, status, answer);
  }
  if (route === "/api/config" && world.configRefusal) return reply(res, 502, { error: world.configRefusal });
  if (route === "/api/config") {
    world.state = { ...world.state, config: { ...config(), ...body } };
    return reply(res, 200, { ok: true });
  }
  if (route === "/api/backup" || route === "/api/cancel" || route === "/api/restore" || route === "/api/restore/version") return reply(res, 200, { ok: true });
  return reply(res, 400, { error: "bad request" });
}

function lastPost(route) {
  const hits = world.posts.filter((p) => p.path === route);
  assert.ok(hits.length, "nothing was posted to " + route);
  const hit = hits[hits.length - 1];
  assert.equal(hit.type, "application/json", route + " was posted without the JSON content type");
  return hit.body;
}

// ---------- screen states ----------

const CONNECT_ERROR = "This connection code is not valid. Check it and try again.";

async function open(page, base, state, ready) {
  world.state = state;
  world.down = false;
  world.configHeld = null;
  world.restoreList = (prefix) => [200, { prefix, entries: BACKUP[prefix] || [], versioned: true }];
  await page.goto(base);
  await page.waitForSelector(ready || (state.connected ? "#app:not([hidden])" : "#connect:not([hidden])"));
  await page.evaluate(() => document.fonts.ready);
}

const tab = (page, name) => page.click("#tab-" + name);
const rowName = (page, list, name) => page.locator(`#${list} .row`).filter({ has: page.locator(".label", { hasText: name }) });

const STATES = [
  ["connect-empty", {}, async (page, base) => {
    await open(page, base, snapshot({ connected: false, org: "", computer: "", place: "", config: config({ folders: [], enabled: false }), history: null, last_success: 0, next_run: 0 }));
  }],
  ["connect-typing", {}, async (page, base) => {
    await open(page, base, snapshot({ connected: false, org: "", computer: "", place: "", history: null }));
    await page.type("#code", "stv 7km2q9");
  }],
  ["connect-error", {}, async (page, base) => {
    await open(page, base, snapshot({ connected: false, revoked: true, history: null }));
    world.connect = () => [400, { error: CONNECT_ERROR }];
    await page.type("#code", "stv-7km2-q9ab-c3d4");
    await page.click("#connect-btn");
    await page.waitForSelector("#connect-err:not([hidden])");
    await page.waitForSelector("#connect-btn:not([disabled])");
  }],
  ["protected", {}, async (page, base) => {
    await open(page, base, snapshot());
    await page.waitForSelector("#fs-list .row");
  }],
  ["with-notes", {}, async (page, base) => {
    const missed = { type: "backup", status: "warning", started: NOW - 3 * H - 120, finished: NOW - 3 * H, bytes: 4096, files: 2,
      message: "Backed up 2 changed files (4.0 KB) from 1 folder. The folder /Volumes/Photos is missing and was not backed up." };
    await open(page, base, snapshot({ history: [missed, ...HISTORY] }));
    await page.waitForSelector("#fs-list .row");
  }],
  ["running", {}, async (page, base) => {
    await open(page, base, snapshot({
      progress: { job_id: "4f1c2a9b0d7e6a5b3c21", type: "backup", bytes: 734_003_200, total_bytes: 2_147_483_648, files: 512, speed: 5_452_595.2, current: "Users/anna/Documents/Patient forms 2019–2025 (scanned)/2024 Q3 intake forms – final.pdf", started_at: NOW - 300 },
      pending_count: 7,
      pending: ["/Users/anna/Documents/Budget 2025.numbers", "/Users/anna/Documents/Accounts/Ledger.xlsx", "/Users/anna/Documents/Letters/To the landlord.docx", "/Users/anna/Desktop/notes.txt", "/Users/anna/Documents/Roster.numbers"],
    }));
    await page.waitForSelector("#fs-list .row");
  }],
  ["restoring", {}, async (page, base) => {
    await open(page, base, snapshot({
      progress: { job_id: "9e0d1c2b3a4f5e6d7c8b", type: "restore", bytes: 0, total_bytes: 0, files: 0, speed: 0, current: "", started_at: NOW - 5 },
    }));
    await tab(page, "activity");
  }],
  ["failed", {}, async (page, base) => {
    await open(page, base, snapshot({
      online: false,
      fail_count: 2,
      last_error: "Could not reach Stavenor. Check the internet connection and try again.",
      notes: ["3 files could not be read because macOS refused access.", "Give Stavenor Backup Full Disk Access in System Settings."],
      next_run: NOW + 40 * 60,
      last_success: NOW - 2 * D - 3 * H,
    }));
    await tab(page, "activity");
  }],
  ["blocked", {}, async (page, base) => {
    await open(page, base, snapshot({
      blocked: "quota",
      blocked_text: "Backups are paused: your organization’s storage is full. Ask your administrator to free space.",
      config: config({ mode: "interval", interval_hours: 4 }),
      next_run: NOW + 20,
    }));
    await page.waitForSelector("#fs-list .row");
  }],
  ["folders-selection", { work: true }, async (page, base) => {
    await open(page, base, snapshot({ config: config({ folders: ["/Users/anna/Documents", "/Volumes/Photos", "/Users/Shared/Accounts/Scanned invoices and receipts for the tax adviser"] }) }));
    await rowName(page, "fs-list", "Home folder").locator(".open").click();
    await page.waitForSelector("#fs-crumbs .crumb[title='/Users/anna']");
    await rowName(page, "fs-list", "Desktop").locator("input").check();
    await page.waitForSelector("#savebar-slot.shown");
  }],
  ["folders-deep", { work: true }, async (page, base) => {
    await open(page, base, snapshot({ config: config({ folders: ["/Users/anna"] }) }));
    await rowName(page, "fs-list", "Documents").locator(".open").click();
    await page.waitForSelector("#fs-crumbs .crumb[title='/Users/anna/Documents']");
  }],
  ["restore", { work: true }, async (page, base) => {
    await open(page, base, snapshot());
    await tab(page, "restore");
    for (const name of ["Users", "anna", "Documents"]) {
      await rowName(page, "rs-list", name).locator(".open").click();
      await page.waitForSelector(`#rs-crumbs .crumb[aria-current='page']:text-is('${name}')`);
    }
    await rowName(page, "rs-list", "Accounts").locator("input").check();
    await rowName(page, "rs-list", "Budget 2025.numbers").locator("input").check();
    await page.check("#dest-other");
    await page.fill("#dest-path", "/Users/Shared/Restored");
  }],
  ["restore-found", { work: true }, async (page, base) => {
    await open(page, base, snapshot());
    await tab(page, "restore");
    await page.waitForSelector("#rs-list .row");
    await page.fill("#rs-q", "o");
    await page.press("#rs-q", "Enter");
    await page.waitForFunction(() => / matches for /.test(document.getElementById("rs-found").textContent));
  }],
  ["restore-versions", { work: true }, async (page, base) => {
    world.versions = (key) => [200, { key, versioned: true, more: true, versions: [
      { id: "1767700000400", at: 1767700000, size: 1_482_113, modified: 1767700000, current: true },
      { id: "1767613600000", at: 1767613600, size: 1_300_000, modified: 1767613600, current: false },
      { id: "1767527200000", at: 1767527200, size: 1_200_000, modified: 1767527200, current: false },
    ] }];
    await open(page, base, snapshot());
    await tab(page, "restore");
    for (const name of ["Users", "anna", "Documents"]) {
      await rowName(page, "rs-list", name).locator(".open").click();
      await page.waitForSelector(`#rs-crumbs .crumb[aria-current='page']:text-is('${name}')`);
    }
    await page.click("button[aria-label='Versions of Budget 2025.numbers']");
    await page.waitForSelector("#rs-list .versions li");
  }],
  ["activity-not-copied", { work: true }, async (page, base) => {
    const noted = { type: "backup", status: "warning", started: NOW - 3 * H - 120, finished: NOW - 3 * H, bytes: 4096, files: 2,
      message: "Backed up 2 changed files (4.0 KB) from 1 folder. 2 files could not be read; see the details.", id: "job-9", problem_count: 2 };
    world.job = (id) => [200, { id, problem_count: 2, problems: [
      { path: "/Users/anna/Documents/Accounts/Ledger 2025 (shared with the accountant).xlsx", reason: "Permission denied: Stavenor may not read it." },
      { path: "/Users/anna/Desktop/notes.txt", reason: "It changed while it was being read." }] }];
    await open(page, base, snapshot({ history: [noted, ...HISTORY] }));
    await tab(page, "activity");
    await page.click("#activity .problems-btn");
    await page.waitForSelector("#activity .problems li");
  }],
  ["activity", { work: true }, async (page, base) => {
    await open(page, base, snapshot());
    await tab(page, "activity");
  }],
  ["schedule-savebar", { work: true }, async (page, base) => {
    await open(page, base, snapshot({ config: config({ mode: "daily", daily_time: "18:30" }) }));
    await tab(page, "schedule");
    await page.click("text=Every few hours");
    await page.waitForSelector("#savebar-slot.shown");
  }],
];

// ---------- checks ----------

const WRONG = "STV-ZZZZ-9999-ZZZZ", RIGHT = "STV-7KM2-Q9AB-C3D4";

// What the field holds before the person types or pastes.
const CODE_BEFORE = {
  "new": async (page) => { await page.$eval("#code", (el) => { el.value = ""; }); },
  "refused": async (page) => {
    await page.$eval("#code", (el) => { el.value = ""; });
    await page.$eval("#connect-err", (el) => { el.hidden = true; });
    await page.type("#code", WRONG.toLowerCase());
    await page.click("#connect-btn");
    await page.waitForSelector("#connect-err:not([hidden])");
    await page.waitForSelector("#connect-btn:not([disabled])");
    assert.equal(await page.inputValue("#code"), WRONG);
  },
  "refused, cleared": async (page) => {
    await CODE_BEFORE.refused(page);
    await page.press("#code", "ControlOrMeta+a");
    await page.press("#code", "Backspace");
  },
  "refused, erased back to STV": async (page) => {
    await CODE_BEFORE.refused(page);
    await page.press("#code", "End");
    for (let i = 0; i < 20 && await page.inputValue("#code") !== "STV"; i++) await page.press("#code", "Backspace");
  },
};

async function pasteCode(page, text) {
  await page.evaluate((t) => navigator.clipboard.writeText(t), text);
  await page.focus("#code");
  await page.press("#code", "End");
  await page.press("#code", "ControlOrMeta+v");
}

async function checkCodeField(page, base) {
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
  await open(page, base, snapshot({ connected: false, history: null }));
  world.connect = () => [400, { error: CONNECT_ERROR }];
  const cases = [
    // [the field before, "type" or "paste", the input, what the field must hold]
    ["new", "type", "s", "S"],
    ["new", "type", "st", "ST"],
    ["new", "type", "stv", "STV"],
    ["new", "type", "stv ab12-cd34 ef56 g", "STV-AB12-CD34-EF56"],
    ["new", "type", "x", "STV-X"],
    ["new", "type", "abcd1234", "STV-ABCD-1234"],
    ["new", "type", "STV-abcd-efgh-ijk", "STV-ABCD-EFGH-IJK"],
    ["new", "type", "ä9!", "STV-9"],
    ["new", "type", "stv-stv1-2345-6789", "STV-STV1-2345-6789"],
    ["new", "paste", " stv 7km2 q9ab c3d4 ", RIGHT],
    ["new", "paste", "7KM2Q9ABC3D4", RIGHT],
    ["refused, cleared", "type", "", ""],
    ["refused, cleared", "type", "s", "S"],
    ["refused, cleared", "type", RIGHT, RIGHT],
    ["refused, cleared", "paste", RIGHT.toLowerCase(), RIGHT],
    ["refused, erased back to STV", "type", "stv 7km2 q9ab c3d4", RIGHT],
    ["refused, erased back to STV", "type", "7km2q9abc3d4", RIGHT],
    ["refused, erased back to STV", "paste", RIGHT, RIGHT],
    ["refused, erased back to STV", "type", "stv-stv1-2345-6789", "STV-STV1-2345-6789"],
    ["refused, erased back to STV", "paste", "STV-STV1-2345-6789", "STV-STV1-2345-6789"],
    ["refused", "paste", RIGHT, RIGHT],
  ];
  const wrong = [];
  for (const [before, how, input, want] of cases) {
    await CODE_BEFORE[before](page);
    if (how === "paste") await pasteCode(page, input);
    else if (input) await page.type("#code", input);
    const got = await page.inputValue("#code");
    if (got !== want) wrong.push(`${before}, ${how} ${JSON.stringify(input)}: ${JSON.stringify(got)}, not ${JSON.stringify(want)}`);
  }
  assert.deepEqual(wrong, [], "the code field");
  assert.ok(await page.evaluate(() => document.activeElement.id === "code"), "the code field has the focus");
  assert.ok(await page.evaluate(() => document.fonts.check('14px "Stavenor Inter"') &&
    [...document.fonts].some((f) => f.family.includes("Stavenor Inter") && f.status === "loaded")), "the page font is loaded");

  await CODE_BEFORE["new"](page);
  await page.type("#code", "stv1111222233334444");
  await page.click("#connect-btn");
  await page.waitForSelector("#connect-err:not([hidden])");
  assert.equal(await page.textContent("#connect-err-text"), CONNECT_ERROR);
  assert.deepEqual(lastPost("/api/connect"), { code: "STV-1111-2222-3333" });
  await page.waitForSelector("#connect-btn:not([disabled])");
  assert.equal(await page.textContent("#connect-btn"), "Connect");

  world.connect = () => { world.state = snapshot(); return [200, { ok: true }]; };
  await page.click("#connect-btn");
  await page.waitForSelector("#app:not([hidden])");
  assert.equal(await page.inputValue("#code"), "", "the code field is cleared after connecting");
  assert.equal(await page.textContent("#pill-text"), "Connected");
}

// Served under a secret path prefix, the page keeps every request below its own address and
// sends that address to nobody.
async function checkUnderPrefix(page, base) {
  world.seen = [];
  await open(page, base + PREFIX.slice(1), snapshot({ connected: false, history: null }));
  world.connect = () => { world.state = snapshot(); return [200, { ok: true }]; };
  await page.type("#code", RIGHT);
  await page.click("#connect-btn");
  await rowName(page, "fs-list", "Desktop").locator("input").check();
  await page.click("#save-btn");
  await page.waitForSelector("#savebar-slot:not(.shown)");
  await Promise.all([page.waitForResponse((r) => r.url().endsWith("api/backup")), page.click("#run-btn")]);
  await tab(page, "restore");
  await page.waitForSelector("#rs-list .row");

  const paths = new Set(world.seen.map((r) => r.path));
  for (const route of ["", "api/state", "api/connect", "api/fs", "api/config", "api/backup", "api/restore/list"]) {
    assert.ok(paths.has(PREFIX + route), "no request for " + PREFIX + route);
  }
  assert.deepEqual([...paths].filter((p) => !p.startsWith(PREFIX) && p !== "/font.woff2"), [], "requests outside the page's prefix");
  assert.deepEqual(world.seen.filter((r) => r.referer).map((r) => r.path + " " + r.referer), [], "requests that name the page's address");
}

// A listing superseded by another, or left with the Restore tab, is aborted; a late answer is never
// drawn over the newer one.
async function checkSupersededListing(page, base) {
  await open(page, base, snapshot());
  const answer = world.restoreList;
  // The first listing of prefix waits until released; later ones answer at once.
  const slowOnce = (prefix) => {
    const gate = held();
    let first = true;
    world.restoreList = (p, at) => {
      if (p !== prefix || !first) return answer(p, at);
      first = false;
      return gate.promise.then(() => answer(p, at));
    };
    return gate;
  };
  const isListing = (r) => r.url().includes("api/restore/list");
  const aborted = [];
  const onFailed = (r) => { if (isListing(r)) aborted.push(new URL(r.url()).searchParams.get("prefix")); };
  const current = () => page.textContent("#rs-crumbs .crumb[aria-current='page']");
  page.on("requestfailed", onFailed);
  try {
    await tab(page, "restore");
    for (const name of ["Users", "anna"]) {
      await rowName(page, "rs-list", name).locator(".open").click();
      await page.waitForSelector(`#rs-crumbs .crumb[aria-current='page']:text-is('${name}')`);
    }
    // While the slow Documents listing runs, its rows are gone: the next folder is a breadcrumb.
    const slow = slowOnce("data/Users/anna/Documents/");
    await Promise.all([page.waitForRequest(isListing), rowName(page, "rs-list", "Documents").locator(".open").click()]);
    await page.click("#rs-crumbs .crumb:text-is('Users')");
    await rowName(page, "rs-list", "anna").waitFor();
    slow.release();
    await page.waitForTimeout(300);  // room for a late answer to be drawn
    assert.deepEqual(await page.locator("#rs-list .row .label").allTextContents(), ["anna"], "rows after the late answer");
    assert.equal(await current(), "Users");
    assert.deepEqual(aborted, ["data/Users/anna/Documents/"], "aborted listings");

    const slow2 = slowOnce("data/Users/anna/");
    await Promise.all([page.waitForRequest(isListing), rowName(page, "rs-list", "anna").locator(".open").click()]);
    await tab(page, "activity");
    for (let i = 0; i < 20 && aborted.length < 2; i++) await page.waitForTimeout(50);
    assert.deepEqual(aborted.slice(1), ["data/Users/anna/"], "a listing left with the Restore tab is aborted");
    slow2.release();
    await tab(page, "restore");
    await rowName(page, "rs-list", "Documents").waitFor();
    assert.equal(await current(), "anna");
  } finally {
    page.off("requestfailed", onFailed);
  }
}

// An edit made while a save is under way is kept and goes with the next save.
async function checkEditDuringSave(page, base) {
  await open(page, base, snapshot());
  await page.waitForSelector("#fs-list .row");
  const gate = held();
  world.configHeld = gate.promise;
  await rowName(page, "fs-list", "Desktop").locator("input").check();
  await Promise.all([page.waitForRequest((r) => r.url().endsWith("api/config")), page.click("#save-btn")]);
  await rowName(page, "fs-list", "Downloads").locator("input").check();
  gate.release();
  world.configHeld = null;
  await page.waitForSelector("#save-btn:not([disabled])", { state: "attached" });
  await page.waitForTimeout(200);  // room for the snapshot that follows a save
  assert.ok(await page.$("#savebar-slot.shown"), "the save bar is gone while an edit is unsaved");
  assert.ok(!lastPost("/api/config").folders.includes("/Users/anna/Downloads"));
  await page.click("#save-btn");
  await page.waitForSelector("#savebar-slot:not(.shown)");
  assert.ok(lastPost("/api/config").folders.includes("/Users/anna/Downloads"), "the second save lacks the edit");
}

async function checkSchedule(page, base) {
  await open(page, base, snapshot({ config: config({ mode: "daily" }) }));
  await tab(page, "schedule");
  await page.click("text=Every few hours");
  const cases = [["0", 6], ["-3", 1], ["500", 168], ["169", 168], ["12", 12], ["1", 1], ["", 6], ["168", 168]];
  for (const [typed, want] of cases) {
    await page.fill("#interval-hours", typed);
    await page.press("#interval-hours", "Tab");
    assert.equal(await page.inputValue("#interval-hours"), String(want), `hours field after ${JSON.stringify(typed)}`);
    await page.click("#save-btn");
    await page.waitForSelector("#savebar-slot:not(.shown)");
    const sent = lastPost("/api/config");
    assert.equal(sent.interval_hours, want, `hours sent after ${JSON.stringify(typed)}`);
    assert.equal(sent.mode, "interval");
  }
  await page.click("text=Every day");
  await page.fill("#daily-time", "07:45");
  await page.click("#save-btn");
  await page.waitForSelector("#savebar-slot:not(.shown)");
  assert.equal(lastPost("/api/config").daily_time, "07:45");
  await page.fill("#daily-time", "");
  await page.press("#daily-time", "Tab");
  await page.click("#save-btn");
  await page.waitForSelector("#savebar-slot:not(.shown)");
  const sent = lastPost("/api/config");
  assert.equal(sent.daily_time, "13:00", "an emptied time sends 13:00");
  assert.equal(sent.mode, "daily");
  await page.waitForFunction(() => document.getElementById("fact-schedule").textContent.startsWith("Daily at "));
}

async function checkFirstSelection(page, base) {
  await open(page, base, snapshot({ config: config({ enabled: false, folders: [] }), last_success: 0 }));
  assert.equal(await page.textContent("#status-title"), "Backup is not set up");
  await rowName(page, "fs-list", "Documents").locator("input").check();
  await page.click("#save-btn");
  await page.waitForSelector("#savebar-slot:not(.shown)");
  const sent = lastPost("/api/config");
  assert.equal(sent.enabled, true, "a first selection switches backup on");
  assert.deepEqual(sent.folders, ["/Users/anna/Documents"]);

  // Ticking the home folder replaces its Documents folder, which then shows as included.
  await page.waitForFunction(() => document.getElementById("fact-folders").textContent === "1 selected");
  await rowName(page, "fs-list", "Home folder").locator("input").check();
  const docs = rowName(page, "fs-list", "Documents");
  assert.ok(await docs.locator("input").isChecked() && await docs.locator("input").isDisabled());
  assert.equal(await docs.locator(".tag").textContent(), "included");
  assert.deepEqual(await page.locator("#fs-chips .chip .path").allTextContents(), ["\u200E/Users/anna"]);

  await page.fill("#typed-path", "  \"/Users/anna/Documents/\"  ");
  const typedError = async () => {
    await page.waitForSelector("#typed-err:not([hidden])");
    const text = await page.textContent("#typed-err");
    await page.$eval("#typed-err", (el) => { el.hidden = true; });
    return text;
  };
  await page.click("#typed-add");
  assert.equal(await typedError(), "This folder is already included.");
  await page.fill("#typed-path", "Users/Shared");
  await page.click("#typed-add");
  assert.equal(await typedError(), "That is not a full path. Check the path: Users/Shared");
  assert.deepEqual(await page.locator("#fs-chips .chip .path").allTextContents(), ["\u200E/Users/anna"], "a refused path changes nothing");

  // The backup refuses the whole disk, so the page does not offer it.
  await page.fill("#typed-path", "/");
  await page.click("#typed-add");
  assert.equal(await typedError(), "The whole disk cannot be backed up. Open it to choose folders inside.");
  const disk = rowName(page, "fs-list", "Macintosh HD");
  assert.ok(await disk.locator("input").isDisabled(), "the whole disk can be ticked");
  assert.equal(await disk.locator(".tag").textContent(), "open to choose");
  assert.deepEqual(await page.locator("#fs-chips .chip .path").allTextContents(), ["\u200E/Users/anna"]);
}

async function checkSideTexts(page, base) {
  const pending = ["/a/one.txt", "/a/two.txt", "/b/three.txt", "/b/four.txt", "/c/five.txt"];
  const cases = [
    [{ pending_count: 7, pending }, "#pending-text",
      "7 files are open in a program and will be backed up as soon as they are closed: one.txt, two.txt, three.txt, four.txt, five.txt …"],
    [{ pending_count: 1, pending: ["/Users/anna/Desktop/notes.txt"] }, "#pending-text",
      "1 file is open in a program and will be backed up as soon as it is closed: notes.txt"],
    [{ online: false, last_error: "Could not reach Stavenor.", fail_count: 1 }, "#status-text", "Could not reach Stavenor."],
    [{ progress: { job_id: "x", type: "backup", bytes: 1536, total_bytes: 3 * 1024 * 1024, files: 1, speed: 2048, current: "Users/anna/a b.txt", started_at: NOW } },
      "#progress-line", "1.5 KB of 3.0 MB · 2.0 KB/s · a b.txt"],
  ];
  for (const [over, sel, want] of cases) {
    await open(page, base, snapshot(over));
    assert.equal(await page.textContent(sel), want);
  }
  world.down = true;
  await page.waitForFunction(() => document.getElementById("pill-text").textContent === "Not running", null, { timeout: 8000 });
  world.down = false;
}

// The status never says more than is true, and a job seen by no poll while it ran is still said.
async function checkTrust(page, base) {
  const missed = { type: "backup", status: "warning", started: NOW - 120, finished: NOW - 60, bytes: 4096, files: 2,
    message: "Backed up 2 changed files (4.0 KB) from 1 folder. The folder /Volumes/Photos is missing and was not backed up." };
  await open(page, base, snapshot({ history: [missed, ...HISTORY], last_success: NOW - 60 }));
  assert.equal(await page.textContent("#status-title"), "Last backup completed with notes");
  assert.equal(await page.textContent("#status-text"), missed.message);
  assert.equal(await page.textContent("#just-now"), "", "a job from before the page opened is not news");

  // A backup of a second, over between two polls: the status block says it ran.
  const quick = { type: "backup", status: "success", started: NOW - 2, finished: NOW - 1, bytes: 3000, files: 3, message: "Backed up 3 changed files (2.9 KB) from 2 folders." };
  world.state = snapshot({ history: [quick, missed, ...HISTORY], last_success: NOW - 1 });
  await page.waitForFunction(() => document.getElementById("just-now").textContent === "Backed up 3 files just now.", null, { timeout: 8000 });
  assert.equal(await page.getAttribute("#just-now", "role"), "status", "it is announced");
  assert.equal(await page.textContent("#status-title"), "This computer is protected");

  // Opened before the first backup, the Restore tab shows the backup once one has finished.
  await open(page, base, snapshot({ history: [], last_success: 0 }));
  world.restoreList = (prefix) => [200, { prefix, entries: [], versioned: true }];
  await tab(page, "restore");
  await page.waitForFunction(() => document.getElementById("rs-list").textContent === "There is no backup of this computer yet.");
  world.restoreList = (prefix) => [200, { prefix, entries: BACKUP[prefix] || [], versioned: true }];
  world.state = snapshot({ history: [quick], last_success: NOW - 1 });
  await page.waitForSelector("#rs-list .row", { timeout: 8000 });
}

// Enter twice on "Back up now" starts one backup and stops nothing; focus stays on the button.
async function checkBackUpTwice(page, base) {
  await open(page, base, snapshot());
  await page.focus("#run-btn");
  await Promise.all([page.waitForResponse((r) => r.url().endsWith("api/backup")), page.keyboard.press("Enter")]);
  world.state = snapshot({ progress: { job_id: "j", type: "backup", bytes: 0, total_bytes: 0, files: 0, speed: 0, current: "", started_at: NOW } });
  await page.waitForSelector("#stop-btn:not([hidden])", { timeout: 8000 });
  assert.equal(await page.textContent("#just-now"), "Backup started.", "the start is said");
  await page.keyboard.press("Enter");
  assert.equal(await page.evaluate(() => document.activeElement.id), "run-btn", "focus stays where it was");
  // A cancel the Enter had sent would reach the server before the one Stop sends.
  await Promise.all([page.waitForResponse((r) => r.url().endsWith("api/cancel")), page.click("#stop-btn")]);
  assert.equal(world.posts.filter((p) => p.path === "/api/cancel").length, 1, "the second Enter stopped the backup");
}

// What a screen reader hears: each change of a live region's text, in order.
const heard = (page) => page.evaluate(() => {
  if (!window.heardLog) {
    window.heardLog = [];
    const live = document.querySelectorAll("[role=status], [role=alert], [aria-live]");
    const observer = new MutationObserver((changes) => {
      for (const region of new Set(changes.map((c) => c.target.nodeType === 1 ? c.target.closest("[role=status], [role=alert], [aria-live]") : c.target.parentElement.closest("[role=status], [role=alert], [aria-live]")))) {
        if (region && !region.closest("[hidden]") && region.textContent.trim()) window.heardLog.push(region.textContent.trim());
      }
    });
    for (const el of live) observer.observe(el, { childList: true, subtree: true, characterData: true, attributes: true, attributeFilter: ["hidden"] });
  }
  return window.heardLog.slice();
});

// Polls while nothing happens say nothing; a running job's progress is not read out at every poll;
// a backup's start and end and a refused save are said once each.
async function checkAnnounced(page, base) {
  const polls = async (n) => {
    const from = world.seen.filter((r) => r.path.endsWith("/api/state")).length;
    for (let i = 0; i < 200 && world.seen.filter((r) => r.path.endsWith("/api/state")).length < from + n; i++) {
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.ok(world.seen.filter((r) => r.path.endsWith("/api/state")).length >= from + n, "the page stopped polling");
    await page.evaluate(() => new Promise(requestAnimationFrame));
  };
  await open(page, base, snapshot());
  await page.waitForSelector("#fs-list .row");
  assert.deepEqual(await heard(page), []);
  await polls(2);
  assert.deepEqual(await heard(page), [], "said again while idle");

  const running = (bytes, files) => snapshot({ progress: { job_id: "j", type: "backup", bytes, total_bytes: 10_000_000, files, speed: 1e6, current: "Users/anna/Documents/f" + files, started_at: NOW } });
  world.state = running(0, 0);
  await polls(1);
  for (let i = 1; i <= 3; i++) {
    world.state = running(i * 1_000_000, i);
    await polls(1);
  }
  world.state = snapshot({ last_success: NOW, history: [{ type: "backup", status: "success", started: NOW - 9, finished: NOW, bytes: 3_000_000, files: 3, message: "Backed up 3 changed files (2.9 MB) from 2 folders." }, ...HISTORY] });
  await polls(2);
  assert.deepEqual(await heard(page), ["Backup started.", "Backed up 3 files just now."]);

  const refusal = "The settings could not be saved. Try again.";
  world.configRefusal = refusal;
  try {
    await rowName(page, "fs-list", "Desktop").locator("input").check();
    await page.click("#save-btn");
    await page.waitForFunction((t) => document.getElementById("savebar-msg").textContent === t, refusal);
  } finally {
    world.configRefusal = "";
  }
  const said = await heard(page);
  assert.deepEqual(said.slice(2), ["You have unsaved changes.", refusal]);
}

// In a narrow or zoomed window (1.4.10): the page does not scroll sideways and no box cuts its
// content off, except where a text ends in an ellipsis (its whole text is in its title).
function cutSideways() {
  const out = [];
  if (document.documentElement.scrollWidth > innerWidth + 1) {
    const past = [...document.querySelectorAll("body *")].filter((el) => !el.closest("[hidden], .sr-only") && el.getBoundingClientRect().right > innerWidth + 1);
    out.push(`the page is ${document.documentElement.scrollWidth}px wide: ` + past.slice(-3).map((el) => el.tagName.toLowerCase() + (el.id ? "#" + el.id : "") + "." + el.className).join(", "));
  }
  for (const el of document.querySelectorAll("body *")) {
    if (el.closest("[hidden], .sr-only") || !el.getClientRects().length) continue;
    const st = getComputedStyle(el);
    if (st.overflowX === "visible" || st.textOverflow === "ellipsis") continue;
    if (el.scrollWidth > el.clientWidth + 1) out.push(`${el.tagName.toLowerCase()}${el.id ? "#" + el.id : ""}.${el.className} ${el.scrollWidth}px in ${el.clientWidth}px`);
  }
  return out;
}

// What axe does not measure: the contrast of what marks a control and of the focus ring (3:1 or
// more), an h1 on each screen, and a 320-pixel window that does not scroll sideways.
async function checkSeeing(browser, base) {
  const measure = () => {
    const rgb = (css) => {
      const probe = document.createElement("span");
      probe.style.color = css;
      document.body.append(probe);
      const m = getComputedStyle(probe).color.match(/[\d.]+/g).map(Number);
      probe.remove();
      return m;
    };
    const lum = ([r, g, b]) => [r, g, b].map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; })
      .reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
    const ratio = (a, b) => { const [x, y] = [lum(rgb(a)), lum(rgb(b))].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
    const card = getComputedStyle(document.querySelector(".work")).backgroundColor;
    const box = document.querySelector("#fs-list input[type=checkbox]:not(:checked)");
    const field = document.getElementById("typed-path");
    const ring = getComputedStyle(document.documentElement).getPropertyValue("--ring").trim();
    return {
      checkbox: ratio(getComputedStyle(box).borderTopColor, card),
      field: ratio(getComputedStyle(field).borderTopColor, getComputedStyle(field).backgroundColor),
      "field on card": ratio(getComputedStyle(field).borderTopColor, card),
      "focus ring": ratio(ring, card),
    };
  };
  const h1s = (page) => page.$$eval("h1", (els) => els.filter((e) => !e.closest("[hidden]")).map((e) => e.textContent));
  for (const theme of ["light", "dark"]) {
    const c = await browser.newContext({ viewport: { width: 1020, height: 700 }, colorScheme: theme });
    const page = await c.newPage();
    await open(page, base, snapshot({ connected: false }));
    assert.deepEqual(await h1s(page), ["Connect this computer"], theme);
    await open(page, base, snapshot());
    await page.waitForSelector("#fs-list .row");
    assert.deepEqual(await h1s(page), ["Stavenor Backup"], theme);
    for (const [what, r] of Object.entries(await page.evaluate(measure))) {
      assert.ok(r >= 3, `${theme}: ${what} ${r.toFixed(2)}:1, below 3:1`);
    }
    await c.close();
  }
  const narrow = await browser.newContext({ viewport: { width: 320, height: 640 } });
  const page = await narrow.newPage();
  await open(page, base, snapshot());
  const wide = await page.$$eval("main, #app, .work, .work-head, .side, .tabs", (els) =>
    els.filter((e) => e.scrollWidth > e.clientWidth + 1).map((e) => `${e.tagName.toLowerCase()}.${e.className} ${e.scrollWidth}px`));
  assert.deepEqual(wide, [], "at 320 px nothing scrolls sideways");
  await narrow.close();
}

// Where focus is, in words for a failure: the control's id or its text.
const focusName = (page) => page.evaluate(() => {
  const a = document.activeElement;
  return a === document.body ? "body" : (a.id || a.getAttribute("aria-label") || a.textContent.trim());
});

// Why the focused control cannot be seen, or "": it must show a ring and not be hidden under
// anything (a sticky heading, the save bar) or outside the window.
const focusUnseen = (page) => page.evaluate(() => {
  const a = document.activeElement;
  if (!a || a === document.body) return "focus fell to the page";
  // A time field's clock or calendar button has focus inside the field, out of a script's sight; it
  // shows the browser's own ring, black in the light theme and white in the dark.
  if ((a.type === "time" || a.type === "datetime-local") && !a.matches(":focus")) return "";
  // The schedule's radios are hidden behind their label's text, which shows the ring.
  const shown = a.matches(".seg input") ? a.nextElementSibling : a;
  const st = getComputedStyle(shown);
  if (!a.matches(":focus-visible") || st.outlineStyle === "none" || parseFloat(st.outlineWidth) < 2) return "no focus ring";
  const r = shown.getBoundingClientRect();
  const x = r.left + r.width / 2, y = r.top + r.height / 2;
  if (!r.width || !r.height || x < 0 || y < 0 || x > innerWidth || y > innerHeight) return "outside the window";
  const hit = document.elementFromPoint(x, y);
  const owner = a.closest("label") || a;
  if (hit && (owner.contains(hit) || hit === owner)) return "";
  return "covered by " + (hit ? hit.tagName.toLowerCase() + "." + hit.className : "nothing");
});

// Keys only, as a person without a mouse: connect, add a folder, save, pick a schedule, back up and
// restore a file. After every key, focus is on a control one can see; after each action whose
// control goes away, it is where the person would look next.
async function checkKeyboardWalk(page, base) {
  const seen = async (after) => {
    const why = await focusUnseen(page);
    assert.equal(why, "", `after ${after}, focus on ${await focusName(page)}: ${why}`);
  };
  const press = async (key) => { await page.keyboard.press(key); await seen(key); };
  const focusIs = (want) => page.waitForFunction((w) => {
    const a = document.activeElement;
    return a !== document.body && (a.id || a.getAttribute("aria-label") || a.textContent.trim()) === w;
  }, want, { timeout: 8000 }).catch(async () => assert.fail(`focus is on ${await focusName(page)}, not ${want}`));
  // Tab (or Shift+Tab) until focus is on want, checking every stop on the way.
  const tabTo = async (want, back) => {
    for (let i = 0; i < 60; i++) {
      if (await focusName(page) === want) return;
      await press(back ? "Shift+Tab" : "Tab");
    }
    assert.fail(`${want} cannot be reached with ${back ? "Shift+Tab" : "Tab"}`);
  };

  await open(page, base, snapshot({ connected: false }));
  world.connect = () => { world.state = snapshot({ config: config({ folders: [] }), history: [], last_success: 0 }); return [200, { ok: true }]; };
  await page.keyboard.type("stv-7km2-q9ab-c3d4");
  await page.keyboard.press("Enter");
  await focusIs("run-btn");
  await seen("Connect");

  // A folder: Open the home folder, tick Desktop, save; then back to the top with a breadcrumb.
  await page.waitForSelector("#fs-list .row");
  await tabTo("Open Home folder");
  await page.keyboard.press("Enter");
  await focusIs("anna");
  await seen("Open");
  await tabTo("Desktop");
  await press("Space");
  await page.waitForSelector("#savebar-slot.shown");
  await tabTo("save-btn");
  await page.keyboard.press("Enter");
  await focusIs("tab-folders");
  await seen("Save changes");
  assert.deepEqual(lastPost("/api/config").folders, ["/Users/anna/Desktop"]);
  await tabTo("This computer");
  await page.keyboard.press("Enter");
  await focusIs("This computer");
  await seen("a breadcrumb");
  await tabTo("Downloads");
  await press("Space");
  await page.waitForSelector("#savebar-slot.shown");
  await tabTo("discard-btn");
  await page.keyboard.press("Enter");
  await focusIs("tab-folders");
  await seen("Discard");

  // In the stacked layout, with the save bar shown: through every row of the list and back, each
  // stop neither under the sticky group heading nor under the save bar.
  await page.setViewportSize({ width: 700, height: 500 });
  await tabTo("Downloads");
  await press("Space");
  await page.waitForSelector("#savebar-slot.shown");
  const inList = () => page.evaluate(() => document.getElementById("fs-list").contains(document.activeElement));
  await tabTo("Open Macintosh HD (/)", true);
  for (let i = 0; i < 40 && await inList(); i++) await press("Tab");
  await press("Shift+Tab");
  for (let i = 0; i < 40 && await inList(); i++) await press("Shift+Tab");
  await page.setViewportSize({ width: 1020, height: 700 });
  await tabTo("discard-btn");
  await page.keyboard.press("Enter");
  await focusIs("tab-folders");

  // Two tab stops a folder row (the box and Open), and each chip's button says what it removes.
  const stops = await page.$$eval("#fs-list .row", (rows) => rows.map((r) =>
    [...r.querySelectorAll("button, input")].filter((e) => e.tabIndex >= 0 && !e.disabled).length));
  assert.ok(stops.length && stops.every((n) => n <= 2), JSON.stringify(stops));
  const chips = await page.$$eval("#fs-chips .chip", (cs) => cs.map((c) => [c.title, c.querySelector("button").getAttribute("aria-label")]));
  assert.ok(chips.length);
  for (const [folder, name] of chips) assert.equal(name, "Remove " + folder + " from backup");

  // The schedule's choices move with the arrow keys, as radio buttons do.
  await press("ArrowRight");
  await focusIs("tab-schedule");
  await tabTo("mode-daily");
  await press("ArrowRight");
  assert.equal(await page.evaluate(() => [document.activeElement.id, document.getElementById("mode-interval").checked].join()), "mode-interval,true");
  await press("ArrowLeft");
  assert.equal(await page.evaluate(() => [document.activeElement.id, document.getElementById("mode-daily").checked].join()), "mode-daily,true");
  await tabTo("discard-btn");
  await page.keyboard.press("Enter");
  await focusIs("tab-schedule");
  await seen("Discard");

  // Back up, and hear that it ran.
  await tabTo("run-btn", true);
  await Promise.all([page.waitForResponse((r) => r.url().endsWith("api/backup")), page.keyboard.press("Enter")]);
  world.state = snapshot({ config: config({ folders: ["/Users/anna/Desktop"] }), history: [], last_success: 0,
    progress: { job_id: "j", type: "backup", bytes: 0, total_bytes: 0, files: 0, speed: 0, current: "", started_at: NOW } });
  await page.waitForFunction(() => document.getElementById("just-now").textContent === "Backup started.", null, { timeout: 8000 });
  await seen("Back up now");
  world.state = snapshot({ config: config({ folders: ["/Users/anna/Desktop"] }), last_success: NOW,
    history: [{ type: "backup", status: "success", started: NOW - 1, finished: NOW, bytes: 2048, files: 2, message: "Backed up 2 changed files (2.0 KB) from 1 folder." }] });
  await page.waitForFunction(() => document.getElementById("just-now").textContent === "Backed up 2 files just now.", null, { timeout: 8000 });
  await seen("the backup's end");

  // Restore one file, down three folders, to the original place.
  await tabTo("tab-schedule");
  await press("ArrowRight");
  await focusIs("tab-restore");
  await page.waitForSelector("#rs-list .row");
  for (const name of ["Users", "anna", "Documents"]) {
    await tabTo("Open " + name);
    await page.keyboard.press("Enter");
    await focusIs(name);
    await seen("Open " + name);
  }
  await tabTo("Budget 2025.numbers");
  await press("Space");
  await tabTo("dest-original");
  await press("ArrowRight");
  assert.equal(await page.evaluate(() => [document.activeElement.id, document.getElementById("dest-other").checked].join()), "dest-other,true");
  await press("ArrowLeft");
  assert.equal(await page.evaluate(() => [document.activeElement.id, document.getElementById("dest-original").checked].join()), "dest-original,true");
  await tabTo("restore-btn");
  page.once("dialog", (d) => d.accept());
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.getElementById("restore-msg").textContent.startsWith("Restore started."));
  await focusIs("restore-btn");
  await seen("Restore selected");
  assert.deepEqual(lastPost("/api/restore"), { items: ["data/Users/anna/Documents/Budget 2025.numbers"], dest: "", at: 0 });
}

async function checkRestore(page, base) {
  await open(page, base, snapshot());
  await tab(page, "restore");
  await page.waitForSelector("#rs-list .row");
  assert.deepEqual(await page.$$eval("#rs-list .row .meta", (ms) => ms.map((m) => m.textContent)), ["", ""], "a listed folder has no line");
  await rowName(page, "rs-list", "Users").locator("input").check();
  await page.click("#restore-btn");
  const dialogText = await new Promise((resolve) => {
    page.once("dialog", (d) => { resolve(d.message()); d.dismiss(); });
    page.click("#restore-btn");
  });
  assert.equal(dialogText, "Restore to the original place?\n\nFiles that exist there now and differ from the backup will be replaced with the backup copy.");
  await page.check("#dest-other");
  await page.click("#restore-btn");
  assert.equal(await page.textContent("#restore-msg"), "Enter the folder to restore into.");
  await page.fill("#dest-path", " /Users/Shared/Restored ");
  await page.click("#restore-btn");
  await page.waitForFunction(() => document.getElementById("restore-msg").textContent.startsWith("Restore started."));
  assert.deepEqual(lastPost("/api/restore"), { items: ["data/Users/"], dest: "/Users/Shared/Restored", at: 0 });

  // A moment in the future lists and restores the latest state.
  const seen = [];
  world.restoreList = (prefix, at) => { seen.push(at); return [200, { prefix, entries: BACKUP[prefix] || [], versioned: true }]; };
  await page.fill("#asof-at", "2099-01-01T10:00");
  await page.waitForFunction(() => !document.querySelector("#rs-list .list-line"));
  assert.equal(seen[seen.length - 1], 0, "a future moment is sent as 0");
  world.restoreList = (prefix, at) => {
    seen.push(at);
    return [200, { prefix, entries: (BACKUP[prefix] || []).map((e) => e.dir ? { ...e, maybe_empty: true } : e), versioned: true }];
  };
  await page.fill("#asof-at", "2021-03-04T05:06");
  await page.waitForFunction(() => !document.querySelector("#rs-list .list-line"));
  const expected = await page.evaluate(() => Math.floor(new Date("2021-03-04T05:06").getTime() / 1000));
  assert.equal(seen[seen.length - 1], expected);
  assert.equal(await rowName(page, "rs-list", "Users").locator(".meta").textContent(), "may be empty then");

  // Withdrawing the permission while the tab is open shows the Folders tab.
  world.state = snapshot({ config: config({ allow_local_restore: false }) });
  await page.waitForSelector("#tab-restore[hidden]", { state: "attached", timeout: 8000 });
  assert.equal(await page.getAttribute("#tab-folders", "aria-selected"), "true");
  assert.ok(await page.isVisible("#panel-folders"));
}

// A folder too long to be read whole at once comes in pages in the backup's own order: one that ends
// within 5,000 rows is read on by itself and then sorted by name; a longer one shows how many there
// are and Show more asks for the next page, nothing twice or left out, focus going on with the button.
async function checkPages(page, base) {
  await open(page, base, snapshot());
  const asked = [];
  let names = [], slow = false, perPage = 3;
  world.restoreList = (prefix, at, after) => {
    if (prefix === "data/") return [200, { prefix, entries: [folderKey(prefix, "Big"), folderKey(prefix, "Small")], versioned: true, next: "", more: false, total: 2, order: "name" }];
    asked.push(after);
    const from = after ? Number(after.slice(1)) : 0, to = Math.min(names.length, from + perPage);
    if (after && slow) { slow = false; return [400, { error: "This folder of the backup is taking too long to read. Try again, or open a folder inside it." }]; }
    const more = to < names.length;
    return [200, { prefix, entries: names.slice(from, to).map((n) => n.endsWith("/") ? folderKey(prefix, n.slice(0, -1)) : fileKey(prefix, n, 100, NOW)),
      versioned: true, next: more ? "c" + to : "", more, total: more ? null : names.length, order: "storage" }];
  };
  const labels = () => page.$$eval("#rs-list .row .label", (ls) => ls.map((l) => l.textContent));
  const line = () => page.textContent("#rs-list .more-line p").catch(() => "");
  await tab(page, "restore");

  // Seven rows in pages of three: all read, then sorted, folders first.
  names = ["b.txt", "Zeta/", "a.txt", "C.txt", "alpha/", "d.txt", "B2.txt"];
  await rowName(page, "rs-list", "Small").locator(".open").click();
  await page.waitForFunction(() => document.querySelectorAll("#rs-list .row").length === 7 && !document.querySelector("#rs-list .more-line"));
  assert.deepEqual(await labels(), ["alpha", "Zeta", "a.txt", "b.txt", "B2.txt", "C.txt", "d.txt"]);
  assert.deepEqual(asked, ["", "c3", "c6"]);

  // 12,000 rows in pages of 3,000: read on to 6,000, then asked for.
  asked.length = 0;
  perPage = 3000;
  names = Array.from({ length: 12000 }, (_, i) => "scan " + String(i).padStart(5, "0") + ".pdf");
  await page.locator("#rs-crumbs .crumb", { hasText: "Backup" }).click();
  await rowName(page, "rs-list", "Big").locator(".open").click();
  await page.waitForSelector("#more-btn:not([disabled])");
  assert.equal(await line(), "Showing the first 6,000 items, in the backup's own order.");
  await page.focus("#more-btn");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.querySelectorAll("#rs-list .row").length === 9000);
  assert.equal(await line(), "Showing the first 9,000 items, in the backup's own order.");
  assert.equal(await focusName(page), "more-btn", "focus stays on Show more");
  slow = true;
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.querySelector("#rs-list .more-line p.bad"));
  assert.equal(await line(), "This folder of the backup is taking too long to read. Try again, or open a folder inside it.");
  await page.focus("#more-btn");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => !document.getElementById("more-btn") && document.querySelectorAll("#rs-list .row").length === 12000);
  assert.equal(await line(), "12,000 items, in the backup's own order.");
  assert.equal(await focusName(page), "scan 09000.pdf", "focus goes to the first new row");
  assert.deepEqual(await labels(), names);
  assert.deepEqual(asked, ["", "c3000", "c6000", "c9000", "c9000"]);

  // A tick on a later page is restored like any other.
  await rowName(page, "rs-list", "scan 11999.pdf").locator("input").check();
  assert.deepEqual(await page.locator("#rs-chips .chip .path").allTextContents(), ["\u200E/Big/scan 11999.pdf"]);
}

// How far a job is, once its size is known; and the files a job could not copy, opened from its
// Activity row with the keyboard.
async function checkProgressAndProblems(page, base) {
  const MiB = 1024 * 1024;
  const noted = { type: "backup", status: "warning", started: NOW - 120, finished: NOW - 60, bytes: 4096, files: 2,
    message: "Backed up 2 changed files (4.0 KB) from 1 folder. 3 files could not be read.", id: "job-17", problem_count: 3 };
  await open(page, base, snapshot({ history: [noted, ...HISTORY],
    progress: { job_id: "r", type: "restore", bytes: 256 * MiB, total_bytes: 1024 * MiB, files: 12, total_files: 48, speed: 4 * MiB, current: "", started_at: NOW - 64 } }));
  assert.equal(await page.textContent("#progress-more"), "25% · 12 of 48 files · about 3 min left");
  world.state = snapshot({ history: [noted, ...HISTORY] });
  await page.waitForSelector("#progress", { state: "hidden", timeout: 8000 });
  assert.equal(await page.textContent("#progress-more"), "", "nothing is left of a job that ended");
  world.state = snapshot({ history: [noted, ...HISTORY],
    progress: { job_id: "r", type: "restore", bytes: 0, total_bytes: 0, files: 0, total_files: 0, speed: 0, current: "", started_at: NOW } });
  await page.waitForFunction(() => document.getElementById("progress-line").textContent === "Checking files…", null, { timeout: 8000 });
  assert.equal(await page.textContent("#progress-more"), "", "nothing is said before the size is known");

  const asked = [];
  world.job = (id) => {
    asked.push(id);
    return [200, { id, problem_count: 3, problems: [{ path: "/Users/anna/Documents/Ledger.xlsx", reason: "Permission denied." }, { path: "/Users/anna/Desktop/notes.txt", reason: "It changed while it was being read." }] }];
  };
  await tab(page, "activity");
  const btn = page.locator("#activity .problems-btn");
  assert.equal(await btn.count(), 1, "only the job with files not copied offers them");
  assert.equal(await btn.textContent(), "Show the files not copied (3)");
  await btn.focus();
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.querySelectorAll("#activity .problems li").length === 2);
  assert.deepEqual(await page.$$eval("#activity .problems li", (ls) => ls.map((l) => l.textContent)),
    ["/Users/anna/Documents/Ledger.xlsx — Permission denied.", "/Users/anna/Desktop/notes.txt — It changed while it was being read."]);
  assert.equal(await page.textContent("#activity .problems > p"), "and 1 more");
  assert.equal(await btn.getAttribute("aria-expanded"), "true");
  assert.equal(await focusName(page), "Hide the files not copied (3)");
  await page.keyboard.press("Enter");
  assert.ok(await page.isHidden("#activity .problems"));
  await page.keyboard.press("Enter");
  assert.ok(await page.isVisible("#activity .problems"));
  assert.deepEqual(asked, ["job-17"], "read once");
}

// Finding by name, keys only: the results say where each lives and are ticked and restored as
// listed rows; Escape brings the folder back.
async function checkFind(page, base) {
  await open(page, base, snapshot());
  world.searches = [];
  await tab(page, "restore");
  await page.waitForSelector("#rs-list .row");
  await rowName(page, "rs-list", "Users").locator(".open").click();
  await page.waitForSelector("#rs-crumbs .crumb[aria-current='page']:text-is('Users')");
  await page.focus("#rs-q");
  await page.keyboard.type("BUDGET");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.getElementById("rs-found").textContent.startsWith("1 match"));
  assert.equal(await page.textContent("#rs-found"), "1 match for “BUDGET” in /Users.Clear");
  assert.deepEqual(world.searches, [{ q: "BUDGET", prefix: "data/Users/", at: 0 }]);
  const hit = rowName(page, "rs-list", "Budget 2025.numbers");
  assert.equal(await hit.locator(".meta").textContent(), "in /Users/anna/Documents · 1.4 MB");
  await hit.locator("input").focus();
  await page.keyboard.press("Space");
  assert.deepEqual(await page.locator("#rs-chips .chip .path").allTextContents(), ["\u200E/Users/anna/Documents/Budget 2025.numbers"]);

  await page.focus("#rs-q");
  await page.keyboard.press("ControlOrMeta+a");
  await page.keyboard.type("zzz");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.getElementById("rs-found").textContent.startsWith("Nothing"));
  assert.equal(await page.textContent("#rs-found"), "Nothing in /Users has “zzz” in its name.Clear");
  await page.keyboard.press("Escape");
  await page.waitForSelector("#rs-list .row .label:text-is('anna')");
  assert.equal(await page.textContent("#rs-found"), "");
  assert.equal(await focusName(page), "rs-q");
  assert.equal(await page.inputValue("#rs-q"), "");
}

// The versions of one file, opened from its row with the keyboard; one restored beside the file.
async function checkVersions(page, base) {
  await open(page, base, snapshot());
  const T = 1767700000;
  world.versions = (key) => [200, { key, versioned: true, more: true, versions: [
    { id: String(T * 1000 + 400), at: T, size: 1_482_113, modified: T, current: true },
    { id: String((T - 86400) * 1000), at: T - 86400, size: 1_300_000, modified: T - 86400, current: false },
  ] }];
  await tab(page, "restore");
  for (const name of ["Users", "anna", "Documents"]) {
    await rowName(page, "rs-list", name).locator(".open").click();
    await page.waitForSelector(`#rs-crumbs .crumb[aria-current='page']:text-is('${name}')`);
  }
  const btn = page.locator("button[aria-label='Versions of Budget 2025.numbers']");
  await btn.focus();
  await page.keyboard.press("Enter");
  await page.waitForSelector("#rs-list .versions li");
  assert.equal(await btn.getAttribute("aria-expanded"), "true");
  const lines = await page.$$eval("#rs-list .versions li", (ls) => ls.map((l) => l.querySelector(".meta").textContent));
  assert.deepEqual(lines, ["1.4 MB · current", "1.2 MB"]);
  assert.equal(await page.locator("#rs-list .versions li button").count(), 1, "the current version is not offered again");
  assert.match(await page.textContent("#rs-list .versions"), /Older versions are kept too; the newest 2 are shown\./);
  await page.locator("#rs-list .versions li button").focus();
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.getElementById("restore-msg").textContent.startsWith("Restore started."));
  assert.deepEqual(lastPost("/api/restore/version"), { key: "data/Users/anna/Documents/Budget 2025.numbers", version: String((T - 86400) * 1000), dest: "", replace: false });
  await btn.focus();
  await page.keyboard.press("Enter");
  assert.equal(await page.locator("#rs-list .versions").count(), 0);
}

async function checkTheme(browser, base) {
  const ctx = await browser.newContext({ viewport: { width: 1020, height: 700 }, colorScheme: "dark" });
  const page = await ctx.newPage();
  await open(page, base, snapshot());
  const look = () => page.evaluate(() => ({
    theme: document.documentElement.getAttribute("data-theme"),
    stored: localStorage.getItem("stv-theme"),
    title: document.getElementById("theme-btn").title,
    label: document.getElementById("theme-btn").getAttribute("aria-label"),
  }));
  const steps = [
    { theme: "dark", stored: null, title: "Theme: Same as device. Click for Light.", label: "Colour theme: Same as device. Switch to Light." },
    { theme: "light", stored: "light", title: "Theme: Light. Click for Dark.", label: "Colour theme: Light. Switch to Dark." },
    { theme: "dark", stored: "dark", title: "Theme: Dark. Click for Same as device.", label: "Colour theme: Dark. Switch to Same as device." },
    { theme: "dark", stored: null, title: "Theme: Same as device. Click for Light.", label: "Colour theme: Same as device. Switch to Light." },
  ];
  for (let i = 0; i < steps.length; i++) {
    if (i) await page.click("#theme-btn");
    assert.deepEqual(await look(), steps[i], "theme step " + i);
  }
  await page.emulateMedia({ colorScheme: "light" });
  await page.waitForFunction(() => document.documentElement.getAttribute("data-theme") === "light", null, { timeout: 2000 })
    .catch(() => assert.fail("the device choice does not follow the device live"));
  await page.click("#theme-btn");
  await page.click("#theme-btn");
  await page.reload();
  assert.deepEqual(await look(), steps[2], "the stored choice survives a reload");
  await ctx.close();
}

// In a phone-narrow window every text of the save bar stays readable: nothing is cut off.
async function checkNarrowSaveBar(browser, base) {
  const ctx = await browser.newContext({ viewport: { width: 390, height: 844 }, colorScheme: "light" });
  const page = await ctx.newPage();
  await open(page, base, snapshot({ config: config({ mode: "daily", daily_time: "18:30" }) }));
  await tab(page, "schedule");
  await page.click("text=Every few hours");
  await page.waitForSelector("#savebar-slot.shown");
  const cut = await page.$$eval("#savebar .msg, #savebar button", (els) =>
    els.filter((e) => e.scrollWidth > e.clientWidth + 1 || e.scrollHeight > e.clientHeight + 1).map((e) => e.textContent));
  assert.deepEqual(cut, [], "texts cut off in the save bar");
  await page.locator("#savebar-slot").screenshot({ path: path.join(OUT, "schedule-savebar-light-390.png"), animations: "disabled" });
  await ctx.close();
}

// ---------- run ----------

async function main() {
  fs.mkdirSync(OUT, { recursive: true });
  const server = http.createServer(serve);
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const base = `http://127.0.0.1:${server.address().port}/`;
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  const pageErrors = [];
  let failed = 0;
  try {
    const checks = [["code field", checkCodeField], ["schedule clamping", checkSchedule], ["first selection", checkFirstSelection],
      ["side panel texts", checkSideTexts], ["status and feedback", checkTrust], ["back up twice", checkBackUpTwice], ["what is announced", checkAnnounced], ["keyboard walk", checkKeyboardWalk], ["restore picker", checkRestore], ["a folder in pages", checkPages], ["progress and files not copied", checkProgressAndProblems], ["find by name", checkFind], ["versions of a file", checkVersions], ["under a path prefix", checkUnderPrefix],
      ["superseded listing", checkSupersededListing], ["edit during save", checkEditDuringSave]];
    const ctx = await browser.newContext({ viewport: { width: 1020, height: 700 }, colorScheme: "light" });
    const page = await ctx.newPage();
    page.on("pageerror", (e) => pageErrors.push(e.message));
    for (const [name, check] of [...checks, ["theme cycle", () => checkTheme(browser, base)],
      ["contrast, headings and 320 px", () => checkSeeing(browser, base)],
      ["narrow save bar", () => checkNarrowSaveBar(browser, base)]]) {
      world.posts = [];
      try {
        await check(page, base);
        console.log("ok   " + name);
      } catch (e) {
        failed++;
        console.log("FAIL " + name + ": " + e.message);
      }
    }
    await ctx.close();

    let shots = 0;
    // 510 x 350 at twice the pixels is a 1020 x 700 window zoomed to 200 %.
    for (const [w, h, zoom] of [[1020, 700, 1], [700, 500, 1], [320, 640, 1], [510, 350, 2]]) {
      for (const theme of ["light", "dark"]) {
        const c = await browser.newContext({ viewport: { width: w, height: h }, deviceScaleFactor: zoom, colorScheme: theme });
        const p = await c.newPage();
        p.on("pageerror", (e) => pageErrors.push(e.message));
        for (const [name, opts, setup] of STATES) {
          world.connect = () => [200, { ok: true }];
          await setup(p, base);
          // In the stacked layout the work panel lies below the fold: show what the state is about.
          if (opts.work && w < 760) await p.evaluate(() => document.querySelector(".work").scrollIntoView());
          await p.screenshot({ path: path.join(OUT, `${name}-${theme}-${zoom > 1 ? "zoom200" : w + "x" + h}.png`), animations: "disabled" });
          shots++;
          if (w <= 520) {
            const cut = await p.evaluate(cutSideways);
            if (cut.length) { failed++; console.log(`FAIL cut off on ${name}-${theme}-${w}x${h}: ${cut.join("; ")}`); }
          }
          // axe sees what rules can (names, roles, contrast of text); the checks above what it cannot.
          const found = (await new AxeBuilder({ page: p }).withTags(AXE_TAGS).analyze()).violations;
          if (found.length) {
            failed++;
            console.log(`FAIL axe on ${name}-${theme}-${w}x${h}: ` +
              found.map((v) => v.id + " (" + v.nodes.map((n) => n.target.join(" ") + ": " + n.failureSummary).join(", ") + ")").join("; "));
          }
        }
        await c.close();
      }
    }
    console.log(`${shots} screenshots in ${OUT}, each checked by axe (${AXE_TAGS.join(", ")})`);
  } finally {
    await browser.close();
    server.close();
  }
  if (pageErrors.length) {
    failed++;
    console.log("FAIL script errors on the page: " + [...new Set(pageErrors)].join("; "));
  }
  if (failed) throw new Error(failed + " check(s) failed");
}

main().catch((e) => { console.error(e.message || e); process.exit(1); });
