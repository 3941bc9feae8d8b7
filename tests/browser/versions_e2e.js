// The restore picker on storage that keeps versions, used as a person would in headless Chromium
// against the built agent, the development server, the versioned s3rver (or Ceph's RGW, given
// STORAGE "rgw") and rclone: a folder is backed up, changed, backed up again, then browsed and
// restored as it was in between.
// The browser and the agent run in a time zone that is neither UTC nor whole hours from it.
"use strict";

const assert = require("assert/strict");
const crypto = require("crypto");
const fs = require("fs");
const path = require("path");
const { Stack, launchChromium, until, treeDigest, shotInThemes } = require("./stack");

const [AGENT_EXE, DEVSERVER_EXE, OUT, STORAGE = "s3rver"] = process.argv.slice(2);
if (!OUT) {
  console.error("usage: node tests/browser/versions_e2e.js AGENT_EXE DEVSERVER_EXE OUTDIR [s3rver|rgw]");
  process.exit(2);
}

const LONG = 120000; // a job on a loaded 2-core machine
const ZONE = "America/St_Johns"; // UTC-3:30 in winter, -2:30 in summer
const CONFIRM = "Restore to the original place?\n\nFiles that exist there now and differ from the backup will be replaced with the backup copy.";

function writeTree(root, files) {
  for (const [rel, content] of Object.entries(files)) {
    const p = path.join(root, rel);
    fs.mkdirSync(path.dirname(p), { recursive: true });
    fs.writeFileSync(p, content);
  }
}

const shot = (page, name) => shotInThemes(page, path.join(OUT, name));

const escape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
const row = (page, name) => page.locator("#rs-list .row").filter({ has: page.locator(".label", { hasText: new RegExp("^" + escape(name) + "$") }) });
const labels = (page) => page.locator("#rs-list .row .label").allTextContents();

// The labels of the restore list once it shows exactly want (sorted), or the last seen on timeout.
async function listShows(page, want) {
  want = want.slice().sort();
  try {
    await until("the restore list to show " + want.join(", "), async () => {
      if (await page.isVisible("#rs-list .list-line")) return want.length === 0;
      return JSON.stringify((await labels(page)).sort()) === JSON.stringify(want);
    }, LONG, 200);
  } catch (e) {
    assert.deepEqual((await labels(page)).sort(), want);
  }
}

async function openFolder(page, name) {
  await row(page, name).locator(".open").click();
  await page.waitForFunction((n) => {
    const c = document.querySelector("#rs-crumbs .crumb[aria-current='page']");
    return c && c.textContent === n;
  }, name);
}

// The moment as the page's "As of" field holds it: local date and time to the minute, in ZONE.
function fieldValue(unixSeconds) {
  const parts = Object.fromEntries(new Intl.DateTimeFormat("en-CA", { timeZone: ZONE, year: "numeric", month: "2-digit",
    day: "2-digit", hour: "2-digit", minute: "2-digit", hourCycle: "h23" }).formatToParts(new Date(unixSeconds * 1000)).map((p) => [p.type, p.value]));
  return `${parts.year}-${parts.month}-${parts.day}T${parts.hour}:${parts.minute}`;
}

async function main() {
  fs.mkdirSync(OUT, { recursive: true });
  for (const f of fs.readdirSync(OUT)) if (f.endsWith(".png")) fs.rmSync(path.join(OUT, f));
  const stack = new Stack({ agentExe: AGENT_EXE, devserverExe: DEVSERVER_EXE, versioned: true, storage: STORAGE });
  const home = path.join(stack.dir, "home");
  const D = path.join(home, "Documents");
  writeTree(D, {
    "notes.txt": "Meeting on Tuesday.\n",
    "Letters/ann.txt": "Dear Ann, the backup works.\n",
    "photo.raw": crypto.randomBytes(300 * 1024),
  });
  const started = Date.now();
  const pageErrors = [];
  let browser;
  let failed = null;
  try {
    await stack.startServers();
    await stack.startAgent(home, { TZ: ZONE });
    browser = await launchChromium();
    const ctx = await browser.newContext({ viewport: { width: 1020, height: 700 }, colorScheme: "light", timezoneId: ZONE, locale: "en-US" });
    const page = await ctx.newPage();
    page.setDefaultTimeout(30000);
    page.on("pageerror", (e) => pageErrors.push(e.message));

    await page.goto(stack.windowURL());
    await page.waitForSelector("#connect:not([hidden])");
    await page.type("#code", await stack.newCode("Versions Mac"));
    await page.click("#connect-btn");
    await page.waitForSelector("#app:not([hidden])", { timeout: LONG });
    const id = stack.computerID();
    await stack.admin("POST", `/admin/computers/${id}/config`, { config: { enabled: false, folders: [D], allow_local_restore: true } });
    await page.waitForSelector("#tab-restore:not([hidden])", { timeout: LONG });

    const backUp = async () => {
      const cmd = await stack.admin("POST", `/admin/computers/${id}/commands`, { type: "backup_now" });
      const job = await until("the backup's report", async () => {
        const jobs = (await stack.admin("GET", `/admin/computers/${id}/jobs`)).jobs || [];
        return jobs.find((j) => j.command_id === cmd.id && j.status !== "running");
      }, LONG, 250);
      assert.equal(job.status, "success", JSON.stringify(job));
    };

    // t1; then a whole minute (the field's step) passes before t2 changes anything.
    await backUp();
    const atT1 = treeDigest(D);
    const between = Math.ceil(Date.now() / 60000) * 60;
    await until("the minute after the first backup to pass", () => Date.now() / 1000 > between, 70000, 250);
    fs.writeFileSync(path.join(D, "notes.txt"), "Meeting moved to Thursday, and the agenda is longer now.\n");
    fs.rmSync(path.join(D, "Letters"), { recursive: true });
    fs.writeFileSync(path.join(D, "added.txt"), "written after the first backup\n");
    await backUp();

    // Latest first: the control is there because the storage keeps versions.
    await page.click("#tab-restore");
    await page.waitForSelector("#rs-list .row", { timeout: LONG });
    assert.ok(await page.isVisible("#asof"), "the As of control shows on versioned storage");
    for (const seg of D.split("/").filter(Boolean)) await openFolder(page, seg);
    await listShows(page, ["added.txt", "notes.txt", "photo.raw"]);
    await shot(page, "versions-latest");

    // As of the moment between: Letters is back, added.txt is not, notes.txt has its old size.
    let lists = 0;
    page.on("request", (r) => { if (r.url().includes("/api/restore/list?")) lists++; });
    await page.fill("#asof-at", fieldValue(between));
    await listShows(page, ["Letters", "notes.txt", "photo.raw"]);
    assert.ok(lists >= 1, "choosing a moment lists again");
    assert.match(await row(page, "notes.txt").locator(".meta").textContent(), /· 20 B$/);
    await shot(page, "versions-as-of");

    // One file, ticked in the listing of that moment, comes back as it was then.
    const activity = () => page.locator("#activity .act").count();
    // Counted by their badge: the second backup's row may still arrive meanwhile.
    const restoresDone = () => page.locator("#activity .act .badge", { hasText: /^Restore · Done$/ }).count();
    const restoredBefore = await restoresDone();
    await row(page, "notes.txt").locator("input").check();
    await page.check("#dest-other");
    const oneFile = path.join(stack.dir, "One file");
    await page.fill("#dest-path", oneFile);
    await page.click("#restore-btn");
    await until("the one-file restore's row", async () => (await restoresDone()) > restoredBefore, LONG, 250);
    assert.equal(fs.readFileSync(path.join(oneFile, "notes.txt"), "utf8"), "Meeting on Tuesday.\n");
    await row(page, "notes.txt").locator("input").uncheck();

    // Another folder: the whole folder as it was, byte for byte.
    await page.locator("#rs-crumbs .crumb", { hasText: new RegExp("^" + escape(path.basename(home)) + "$") }).click();
    await listShows(page, ["Documents"]);
    await row(page, "Documents").locator("input").check();
    await page.check("#dest-other");
    const target = path.join(stack.dir, "As it was");
    await page.fill("#dest-path", target);
    let before = await activity();
    await page.click("#restore-btn");
    await page.waitForFunction(() => document.getElementById("restore-msg").textContent.startsWith("Restore started."));
    await page.waitForFunction((n) => document.querySelectorAll("#activity .act").length > n, before, { timeout: LONG });
    assert.equal(await page.locator("#activity .act .badge").first().textContent(), "Restore · Done");
    assert.deepEqual(treeDigest(path.join(target, "Documents")), atT1);

    // The original place: the question names the moment; the old files come back beside the new one.
    await row(page, "Documents").locator("input").check();
    await page.check("#dest-original");
    const asked = new Promise((resolve) => page.once("dialog", async (d) => { const m = d.message(); await d.accept(); resolve(m); }));
    before = await activity();
    await page.click("#restore-btn");
    const question = await asked;
    const named = new Date(between * 1000).toLocaleString("en-US", { timeZone: ZONE, weekday: "short", day: "numeric",
      month: "short", year: "numeric", hour: "2-digit", minute: "2-digit" });
    assert.equal(question, CONFIRM + "\n\nThe files come back as they were on " + named + ".");
    await page.waitForFunction((n) => document.querySelectorAll("#activity .act").length > n, before, { timeout: LONG });
    assert.equal(await page.locator("#activity .act .badge").first().textContent(), "Restore · Done");
    const now = treeDigest(D);
    for (const [rel, digest] of Object.entries(atT1)) assert.equal(now[rel], digest, rel);
    assert.ok(now["added.txt"], "a restore deletes nothing");

    // Latest again: the field empties and the list is the newest backup's.
    await openFolder(page, "Documents");
    await listShows(page, ["Letters", "notes.txt", "photo.raw"]);
    await page.click("#asof-latest");
    assert.equal(await page.inputValue("#asof-at"), "");
    await listShows(page, ["added.txt", "notes.txt", "photo.raw"]);

    // The versions of one file, newest first; the older one comes back beside it under a dated name.
    await row(page, "notes.txt").getByRole("button", { name: "Versions of notes.txt" }).click();
    await page.waitForSelector("#rs-list .versions li", { timeout: LONG });
    const sizes = await page.$$eval("#rs-list .versions li .meta", (ms) => ms.map((m) => m.textContent));
    assert.deepEqual(sizes, ["57 B · current", "20 B"]);
    await shot(page, "versions-of-a-file");
    await page.check("#dest-original");
    const restored = await restoresDone();
    await page.locator("#rs-list .versions li button").click();
    await until("the version's restore", async () => (await restoresDone()) > restored, LONG, 250);
    const beside = fs.readdirSync(D).filter((f) => /^notes \(\d{1,2} [A-Z][a-z]{2} \d{4} \d{2}\.\d{2}\)\.txt$/.test(f));
    assert.equal(beside.length, 1, fs.readdirSync(D).join(", "));
    assert.equal(fs.readFileSync(path.join(D, beside[0]), "utf8"), "Meeting on Tuesday.\n");
    assert.equal(fs.readFileSync(path.join(D, "notes.txt"), "utf8"), "Meeting on Tuesday.\n", "the current file is left as it was");

    // Found by part of its name, in letters of another case: the backup's notes.txt, in its folder.
    await page.fill("#rs-q", "NOTES");
    await page.press("#rs-q", "Enter");
    await page.waitForFunction(() => /^1 match for/.test(document.getElementById("rs-found").textContent), null, { timeout: LONG });
    assert.deepEqual(await labels(page), ["notes.txt"]);
    assert.match(await row(page, "notes.txt").locator(".meta").textContent(), new RegExp("^in " + escape(D) + " · 57 B$"));
    await page.press("#rs-q", "Escape");
    await listShows(page, ["added.txt", "notes.txt", "photo.raw"]);

    await page.click("#tab-activity");
    await shot(page, "versions-activity");
  } catch (e) {
    failed = e.stack || e.message;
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
