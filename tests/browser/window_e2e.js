#!/usr/bin/env node
// The window used as a person would, in headless Chromium, against the built agent, the
// development server, s3rver and rclone. Each step saves screenshots (light and dark) of what it
// checked. Usage: node window_e2e.js AGENT_EXE DEVSERVER_EXE OUTDIR
"use strict";
const http = require("http");

const assert = require("assert/strict");
const crypto = require("crypto");
const fs = require("fs");
const { execFileSync } = require("child_process");
const path = require("path");
const { Stack, launchChromium, treeDigest, shotInThemes } = require("./stack");

const [AGENT_EXE, DEVSERVER_EXE, OUT] = process.argv.slice(2);
if (!OUT) {
  console.error("usage: node tests/browser/window_e2e.js AGENT_EXE DEVSERVER_EXE OUTDIR");
  process.exit(2);
}

const LONG = 120000; // a job on a loaded 2-core machine
const CODE_ERROR = "This connection code is not valid. Check it and try again.";
const BLOCK_TEXT = "Backups are paused by your administrator until the new storage is ready.";
const CONFIRM = "Restore to the original place?\n\nFiles that exist there now and differ from the backup will be replaced with the backup copy.";

let stack, home;

// ---------- helpers ----------

function writeTree(root, files) {
  for (const [rel, content] of Object.entries(files)) {
    const p = path.join(root, rel);
    fs.mkdirSync(path.dirname(p), { recursive: true });
    if (content !== null) fs.writeFileSync(p, content);
  }
}

const shot = (page, name) => shotInThemes(page, path.join(OUT, name));

const row = (page, list, name) => page.locator(`#${list} .row`).filter({ has: page.locator(".label", { hasText: new RegExp("^" + name.replace(/[.*+?^${}()|[\]\\]/g, "\\$&") + "$") }) });
// Waits for a box to be ticked or not: a list is drawn again a moment after it changes.
async function untilChecked(box, want) {
  for (const end = Date.now() + LONG; (await box.isChecked()) !== want; ) {
    assert.ok(Date.now() < end, `the box stayed ${want ? "unticked" : "ticked"}`);
    await new Promise((done) => setTimeout(done, 50));
  }
}
const chips = (page, box) => page.locator(`#${box} .chip .path`).allTextContents().then((t) => t.map((s) => s.replace(/^\u200E/, "")));
const labels = (page, list) => page.locator(`#${list} .row .label`).allTextContents();
const currentCrumb = (page, box) => page.textContent(`#${box} .crumb[aria-current='page']`);

// A new code starts from a blank field.
const clearCode = (page) => page.$eval("#code", (el) => { el.value = ""; });

async function openFolder(page, name, list = "fs-list", box = "fs-crumbs") {
  await row(page, list, name).locator(".open").click();
  await page.waitForFunction(([b, n]) => {
    const c = document.querySelector(`#${b} .crumb[aria-current='page']`);
    return c && c.textContent === n;
  }, [box, name]);
}

async function computer() {
  return stack.admin("GET", "/admin/computers/" + stack.computerID());
}

async function serverConfig() {
  return (await computer()).config;
}

async function typedPath(page, text) {
  await page.$eval("#typed-err", (el) => { el.hidden = true; });
  await page.fill("#typed-path", text);
  await page.click("#typed-add");
}

async function typedError(page) {
  await page.waitForSelector("#typed-err:not([hidden])");
  return page.textContent("#typed-err");
}

const activityCount = (page) => page.locator("#activity .act").count();

// Waits for a job newer than the count of Activity rows before it; gives its badge and text.
async function nextActivity(page, before) {
  await page.waitForFunction((n) => document.querySelectorAll("#activity .act").length > n, before, { timeout: LONG });
  const first = page.locator("#activity .act").first();
  return { badge: await first.locator(".badge").textContent(), text: await first.locator(".text").textContent() };
}

// ---------- steps ----------

async function stepHandshake(browser) {
  // Without the token the browser gets the fallback page and no cookie.
  const bare = await browser.newContext();
  const p0 = await bare.newPage();
  await p0.goto(stack.origin() + "/");
  assert.match(await p0.textContent("body"), /Open Stavenor Backup from its shortcut in Applications/);
  assert.equal((await bare.cookies()).length, 0);
  await bare.close();
}

async function stepConnect(page, ctx) {
  await page.goto(stack.windowURL());
  const windowPath = new URL(page.url()).pathname;
  assert.match(windowPath, /^\/[0-9a-f]{32}\/$/, "the token leaves the address for this run's window path");
  const [cookie] = await ctx.cookies();
  assert.equal(cookie.name, "stv_ui");
  assert.ok(cookie.httpOnly && cookie.sameSite === "Strict", "cookie attributes");
  assert.equal(cookie.path, windowPath, "the cookie belongs to the window's path");
  assert.equal(cookie.expires, -1, "the cookie ends with the browser session");
  assert.notEqual(cookie.value, stack.windowToken, "the lasting token is never a cookie");
  // A page on another port of the same address never receives the window's cookie: it cannot know
  // this run's path.
  const seen = [];
  const other = http.createServer((req, res) => { seen.push(req.headers.cookie || ""); res.end("other"); });
  await new Promise((ok) => other.listen(0, "127.0.0.1", ok));
  const probe = await ctx.newPage();
  for (const path of ["/", "/api/state", "/index.html"]) await probe.goto("http://127.0.0.1:" + other.address().port + path);
  await probe.close();
  other.close();
  assert.ok(seen.length >= 3, "the other port was asked");
  for (const c of seen) assert.ok(!c.includes("stv_ui"), "another port received the cookie: " + c);
  await page.waitForSelector("#connect:not([hidden])");
  assert.equal(await page.textContent("#pill-text"), "Not connected");

  // The code field formats while typing.
  const cases = [
    ["s", "S"], ["stv", "STV"], ["stv 7k", "STV-7K"], ["stv7km2q9", "STV-7KM2-Q9"],
    ["7km2q9ab", "STV-7KM2-Q9AB"], ["stv-ab12 cd34 ef56 gh", "STV-AB12-CD34-EF56"], ["é1!", "STV-1"],
  ];
  for (const [typed, want] of cases) {
    await clearCode(page);
    await page.type("#code", typed);
    assert.equal(await page.inputValue("#code"), want, "typing " + JSON.stringify(typed));
  }
  await clearCode(page);
  await page.type("#code", "stv 7km2q9");
  await shot(page, "connect-typing");

  // A code the server never made.
  await clearCode(page);
  await page.type("#code", "stvzzzz9999zzzz");
  await page.click("#connect-btn");
  await page.waitForSelector("#connect-err:not([hidden])");
  assert.equal(await page.textContent("#connect-err-text"), CODE_ERROR);
  await page.waitForSelector("#connect-btn:not([disabled])");
  await shot(page, "connect-wrong-code");

  // A fresh code from the server, typed in lower case without dashes.
  const code = await stack.newCode("Browser Test Mac");
  await clearCode(page);
  await page.type("#code", code.toLowerCase().replace(/-/g, " "));
  assert.equal(await page.inputValue("#code"), code);
  await page.click("#connect-btn");
  await page.waitForSelector("#app:not([hidden])", { timeout: LONG });
  await page.waitForFunction(() => document.getElementById("who-name").textContent === "Browser Test Mac");
  await page.waitForFunction(() => document.getElementById("pill-text").textContent === "Connected");
  assert.equal((await computer()).name || "Browser Test Mac", "Browser Test Mac");
  assert.equal(await page.textContent("#status-title"), "Backup is not set up");
  await shot(page, "connected");

  // What an administrator sets: restore from the window allowed, a bandwidth limit long enough
  // for the progress to be seen.
  await stack.admin("POST", `/admin/computers/${stack.computerID()}/config`, {
    config: { enabled: false, folders: [], mode: "daily", daily_time: "13:00", interval_hours: 6, bwlimit_kbps: 1024, allow_local_restore: true },
  });
  await page.waitForSelector("#tab-restore:not([hidden])", { timeout: LONG });
}

async function stepBlock(page) {
  const id = stack.computerID();
  await stack.admin("POST", `/admin/computers/${id}/block`, { code: "suspended", text: BLOCK_TEXT });
  await page.waitForSelector("#block-notice:not([hidden])", { timeout: LONG });
  assert.equal(await page.textContent("#block-text"), BLOCK_TEXT);
  assert.ok(await page.isDisabled("#run-btn"), "Back up now is disabled while blocked");
  await shot(page, "blocked");
  await stack.admin("POST", `/admin/computers/${id}/unblock`, {});
  await page.waitForSelector("#block-notice", { state: "hidden", timeout: LONG });
  assert.ok(!(await page.isDisabled("#run-btn")));
}

async function stepFolders(page) {
  const H = home, D = path.join(home, "Documents");
  await page.click("#tab-folders");
  await page.waitForSelector("#fs-list .row");
  assert.deepEqual(await labels(page, "fs-list"), ["Macintosh HD (/)", "Home folder", "Desktop", "Documents", "Downloads", "Pictures"]);
  assert.deepEqual(await page.locator("#fs-list .group").allTextContents(), ["Drives", "Common folders"]);
  assert.equal(await page.textContent("#enabled-label"), "Backup off");

  // Tick at the top, then open the home folder: the tick shows there too.
  await row(page, "fs-list", "Documents").locator("input").check();
  await page.waitForSelector("#savebar-slot.shown");
  assert.deepEqual(await chips(page, "fs-chips"), [D]);
  assert.equal(await page.textContent("#folder-count"), "1");
  // The home row is labelled "Home folder"; its crumb is the folder's own name.
  await row(page, "fs-list", "Home folder").locator(".open").click();
  await page.waitForFunction((n) => {
    const c = document.querySelector("#fs-crumbs .crumb[aria-current='page']");
    return c && c.textContent === n;
  }, path.basename(H));
  assert.deepEqual(await labels(page, "fs-list"), ["Desktop", "Documents", "Downloads", "Music", "Pictures", "Projects"]);
  assert.ok(await row(page, "fs-list", "Documents").locator("input").isChecked());
  const crumbTexts = await page.locator("#fs-crumbs .crumb").allTextContents();
  assert.deepEqual(crumbTexts, ["Back", "This computer", ...H.split("/").filter(Boolean).slice(-3)]);

  // Deeper, a tick inside, Back; deeper again and a breadcrumb.
  await openFolder(page, "Projects");
  assert.deepEqual(await labels(page, "fs-list"), ["App", "Site"]);
  await row(page, "fs-list", "Site").locator("input").check();
  await shot(page, "folders-deep");
  await page.click("#fs-crumbs .crumb.back");
  await page.waitForFunction((n) => document.querySelector("#fs-crumbs .crumb[aria-current='page']").textContent === n, path.basename(H));
  await openFolder(page, "Projects");
  await page.locator("#fs-crumbs .crumb", { hasText: path.basename(H) }).click();
  await page.waitForFunction((n) => document.querySelector("#fs-crumbs .crumb[aria-current='page']").textContent === n, path.basename(H));
  assert.deepEqual(await chips(page, "fs-chips"), [D, path.join(H, "Projects", "Site")]);

  // Typed paths: inside a ticked folder, ticked itself, missing, and two new ones.
  const typedCases = [
    [path.join(D, "Letters"), "This folder is already included."],
    [D + "/", "This folder is already included."],
    [path.join(H, "Nowhere"), "This folder cannot be opened. Check the path: " + path.join(H, "Nowhere")],
    ["Documents", "That is not a full path. Check the path: Documents"],
  ];
  for (const [text, want] of typedCases) {
    await typedPath(page, text);
    assert.equal(await typedError(page), want, "typed " + text);
  }
  await shot(page, "folders-typed-error");
  for (const name of ["Music", "Downloads"]) {
    await typedPath(page, path.join(H, name));
    await page.waitForFunction(() => document.getElementById("typed-path").value === "");
    assert.ok(await page.isHidden("#typed-err"));
  }
  const four = [D, path.join(H, "Projects", "Site"), path.join(H, "Music"), path.join(H, "Downloads")];
  assert.deepEqual(await chips(page, "fs-chips"), four);
  assert.equal(await page.textContent("#fs-sel-n"), "4");
  await shot(page, "folders-four-chips");
  // Chips the box cannot show fade out at its edge until the box is scrolled to them.
  const fold = () => page.$eval("#fs-chips", (b) => ({ more: b.classList.contains("more"), hidden: b.scrollHeight > b.clientHeight }));
  assert.deepEqual(await fold(), { more: false, hidden: false });
  await page.setViewportSize({ width: 390, height: 780 });
  await page.locator("#fs-chips").scrollIntoViewIfNeeded();
  await page.waitForFunction(() => document.getElementById("fs-chips").classList.contains("more"));
  assert.deepEqual(await fold(), { more: true, hidden: true });
  await shot(page, "folders-chips-narrow");
  await page.$eval("#fs-chips", (b) => { b.scrollTop = b.scrollHeight; });
  await page.waitForFunction(() => !document.getElementById("fs-chips").classList.contains("more"));
  await page.setViewportSize({ width: 1020, height: 700 });
  await page.waitForFunction(() => !document.getElementById("fs-chips").classList.contains("more"));

  // Ticking the home folder replaces everything inside it; Documents shows as included.
  await page.locator("#fs-crumbs .crumb", { hasText: "This computer" }).click();
  await page.waitForFunction(() => document.querySelector("#fs-crumbs .crumb[aria-current='page']").textContent === "This computer");
  await row(page, "fs-list", "Home folder").locator("input").check();
  assert.deepEqual(await chips(page, "fs-chips"), [H]);
  const docRow = row(page, "fs-list", "Documents");
  assert.ok(await docRow.locator("input").isChecked() && await docRow.locator("input").isDisabled());
  assert.equal(await docRow.locator(".tag").textContent(), "included");
  await shot(page, "folders-parent-ticked");

  // Discard returns to what is stored.
  await page.click("#discard-btn");
  await page.waitForSelector("#savebar-slot:not(.shown)");
  assert.deepEqual(await chips(page, "fs-chips"), []);
  assert.equal(await page.textContent("#fs-chips .empty"), "Nothing selected yet. Tick a drive or folder above.");
  await untilChecked(row(page, "fs-list", "Documents").locator("input"), false);
  assert.deepEqual((await serverConfig()).folders || [], []);

  // A first selection saved switches the backup on, at the server too.
  await row(page, "fs-list", "Documents").locator("input").check();
  assert.equal(await page.textContent("#enabled-label"), "Backup off");
  await page.click("#save-btn");
  await page.waitForSelector("#savebar-slot:not(.shown)", { timeout: LONG });
  await page.waitForFunction(() => document.getElementById("enabled-label").textContent === "Backup on");
  const cfg = await serverConfig();
  assert.equal(cfg.enabled, true);
  assert.deepEqual(cfg.folders, [D]);
  assert.equal(cfg.allow_local_restore, true, "the window keeps what the administrator set");
  await page.waitForFunction(() => document.getElementById("fact-folders").textContent === "1 selected");
  await shot(page, "folders-saved");
}

async function stepSchedule(page) {
  await page.click("#tab-schedule");
  await page.click("text=Every few hours");
  await page.waitForSelector("#interval-field:not([hidden])");
  for (const [typed, want] of [["0", 6], ["-3", 1], ["500", 168]]) {
    await page.fill("#interval-hours", typed);
    await page.press("#interval-hours", "Tab");
    assert.equal(await page.inputValue("#interval-hours"), String(want), "hours after " + typed);
    await page.waitForSelector("#savebar-slot.shown");
    await page.click("#save-btn");
    await page.waitForSelector("#savebar-slot:not(.shown)", { timeout: LONG });
    const cfg = await serverConfig();
    assert.equal(cfg.mode, "interval");
    assert.equal(cfg.interval_hours, want, "hours stored after " + typed);
  }
  await page.waitForFunction(() => document.getElementById("fact-schedule").textContent === "Every 168 hours");

  // An edit discarded leaves the stored value in the field.
  await page.fill("#interval-hours", "12");
  await page.press("#interval-hours", "Tab");
  await page.waitForSelector("#savebar-slot.shown");
  await shot(page, "schedule-unsaved");
  await page.click("#discard-btn");
  await page.waitForSelector("#savebar-slot:not(.shown)");
  assert.equal(await page.inputValue("#interval-hours"), "168");
  assert.equal((await serverConfig()).interval_hours, 168);
}

async function stepBackup(page) {
  await page.click("#tab-activity");
  const before = await activityCount(page);
  // The scheduler may have started the first backup since the save; then this one waits its turn.
  for (;;) {
    await page.waitForSelector("#stop-btn", { state: "hidden", timeout: LONG });
    // That backup may have copied everything already: a changed photo gives this one work to show.
    fs.writeFileSync(path.join(home, "Documents", "photo.raw"), crypto.randomBytes(8 * 1024 * 1024));
    await page.click("#run-btn");
    const r = await Promise.race([
      page.waitForSelector("#progress:not([hidden])", { timeout: LONG }).then(() => "running"),
      page.waitForSelector("#action-err:not([hidden])", { timeout: LONG }).then(() => "refused"),
    ]);
    if (r === "running") break;
    assert.equal(await page.textContent("#action-err"), "A job is already running.");
    await page.waitForSelector("#progress:not([hidden])", { timeout: LONG });
    await page.waitForSelector("#progress", { state: "hidden", timeout: LONG });
  }
  assert.equal(await page.textContent("#status-title"), "Backing up…");
  assert.equal(await page.textContent("#stop-btn"), "Stop");
  assert.equal(await page.getAttribute("#run-btn", "aria-disabled"), "true", "Back up now stays, and does nothing");
  await page.waitForFunction(() => /B of .*B/.test(document.getElementById("progress-line").textContent), null, { timeout: LONG });
  assert.match(await page.textContent("#progress-more"), /^\d+%/, "how far it is, once its size is known");
  await shot(page, "backup-progress");
  await page.waitForSelector("#progress", { state: "hidden", timeout: LONG });
  await nextActivity(page, before);
  // A scheduled backup queued just before the click may have done the copying; then this one found
  // nothing left to copy. Every job since is done, and one of them backed the files up.
  const added = await page.$$eval("#activity .act", (els, n) => els.slice(0, els.length - n).map((e) =>
    ({ badge: e.querySelector(".badge").textContent, text: e.querySelector(".text").textContent })), before);
  assert.ok(added.every((j) => j.badge === "Done"), JSON.stringify(added));
  assert.ok(added.some((j) => /^Backed up /.test(j.text)), JSON.stringify(added));
  await page.waitForFunction(() => document.getElementById("status-title").textContent === "This computer is protected");
  await page.waitForFunction(() => document.getElementById("fact-last").textContent === "Just now");
  // The pipe in Documents is not copied, and the job's row says so when asked.
  const notCopied = page.locator("#activity .act").first().locator(".problems-btn");
  assert.equal(await notCopied.textContent(), "Show the files not copied (1)");
  await notCopied.click();
  await page.waitForSelector("#activity .problems li");
  assert.equal(await page.locator("#activity .problems li").first().textContent(),
    path.join(home, "Documents", "pipe") + " — It is not a regular file (a pipe, socket or device), so it is not copied.");
  await shot(page, "backup-done");
}

async function stepRestore(page) {
  const D = path.join(home, "Documents");
  const original = treeDigest(D);
  // What a person lost: a deleted letter and an overwritten note.
  fs.rmSync(path.join(D, "Letters", "ann.txt"));
  fs.writeFileSync(path.join(D, "notes.txt"), "overwritten by mistake\n");

  await page.click("#tab-restore");
  await page.waitForSelector("#rs-list .row", { timeout: LONG });
  assert.ok(await page.isHidden("#asof"), "no As of control on storage without versions");
  const segments = D.split("/").filter(Boolean);
  for (const seg of segments) await openFolder(page, seg, "rs-list", "rs-crumbs");
  await page.waitForSelector("#rs-list .row", { timeout: LONG });
  assert.deepEqual((await labels(page, "rs-list")).sort(), ["Budget 2025.csv", "Letters", "notes.txt", "photo.raw"]);
  assert.match(await row(page, "rs-list", "photo.raw").locator(".meta").textContent(), /8\.0 MB$/);
  await row(page, "rs-list", "Letters").locator("input").check();
  await row(page, "rs-list", "notes.txt").locator("input").check();
  assert.deepEqual(await chips(page, "rs-chips"), [path.join(D, "Letters"), path.join(D, "notes.txt")]);
  await shot(page, "restore-selected");

  // The original place asks first; a no restores nothing.
  const answer = (accept) => new Promise((resolve) => {
    page.once("dialog", async (d) => { const m = d.message(); if (accept) await d.accept(); else await d.dismiss(); resolve(m); });
  });
  let asked = answer(false);
  await page.click("#restore-btn");
  assert.equal(await asked, CONFIRM);
  assert.ok(await page.isHidden("#restore-msg"));
  assert.equal(await page.textContent("#rs-sel-n"), "2");

  const before = await activityCount(page);
  asked = answer(true);
  await page.click("#restore-btn");
  assert.equal(await asked, CONFIRM);
  await page.waitForFunction(() => document.getElementById("restore-msg").textContent.startsWith("Restore started."));
  await page.waitForFunction(() => document.getElementById("rs-sel-n").textContent === "0");
  let job = await nextActivity(page, before);
  assert.equal(job.badge, "Restore · Done", job.text);
  assert.deepEqual(treeDigest(D), original, "the original place holds the backed-up files again");

  // Another folder: the whole Documents folder, byte for byte.
  await page.locator("#rs-crumbs .crumb", { hasText: new RegExp("^" + path.basename(home) + "$") }).click();
  await page.waitForFunction((n) => document.querySelector("#rs-crumbs .crumb[aria-current='page']").textContent === n, path.basename(home));
  await row(page, "rs-list", "Documents").locator("input").check();
  await page.check("#dest-other");
  const target = path.join(stack.dir, "Restored here");
  await page.fill("#dest-path", target);
  await shot(page, "restore-other-folder");
  const count = await activityCount(page);
  page.once("dialog", (d) => { d.dismiss(); throw new Error("another folder must not ask: " + d.message()); });
  await page.click("#restore-btn");
  await page.waitForFunction(() => document.getElementById("restore-msg").textContent.startsWith("Restore started."));
  // Over the slow line the engine is given, the restore is seen going: its share, files and time left.
  await page.waitForFunction(() => document.getElementById("status-title").textContent === "Restoring files…" &&
    /^\d+% · \d+ of \d+ files · /.test(document.getElementById("progress-more").textContent), null, { timeout: LONG });
  job = await nextActivity(page, count);
  page.removeAllListeners("dialog");
  assert.equal(job.badge, "Restore · Done", job.text);
  assert.deepEqual(treeDigest(path.join(target, "Documents")), original);
  await page.click("#tab-activity");
  await shot(page, "restore-activity");
}

async function stepTheme(browser) {
  const ctx = await browser.newContext({ viewport: { width: 1020, height: 700 }, colorScheme: "dark" });
  const page = await ctx.newPage();
  await page.goto(stack.windowURL());
  await page.waitForSelector("#app:not([hidden])");
  const look = () => page.evaluate(() => [document.documentElement.dataset.theme, localStorage.getItem("stv-theme"),
    document.getElementById("theme-btn").title]);
  const steps = [
    ["dark", null, "Theme: Same as device. Click for Light."],
    ["light", "light", "Theme: Light. Click for Dark."],
    ["dark", "dark", "Theme: Dark. Click for Same as device."],
    ["dark", null, "Theme: Same as device. Click for Light."],
  ];
  for (let i = 0; i < steps.length; i++) {
    if (i) await page.click("#theme-btn");
    assert.deepEqual(await look(), steps[i], "theme step " + i);
    if (i === 1 || i === 2) await page.screenshot({ path: path.join(OUT, `theme-chosen-${steps[i][0]}.png`), animations: "disabled" });
  }
  // A stored choice wins over the device and survives a reload.
  await page.click("#theme-btn");
  await page.emulateMedia({ colorScheme: "dark" });
  await page.reload();
  await page.waitForSelector("#app:not([hidden])");
  assert.deepEqual(await look(), steps[1]);
  await ctx.close();
}

async function stepNarrow(browser) {
  for (const [w, h] of [[700, 900], [390, 780]]) {
    const ctx = await browser.newContext({ viewport: { width: w, height: h } });
    const page = await ctx.newPage();
    await page.goto(stack.windowURL());
    await page.waitForSelector("#fs-list .row");
    const box = async (sel) => page.locator(sel).boundingBox();
    const side = await box(".side"), work = await box(".work");
    assert.ok(work.y >= side.y + side.height, "the cards stack");
    assert.ok(Math.abs(work.width - side.width) < 1 && work.width <= w, "the cards take the width");
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), "nothing sticks out sideways");
    // Every control of the card head whole and apart; names readable next to long sizes.
    const head = await page.evaluate(() => {
      const r = (el) => el.getBoundingClientRect();
      const work = r(document.querySelector(".work")), sw = r(document.getElementById("enabled-switch"));
      const tabs = [...document.querySelectorAll(".tab:not([hidden])")].map(r);
      return {
        tabsInside: tabs.every((t) => t.left >= work.left && t.right <= work.right),
        apart: tabs.every((t) => t.right <= sw.left || t.left >= sw.right || t.bottom <= sw.top || t.top >= sw.bottom),
        namesWhole: [...document.querySelectorAll("#fs-list .row .label")].every((l) => l.scrollWidth <= l.clientWidth && l.clientWidth > 0),
      };
    });
    assert.deepEqual(head, { tabsInside: true, apart: true, namesWhole: true }, `head at ${w}`);
    await shot(page, `narrow-${w}`);
    // Deep down, the current folder's crumb stays whole.
    await row(page, "fs-list", "Home folder").locator(".open").click();
    await openFolder(page, "Projects");
    const crumb = await page.$eval("#fs-crumbs .crumb[aria-current='page']", (c) => {
      const box = c.parentElement.getBoundingClientRect(), r = c.getBoundingClientRect();
      return { whole: c.scrollWidth <= c.clientWidth, inside: r.right <= box.right + 0.5 };
    });
    assert.deepEqual(crumb, { whole: true, inside: true }, `current crumb at ${w}`);
    await ctx.close();
  }
}

// ---------- run ----------

async function main() {
  fs.mkdirSync(OUT, { recursive: true });
  for (const f of fs.readdirSync(OUT)) if (f.endsWith(".png")) fs.rmSync(path.join(OUT, f));
  stack = new Stack({ agentExe: AGENT_EXE, devserverExe: DEVSERVER_EXE });
  home = path.join(stack.dir, "home");
  writeTree(home, {
    "Desktop/todo.txt": "call the bank\n",
    "Documents/Letters/ann.txt": "Dear Ann, the backup works.\n",
    "Documents/notes.txt": "Meeting on Tuesday.\n",
    "Documents/Budget 2025.csv": "month,amount\njan,1200\n",
    "Documents/photo.raw": crypto.randomBytes(8 * 1024 * 1024),
    "Downloads/setup.dmg": crypto.randomBytes(1000),
    "Music/.keep": "", "Pictures/.keep": "",
    "Projects/App/main.c": "int main(void) { return 0; }\n",
    "Projects/Site/index.html": "<p>hello</p>\n",
  });
  execFileSync("mkfifo", [path.join(home, "Documents", "pipe")]);

  const started = Date.now();
  const pageErrors = [];
  let browser, failed = null;
  try {
    await stack.startServers();
    // The engine as fetched, with copies from storage slowed to 2 MB/s, so that a restore of the
    // 8 MB photo runs long enough to be watched.
    const slowEngine = path.join(stack.dir, "slow-restores");
    fs.writeFileSync(slowEngine, '#!/bin/sh\ncase " $* " in *" copy "*) exec rclone "$@" --bwlimit 2M ;; esac\nexec rclone "$@"\n', { mode: 0o755 });
    await stack.startAgent(home, { STV_ENGINE: slowEngine });
    browser = await launchChromium();
    const ctx = await browser.newContext({ viewport: { width: 1020, height: 700 }, colorScheme: "light" });
    const page = await ctx.newPage();
    page.setDefaultTimeout(30000);
    page.on("pageerror", (e) => pageErrors.push(e.message));
    const steps = [
      ["window address and fallback page", () => stepHandshake(browser)],
      ["connect screen", () => stepConnect(page, ctx)],
      ["block text from the server", () => stepBlock(page)],
      ["folder picker and save bar", () => stepFolders(page)],
      ["schedule clamping", () => stepSchedule(page)],
      ["back up now", () => stepBackup(page)],
      ["restore picker", () => stepRestore(page)],
      ["theme cycle", () => stepTheme(browser)],
      ["narrow layout", () => stepNarrow(browser)],
    ];
    for (const [name, step] of steps) {
      const t0 = Date.now();
      try {
        await step();
        console.log(`ok   ${name} (${((Date.now() - t0) / 1000).toFixed(1)} s)`);
      } catch (e) {
        failed = `${name}: ${e.stack || e.message}`;
        console.log("FAIL " + failed);
        await page.screenshot({ path: path.join(OUT, "failure.png") }).catch(() => {});
        break;
      }
    }
  } catch (e) {
    failed = failed || (e.stack || e.message);
  } finally {
    if (browser) await browser.close();
    if (failed) console.log(stack.tails());
    await stack.stop();
  }
  if (pageErrors.length) failed = failed || "script errors on the page: " + [...new Set(pageErrors)].join("; ");
  console.log(`${fs.readdirSync(OUT).filter((f) => f.endsWith(".png")).length} screenshots in ${OUT}; ${((Date.now() - started) / 1000).toFixed(1)} s`);
  if (failed) throw new Error(failed);
}

main().catch((e) => { console.error(e.message || e); process.exit(1); });
