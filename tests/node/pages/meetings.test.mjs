// The meetings view in Chromium with the meeting commands scripted: resuming a running recording,
// the kind picker and the speaker hint, start failures, stop through processing, the notes,
// sections and transcript of a saved meeting, export and delete.
import assert from "node:assert/strict";
import { test } from "node:test";
import { harnessForFile } from "./harness.mjs";
import { bootScript, err, ok, pauseClock, settingsWith, settle, stepUntil, until } from "./support.mjs";

const { h, opened } = harnessForFile({ mode: "scripted", fakeClock: true });

const settings = settingsWith({ user_email: "ana@example.com", meeting_speaker_hint_dismissed: false });
const meeting = {
  id: "m1",
  title: "Weekly <b>sync</b>",
  started_at: Math.floor(Date.UTC(2026, 4, 20, 14, 5) / 1000),
  duration_ms: 3_725_400,
  kind: "video_call",
  notes: "Plain notes",
  sections: {
    summary: "We agreed on the launch.",
    key_points: [
      { point: "Launch on Friday", mentions: 0 },
      { point: "Docs first", mentions: 3 },
    ],
    decisions: ["Ship it"],
    action_items: [],
  },
  transcript: '<img src=x onerror="window.__pwned=1">Speaker 1: hello',
};

async function openMeetings(script = {}) {
  await h.script({
    ...bootScript({ settings }),
    meeting_state: ok(null),
    output_kind: ok("speakers"),
    list_meetings: ok([meeting]),
    update_settings: ok(settings),
    ...script,
  });
  const { page } = await h.open("/", { clock: true, storage: { sorvanel_signed_in_here: "1" } });
  opened.push(page);
  // The elapsed time and the export tile's timer move only when the test moves the clock: page
  // time moves in small steps until what a test waits for shows.
  await page.waitForSelector('[data-tab="meetings"]');
  await pauseClock(page);
  await page.click('[data-tab="meetings"]');
  await stepUntil(page, "[data-meetings-view]");
  return page;
}

test("a recording running when the view opens resumes at its elapsed time", async () => {
  const page = await openMeetings({ meeting_state: ok({ kind: "video_call", elapsed_ms: 3_725_000 }) });
  await stepUntil(page, "[data-recording]");
  assert.equal(await page.textContent("[data-elapsed]"), "1:02:05");
  assert.match(await page.textContent("[data-recording]"), /On speakers - the other side may be picked up twice\./);
  await settle(page, 2_000);
  // The tick's render waits for an animation frame, which only the fake clock moves.
  await stepUntil(page, '[data-elapsed]:text-is("1:02:07")');
  assert.equal(await page.textContent("[data-elapsed]"), "1:02:07");
  await page.click("[data-discard]");
  await h.script({ cancel_meeting: err("no meeting") });
  await page.click("[data-discard-confirm]");
  await stepUntil(page, "[data-view-error]");
  assert.equal(await page.textContent("[data-view-error]"), "Couldn't save the meeting: no meeting");
  assert.ok(await page.$("[data-new-meeting]"));
});

test("picker: the speaker hint, a failed start, then a start and a stop through processing to the reloaded list", async () => {
  const page = await openMeetings({ start_meeting: err("meeting_in_progress") });
  await page.click("[data-new-meeting]");
  await stepUntil(page, "[data-speaker-hint]");
  // Call capture is enabled once the core's capability answer is in.
  await stepUntil(page, '[data-kind="video_call"]:enabled');
  await page.click("[data-hint-never]");
  await stepUntil(page, "[data-speaker-hint]", { state: "detached" });
  await until(() => h.callsOf("update_settings").length === 1, { what: "hint stored" });
  assert.deepEqual(h.callsOf("update_settings")[0], { patch: { meeting_speaker_hint_dismissed: true } });

  await page.click('[data-kind="in_person"]');
  await stepUntil(page, "[data-view-error]");
  assert.equal(await page.textContent("[data-view-error]"), "Couldn't start recording: meeting_in_progress");
  assert.deepEqual(h.callsOf("start_meeting")[0], { kind: "in_person", participantConsent: true });

  await h.script({ start_meeting: ok(null) });
  await page.click("[data-new-meeting]");
  await page.click('[data-kind="video_call"]');
  await stepUntil(page, "[data-recording]");
  assert.equal(await page.textContent("[data-elapsed]"), "0:00");
  const held = h.hold("stop_meeting");
  await page.click("[data-stop]");
  await held.next();
  await stepUntil(page, "[data-processing]");
  const lists = h.callsOf("list_meetings").length;
  held.release(null);
  await stepUntil(page, "[data-new-meeting]");
  assert.equal(h.callsOf("list_meetings").length, lists + 1);
  assert.deepEqual(h.callsOf("list_meetings")[0], { limit: 50, offset: 0 });
});

// A stop whose upload failed leaves the audio on disk; the core uploads it and finishes the
// meeting later ("sorv:meeting-finished" with its id). The view then shows the saved meeting and
// no longer says it was not saved, whether the news comes after the failed stop or before its
// answer.
test("a meeting finished after its stop failed: the failure goes and the list shows it", async () => {
  const incomplete = "Meeting upload is incomplete. Pending audio remains on this device; the meeting has not been finalized.";
  const page = await openMeetings({ meeting_state: ok({ id: 7, kind: "in_person", elapsed_ms: 1_000 }), list_meetings: ok([]) });
  await stepUntil(page, "[data-recording]");
  await h.script({ stop_meeting: err(incomplete) });
  await page.click("[data-stop]");
  await stepUntil(page, "[data-view-error]");
  assert.equal(await page.textContent("[data-view-error]"), `Couldn't save the meeting: ${incomplete}`);

  // Another meeting finishing leaves this failure standing; this one's news takes it away.
  await h.script({ list_meetings: ok([{ ...meeting, id: "m3" }]) });
  await h.emit("sorv:meeting-finished", 3);
  await stepUntil(page, '[data-meeting="m3"]');
  assert.equal(await page.textContent("[data-view-error]"), `Couldn't save the meeting: ${incomplete}`);
  await h.script({ list_meetings: ok([meeting, { ...meeting, id: "m3" }]) });
  await h.emit("sorv:meeting-finished", 7);
  await stepUntil(page, '[data-meeting="m1"]');
  await stepUntil(page, "[data-view-error]", { state: "detached" });

  // The news overtakes the stop's failed answer: no failure is shown at all.
  await h.script({ start_meeting: ok(null), meeting_state: ok({ id: 8, kind: "in_person", elapsed_ms: 0 }) });
  await page.click("[data-new-meeting]");
  await page.click('[data-kind="in_person"]');
  await stepUntil(page, "[data-recording]");
  const held = h.hold("stop_meeting");
  await page.click("[data-stop]");
  await held.next();
  await h.emit("sorv:meeting-finished", 8);
  await until(() => h.callsOf("list_meetings").length >= 4, { what: "list reloaded on the news" });
  held.fail(incomplete);
  await stepUntil(page, "[data-new-meeting]");
  await settle(page, 500);
  assert.equal(await page.$("[data-view-error]"), null);
});

test("a saved meeting: sections with 1× for no mentions, the transcript as text, export file name, delete confirmation", async () => {
  const page = await openMeetings({
    export_meeting: ok("/home/ana/Documents/Sorvanel/Weekly sync.docx"),
    delete_meeting: err("locked"),
  });
  const row = '[data-meeting="m1"]';
  await stepUntil(page, row);
  assert.equal(await page.textContent(`${row} [data-meeting-title]`), "Weekly <b>sync</b>");
  assert.equal(await page.$(`${row} [data-meeting-title] b`), null);
  assert.deepEqual(await page.$$eval(`${row} [data-mentions]`, (els) => els.map((e) => e.textContent)), ["1×", "3×"]);
  assert.equal(await page.textContent(`${row} [data-duration]`), "1:02:05");
  assert.equal(await page.textContent('[data-section="meetings"] [data-count]'), "1 saved");

  await page.click(`${row} [data-action="transcript"]`);
  assert.equal(await page.getAttribute(`${row} [data-meeting-body]`, "data-meeting-body"), "transcript");
  assert.equal(await page.textContent(`${row} [data-meeting-body]`), '<img src=x onerror="window.__pwned=1">Speaker 1: hello');
  assert.equal(await page.$(`${row} [data-meeting-body] img`), null);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);

  await page.click(`${row} [data-action="export-docx"]`);
  await stepUntil(page, `${row} [data-exported]`);
  assert.equal(await page.textContent(`${row} [data-exported]`), "Saved · Weekly sync.docx");
  assert.equal(await page.getAttribute(`${row} [data-exported]`, "title"), "/home/ana/Documents/Sorvanel/Weekly sync.docx");
  assert.deepEqual(h.callsOf("export_meeting")[0], { id: "m1", format: "docx" });
  await settle(page, 2_600);
  assert.equal(await page.$(`${row} [data-exported]`), null);

  await page.click(`${row} [data-action="delete"]`);
  await page.click(`${row} [data-action="delete-confirm"]`);
  await stepUntil(page, "[data-view-error]");
  assert.equal(await page.textContent("[data-view-error]"), "Couldn't delete: locked");
  assert.ok(await page.$(`${row} [data-action="delete"]`));
  await h.script({ delete_meeting: ok(null), list_meetings: ok([]) });
  await page.click(`${row} [data-action="delete"]`);
  await page.click(`${row} [data-action="delete-confirm"]`);
  await stepUntil(page, '[data-section="meetings"] [data-empty]');
  assert.deepEqual(h.callsOf("delete_meeting").at(-1), { id: "m1" });
});

test("what a meeting shows as its body: sections, notes, or nothing at all for empty notes", async () => {
  const noSections = { summary: "", key_points: [], decisions: [], action_items: [] };
  const rows = [
    { id: "sections", sections: meeting.sections, notes: "", transcript: "", body: "sections" },
    { id: "notes", sections: null, notes: "Plain notes", transcript: "", body: "notes" },
    { id: "empty", sections: null, notes: "", transcript: "", body: null },
    { id: "blank", sections: noSections, notes: "  \n ", transcript: "", body: null },
  ];
  const page = await openMeetings({ list_meetings: ok(rows.map(({ id, sections, notes, transcript }) => ({ ...meeting, id, title: id, sections, notes, transcript }))) });
  await stepUntil(page, '[data-meeting="blank"]');
  for (const r of rows) {
    const body = await page.$(`[data-meeting="${r.id}"] [data-meeting-body]`);
    assert.equal(body && (await body.getAttribute("data-meeting-body")), r.body, r.id);
  }
});

test("a list failure shows its text and Retry reloads", async () => {
  const page = await openMeetings({ list_meetings: err("backend unreachable") });
  await stepUntil(page, "[data-list-error]");
  assert.match(await page.textContent("[data-list-error]"), /Couldn't load your meetings.*backend unreachable/);
  await h.script({ list_meetings: ok([]) });
  await page.click("[data-list-error] button");
  await stepUntil(page, '[data-section="meetings"] [data-empty]');
});

test("a long body shows 14 whole lines and nothing of the 15th, also in its bottom padding", async () => {
  const lines = Array.from({ length: 30 }, (_, i) => `Line ${i + 1}`);
  const page = await openMeetings({ list_meetings: ok([{ ...meeting, sections: null, notes: lines.join("\n") }]) });
  const row = '[data-meeting="m1"]';
  await stepUntil(page, `${row} [data-meeting-body="notes"]`);
  const seen = await page.$eval(`${row} [data-meeting-body]`, (box) => {
    // Where the 14th and the 15th line are drawn, and the edge below which nothing is painted.
    const text = box.querySelector("p").firstChild;
    const lineTop = (label) => {
      const range = document.createRange();
      const at = text.data.indexOf(label);
      range.setStart(text, at);
      range.setEnd(text, at + label.length);
      return range.getBoundingClientRect();
    };
    let clip = text.parentElement;
    while (clip && getComputedStyle(clip).overflowY !== "hidden") clip = clip.parentElement;
    const clipRect = clip.getBoundingClientRect();
    return {
      line14Bottom: lineTop("Line 14\n").bottom,
      line15Top: lineTop("Line 15\n").top,
      clipBottom: clipRect.top + clip.clientTop + clip.clientHeight,
    };
  });
  assert.ok(seen.line14Bottom <= seen.clipBottom + 0.5, JSON.stringify(seen));
  assert.ok(seen.line15Top >= seen.clipBottom - 0.5, JSON.stringify(seen));
  assert.ok(await page.$(`${row} button:has-text("Show more")`));
});
