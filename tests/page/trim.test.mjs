// Trimming in the viewer: the in and out handles over a real clip, the keys
// "I" and "O", and the request the button sends.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { launch, openPage, fixtures, SETTINGS, ready, waitForRequest, holdReplies, reply, setReply, toastText } from "./host.mjs";

const FILE = "Runde 2025-03-14 14-05-00.mp4";
const TRIMMED = "Runde 2025-03-14 14-05-00 (gekürzt).mp4";
let browser, dir;
before(async () => {
  dir = mkdtempSync(join(tmpdir(), "krel-trim-page-"));
  // A 10 s clip the browser plays.
  execFileSync("ffmpeg", ["-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=30", "-t", "10",
    "-c:v", "libvpx", "-b:v", "300k", "-f", "webm", join(dir, FILE)]);
  browser = await launch();
});
after(async () => {
  await browser.close();
  rmSync(dir, { recursive: true, force: true });
});

const clip = (file) => ({ file, game: "Runde", size: 1000, modified: Date.parse("2025-03-14T13:05:00Z"), favorite: false });
const times = (page) => page.locator("#trimTimes").innerText();

async function seek(page, seconds) {
  await page.evaluate((t) => new Promise((ok) => {
    const v = document.querySelector("#viewerVideo");
    v.pause();
    v.addEventListener("seeked", ok, { once: true });
    v.currentTime = t;
  }), seconds);
}

test("handles, keys and the trim request", async () => {
  const base = pathToFileURL(dir).href + "/";
  const page = await openPage(browser, {
    replies: fixtures({ init: { settings: SETTINGS, page: "clips" }, listClips: { clips: [clip(FILE)], bytes: 1000, base } }),
  });
  await ready(page);
  await page.locator("#clipList .clip-row").first().click();
  await page.waitForFunction(() => document.querySelector("#trimTimes").textContent === "0:00,0 – 0:10,0 (0:10,0)");

  // Dragging the in handle to a quarter of the bar, once the viewer has
  // finished sliding in (the handles move with it until then).
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== "running"));
  const box = await page.locator("#trimTrack").boundingBox();
  const handle = await page.locator("#trimIn").boundingBox();
  await page.mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.25, box.y + box.height / 2, { steps: 4 });
  await page.mouse.up();
  assert.equal(await times(page), "0:02,5 – 0:10,0 (0:07,5)");

  // "O" and "I" at the current time; out never goes before in.
  await seek(page, 7.5);
  await page.keyboard.press("o");
  await seek(page, 1);
  await page.keyboard.press("Shift+I");
  assert.equal(await times(page), "0:01,0 – 0:07,5 (0:06,5)");
  await seek(page, 0.5);
  await page.keyboard.press("o");
  assert.equal(await times(page), "0:01,0 – 0:01,1 (0:00,1)");
  await seek(page, 7.5);
  await page.keyboard.press("o");

  // The button sends the range, shows progress, then lists the new clip.
  await holdReplies(page, "trimClip");
  await page.click("#viewerTrimBtn");
  const req = await waitForRequest(page, "trimClip");
  assert.deepEqual([req.name, req.startMs, req.endMs], [FILE, 1000, 7500]);
  assert.equal(await page.locator("#viewerTrimBtn").innerText(), "Wird zugeschnitten …");
  assert.equal(await page.locator("#viewerTrimBtn").isDisabled(), true);
  await setReply(page, "listClips", { clips: [clip(TRIMMED), clip(FILE)], bytes: 2000, base });
  await reply(page, req.id, { ok: true, name: TRIMMED });
  await page.waitForFunction(() => document.querySelector("#toast").textContent.startsWith("Zugeschnitten"));
  assert.equal(await toastText(page), "Zugeschnitten: Runde 2025-03-14 14-05-00 (gekürzt)");
  await page.locator("#clipList .clip-row", { hasText: "(gekürzt)" }).waitFor();
  assert.equal(await page.locator("#viewerTrimBtn").innerText(), "Zuschneiden");

  // A refusal is shown as the program words it.
  await page.click("#viewerTrimBtn");
  const again = await waitForRequest(page, "trimClip", 2);
  await reply(page, again.id, { error: "Ungültiger Bereich" });
  await page.waitForFunction(() => document.querySelector("#toast").textContent === "Ungültiger Bereich");
  assert.equal(await page.locator("#viewerTrimBtn").isDisabled(), false);
  assert.deepEqual(page.__errors, []);
  await page.close();
});
