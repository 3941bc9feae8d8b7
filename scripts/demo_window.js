#!/usr/bin/env node
// For scripts/demo on a machine without a screen: uses an agent's window in headless Chromium as
// a person would (connection code typed in, a folder added, saved, backed up) and saves a
// screenshot of the connected window. The code comes on standard input, never the command line.
// Usage: node scripts/demo_window.js AGENT_DIR FOLDER OUT.png <<<"$CODE"
"use strict";

const fs = require("fs");
const path = require("path");
const { launchChromium, until } = require("../tests/browser/stack");

const [DIR, FOLDER, OUT] = process.argv.slice(2);

async function main() {
  if (!OUT) throw new Error("usage: node scripts/demo_window.js AGENT_DIR FOLDER OUT.png <<<CODE");
  const code = fs.readFileSync(0, "utf8").trim();
  const info = await until("the agent's window", () => {
    try {
      const j = JSON.parse(fs.readFileSync(path.join(DIR, "ui.json"), "utf8"));
      return j.port > 0 && j.token ? j : null;
    } catch (e) { return null; }
  });
  const browser = await launchChromium();
  try {
    const page = await browser.newPage({ viewport: { width: 1020, height: 700 } });
    page.setDefaultTimeout(60000);
    await page.goto(`http://127.0.0.1:${info.port}/?t=${info.token}`);
    await page.waitForSelector("#connect:not([hidden])");
    await page.type("#code", code);
    await page.click("#connect-btn");
    await page.waitForSelector("#app:not([hidden])");
    await page.fill("#typed-path", FOLDER);
    await page.click("#typed-add");
    await page.waitForSelector("#savebar-slot.shown");
    await page.click("#save-btn");
    await page.waitForSelector("#savebar-slot:not(.shown)");
    await page.click("#run-btn");
    await page.click("#tab-activity");
    // Whether this backup or a scheduled one that came first: the first Activity row.
    await page.waitForSelector("#activity .act", { timeout: 180000 });
    await page.waitForFunction(() => document.getElementById("progress").hidden);
    await page.screenshot({ path: OUT });
    console.log("demo: " + (await page.textContent("#activity .act .text")));
  } finally {
    await browser.close();
  }
}

main().catch((e) => { console.error("demo: no screenshot: " + (e.message || e)); process.exit(1); });
