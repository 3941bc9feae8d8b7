#!/usr/bin/env node
// Page load to the first snapshot drawn, in headless Chromium: from the start of the navigation to
// the window address (token, cookie, redirect, page, font, /api/state) to the first frame after
// the page shows the state, for a connected agent (built executable, devserver, s3rver).
// Usage: node bench/page_load.js [BUILD_DIR] [LOADS]
"use strict";

const fs = require("fs");
const path = require("path");
const { Stack, launchChromium } = require("../tests/browser/stack");

const BUILD = path.resolve(process.argv[2] || "build/release");
const LOADS = Number(process.argv[3] || 30);

// Marks the first frame after the connect screen or the app becomes visible.
function markFirstDraw() {
  const seen = () => ["app", "connect"].some((id) => { const el = document.getElementById(id); return el && !el.hidden; });
  const obs = new MutationObserver(() => {
    if (!seen()) return;
    obs.disconnect();
    requestAnimationFrame(() => { window.__drawn = performance.now(); });
  });
  obs.observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ["hidden"] });
}

async function load(ctx, url) {
  const page = await ctx.newPage();
  await page.addInitScript(markFirstDraw);
  await page.goto(url);
  const ms = await page.waitForFunction(() => window.__drawn).then((h) => h.jsonValue());
  await page.close();
  return ms;
}

async function main() {
  const stack = new Stack({ agentExe: path.join(BUILD, "stavenor-agent"), devserverExe: path.join(BUILD, "tools/devserver/stavenor-devserver") });
  const home = path.join(stack.dir, "home");
  fs.mkdirSync(path.join(home, "Documents"), { recursive: true });
  let browser;
  try {
    await stack.startServers();
    await stack.startAgent(home);
    browser = await launchChromium();
    // Connected through the page, as a person would.
    const setup = await browser.newPage();
    await setup.goto(stack.windowURL());
    await setup.type("#code", await stack.newCode("Bench Mac"));
    await setup.click("#connect-btn");
    await setup.waitForSelector("#app:not([hidden])", { timeout: 60000 });
    await setup.close();

    const cold = await load(await browser.newContext(), stack.windowURL());
    const ctx = await browser.newContext();
    await load(ctx, stack.windowURL());
    const warm = [];
    for (let i = 0; i < LOADS; i++) warm.push(await load(ctx, stack.windowURL()));
    warm.sort((a, b) => a - b);
    const at = (q) => warm[Math.min(warm.length - 1, Math.floor(q * warm.length))];
    console.log(`page load to the first snapshot drawn (connected agent, headless Chromium, ${LOADS} loads):`);
    console.log(`  first load in a new browser profile  ${cold.toFixed(1)} ms`);
    console.log(`  later loads  median ${at(0.5).toFixed(1)} ms   p90 ${at(0.9).toFixed(1)} ms   max ${warm[warm.length - 1].toFixed(1)} ms`);
  } finally {
    if (browser) await browser.close();
    await stack.stop();
  }
}

main().catch((e) => { console.error(e.message || e); process.exit(1); });
