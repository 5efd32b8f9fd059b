// Trimming in the viewer: in and out handles on a bar under a local clip
// (dragged, or set to the current time with "I" and "O"), and a button that
// has the program copy that range into a new clip beside the original.

const trim = {
  file: "", // the clip the handles belong to
  duration: 0, // seconds; 0 until the clip's length is known
  inS: 0,
  outS: 0,
  busy: false, // a trim is running
};

// Shortest range the handles keep between them, in seconds.
const TRIM_MIN_S = 0.1;

// A new clip on show, or its length known: the handles span the whole clip.
function resetTrim(file, duration) {
  trim.file = file;
  trim.duration = Number.isFinite(duration) && duration > 0 ? duration : 0;
  trim.inS = 0;
  trim.outS = trim.duration;
  drawTrim();
}

function setTrimIn(t) {
  trim.inS = Math.max(0, Math.min(t, trim.outS - TRIM_MIN_S));
  drawTrim();
}

function setTrimOut(t) {
  trim.outS = Math.min(trim.duration, Math.max(t, trim.inS + TRIM_MIN_S));
  drawTrim();
}

function trimBar() {
  const track = h("div.trim-track#trimTrack", null,
    h("div.trim-range#trimRange"),
    trimHandle("#trimIn", "Anfang (I)", setTrimIn),
    trimHandle("#trimOut", "Ende (O)", setTrimOut));
  return h("div.trim#viewerTrim", null, track, h("div.trim-times#trimTimes"));
}

// A handle follows the pointer while it is held; the video shows the frame
// under it.
function trimHandle(id, label, set) {
  const el = h("button.trim-handle" + id, { type: "button", title: label, "aria-label": label });
  el.addEventListener("pointerdown", (e) => {
    if (!trim.duration) return;
    e.preventDefault();
    el.setPointerCapture(e.pointerId);
    const move = (ev) => {
      const box = $("#trimTrack").getBoundingClientRect();
      const t = (Math.max(0, Math.min(ev.clientX - box.left, box.width)) / (box.width || 1)) * trim.duration;
      set(t);
      const video = $("#viewerVideo");
      if (video) video.currentTime = id === "#trimIn" ? trim.inS : trim.outS;
    };
    const up = () => {
      el.removeEventListener("pointermove", move);
      el.removeEventListener("pointerup", up);
      el.removeEventListener("pointercancel", up);
    };
    el.addEventListener("pointermove", move);
    el.addEventListener("pointerup", up);
    el.addEventListener("pointercancel", up);
    move(e);
  });
  return el;
}

function drawTrim() {
  const bar = $("#viewerTrim");
  if (!bar) return;
  bar.hidden = viewer.kind !== "local" || !viewer.item;
  const d = trim.duration || 1;
  const a = (trim.inS / d) * 100;
  const b = (trim.outS / d) * 100;
  $("#trimIn").style.left = a + "%";
  $("#trimOut").style.left = b + "%";
  Object.assign($("#trimRange").style, { left: a + "%", width: Math.max(0, b - a) + "%" });
  $("#trimTimes").textContent = trim.duration
    ? fmtTrimTime(trim.inS) + " – " + fmtTrimTime(trim.outS) + " (" + fmtTrimTime(trim.outS - trim.inS) + ")"
    : "";
  const btn = $("#viewerTrimBtn");
  if (btn) {
    btn.disabled = trim.busy || !trim.duration;
    fill(btn, icon("cut"), trim.busy ? "Wird zugeschnitten …" : "Zuschneiden");
  }
}

// "m:ss,t" (tenths of a second).
function fmtTrimTime(seconds) {
  const tenths = Math.round(Math.max(0, seconds) * 10);
  const s = Math.floor(tenths / 10);
  return Math.floor(s / 60) + ":" + pad2(s % 60) + "," + (tenths % 10);
}

function trimButton(c) {
  return h("button.btn#viewerTrimBtn", { type: "button", onclick: act(() => trimInViewer(c)) });
}

async function trimInViewer(c) {
  if (trim.busy || !trim.duration || trim.file !== c.file) return;
  trim.busy = true;
  drawTrim();
  let r;
  try {
    r = await run("trimClip", { name: c.file, startMs: Math.round(trim.inS * 1000), endMs: Math.round(trim.outS * 1000) });
  } finally {
    trim.busy = false;
    drawTrim();
  }
  if (!r) return;
  toast("Zugeschnitten: " + clipName(typeof r.name === "string" ? r.name : ""));
  loadClips();
}

window.addEventListener("keydown", (e) => {
  if (e.defaultPrevented || !viewerOpen() || viewer.kind !== "local" || !trim.duration) return;
  if (e.altKey || e.ctrlKey || e.metaKey || isTyping(e.target)) return;
  const key = e.key.toLowerCase();
  if (key !== "i" && key !== "o") return;
  const video = $("#viewerVideo");
  if (!video) return;
  e.preventDefault();
  if (key === "i") setTrimIn(video.currentTime);
  else setTrimOut(video.currentTime);
});
