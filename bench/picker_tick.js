#!/usr/bin/env node
// One tick in a long picker list, in headless Chromium: from the click on a row's box to the next
// frame drawn, in the folder picker (3,000 folders, the most a folder lists) and the restore picker
// (5,000 rows), against canned answers; the page is the source tree's.
// Usage: node bench/picker_tick.js [ROWS_RESTORE] [TICKS]
"use strict";

const http = require("http");
const fs = require("fs");
const path = require("path");
const { launchChromium } = require("../tests/browser/stack");

const UI = path.join(__dirname, "..", "internal", "agent", "window", "ui");
const RESTORE_ROWS = Number(process.argv[2] || 5000);
const FOLDER_ROWS = Math.min(3000, RESTORE_ROWS);
const TICKS = Number(process.argv[3] || 20);
const NOW = Math.floor(Date.now() / 1000);

const state = {
  version: "1.4.2", os: "darwin", connected: true, revoked: false, online: true, last_error: "", blocked: "", blocked_text: "",
  progress: null, notes: null, org: "Bench", computer: "Bench Mac", place: "Bench",
  config: { enabled: true, folders: ["/Users/bench/Documents"], excludes: [], mode: "daily", daily_time: "13:00", interval_hours: 6, bwlimit_kbps: 0, allow_local_restore: true },
  next_run: NOW + 3600, last_success: NOW - 3600, fail_count: 0,
  history: [{ type: "backup", status: "success", started: NOW - 3700, finished: NOW - 3600, bytes: 1, files: 1, message: "Backed up 1 changed file (1 B) from 1 folder." }],
  pending_count: 0, pending: [],
};
const name = (i) => "item " + String(i).padStart(5, "0");
const folders = Array.from({ length: FOLDER_ROWS }, (_, i) => ({ name: name(i), path: "/Users/bench/Big/" + name(i), dir: true, size: 0 }));
const entries = Array.from({ length: RESTORE_ROWS }, (_, i) => ({ key: "data/Big/" + name(i), name: name(i), dir: false, size: 1000 + i, modified: NOW - i }));

function serve(req, res) {
  const url = new URL(req.url, "http://x");
  const json = (body) => { res.writeHead(200, { "Content-Type": "application/json" }); res.end(JSON.stringify(body)); };
  if (url.pathname === "/") { res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" }); return res.end(fs.readFileSync(path.join(UI, "index.html"))); }
  if (url.pathname === "/font.woff2") { res.writeHead(200, { "Content-Type": "font/woff2" }); return res.end(fs.readFileSync(path.join(UI, "font.woff2"))); }
  if (url.pathname === "/api/state") return json(state);
  if (url.pathname === "/api/fs") {
    const p = url.searchParams.get("path") || "";
    return json({ req_id: "", path: p || "", parent: p ? "/Users/bench" : "", entries: p ? folders : [{ name: "Big", path: "/Users/bench/Big", dir: true, size: 0 }] });
  }
  if (url.pathname === "/api/restore/list") return json({ prefix: url.searchParams.get("prefix"), entries, versioned: false });
  res.writeHead(404);
  res.end();
}

// Milliseconds from a click on box i of the list to the frame after it is drawn.
async function tick(page, list, i) {
  return page.evaluate(([id, n]) => new Promise((done) => {
    const boxes = document.querySelectorAll(`#${id} input[type=checkbox]`);
    const t0 = performance.now();
    boxes[n % boxes.length].click();
    requestAnimationFrame(() => setTimeout(() => done(performance.now() - t0), 0));
  }), [list, i]);
}

function summary(label, ms) {
  ms.sort((a, b) => a - b);
  const at = (q) => ms[Math.min(ms.length - 1, Math.floor(q * ms.length))].toFixed(1);
  console.log(`  ${label.padEnd(34)} median ${at(0.5)} ms   p90 ${at(0.9)} ms   max ${ms[ms.length - 1].toFixed(1)} ms`);
}

async function main() {
  const server = http.createServer(serve);
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const browser = await launchChromium();
  try {
    const page = await (await browser.newContext({ viewport: { width: 1020, height: 700 } })).newPage();
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    await page.waitForSelector("#app:not([hidden])");
    console.log(`one tick, click to the next frame (headless Chromium, ${TICKS} ticks each):`);

    await page.evaluate(() => loadFolders("/Users/bench/Big"));
    await page.waitForFunction((n) => document.querySelectorAll("#fs-list .row").length === n, FOLDER_ROWS);
    const fsTimes = [];
    for (let i = 0; i < TICKS; i++) fsTimes.push(await tick(page, "fs-list", i * 97));
    summary(`folder picker, ${FOLDER_ROWS} rows`, fsTimes);

    await page.click("#discard-btn");
    await page.click("#tab-restore");
    await page.evaluate(() => loadRestore("data/Big/"));
    await page.waitForFunction((n) => document.querySelectorAll("#rs-list .row").length === n, RESTORE_ROWS);
    const rsTimes = [];
    for (let i = 0; i < TICKS; i++) rsTimes.push(await tick(page, "rs-list", i * 97));
    summary(`restore picker, ${RESTORE_ROWS} rows`, rsTimes);
  } finally {
    await browser.close();
    server.close();
  }
}

main().catch((e) => { console.error(e.message || e); process.exit(1); });
