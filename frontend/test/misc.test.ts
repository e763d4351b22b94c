// The browser panel's address bar and its reading of the agent's tool
// calls, the voice transcript's growth and the sound's conversion, the
// phone link's status words and the update notice's states.
import { test } from "node:test";
import assert from "node:assert/strict";
import { browserActions, checkAddress, slotPlace } from "../src/state/browserView";
import { afterTranscriptionEvent, boxText, joinText, microphoneMessage, pcmBase64, toPCM16, type Transcript } from "../src/state/voice";
import { loadPhoneLink, phoneLink, setPhoneLink, splitLogLine, statusLine } from "../src/state/phoneLink";
import { afterAnnounced, afterProgress, megabytes, noticeShown, progressText, type UpdateState } from "../src/state/update";
import type { Item } from "../src/state/conversation";
import { sseText } from "../src/api/pages/voice";

test("the address bar opens whole addresses only and says what is wrong with the others", () => {
  const opens = (url: string) => ({ ok: true, url });
  const refused = (error: string) => ({ ok: false, error });
  const cases: [string, ReturnType<typeof opens> | ReturnType<typeof refused>][] = [
    ["https://example.com/a?b=1", opens("https://example.com/a?b=1")],
    ["  http://127.0.0.1:8080/x  ", opens("http://127.0.0.1:8080/x")],
    ["about:blank", opens("about:blank")],
    ["file:///tmp/page.html", opens("file:///tmp/page.html")],
    ["example.com", refused('"example.com" has no scheme. Write the whole address, such as https://example.com.')],
    ["localhost:8080/x", refused('"localhost:8080/x" has no scheme. Write the whole address, such as https://localhost:8080/x.')],
    ["//example.com", refused('"//example.com" has no scheme. Write the whole address, such as https://example.com.')],
    ["", refused("Type an address to open, such as https://example.com.")],
    ["javascript:alert(1)", refused("Addresses beginning with javascript: do not open here; use http, https, file or about.")],
    ["data:text/html,<b>x</b>", refused("Addresses beginning with data: do not open here; use http, https, file or about.")],
    ["https://", refused('"https://" names no host.')],
    ["https://exa mple.com", refused("An address has no spaces.")],
  ];
  for (const [typed, want] of cases) assert.deepEqual(checkAddress(typed), want, typed);
});

test("the view takes its slot's place in whole pixels, never off the page's corner nor too small to show a thing", () => {
  assert.deepEqual(slotPlace({ left: 272.4, top: 360.6, width: 751.5, height: 300 }), { x: 272, y: 361, width: 752, height: 300 });
  assert.deepEqual(slotPlace({ left: -3, top: -1, width: 10, height: 5 }), { x: 0, y: 0, width: 80, height: 60 });
});

test("the agent's browser calls are listed newest last, with what they worked on", () => {
  const call = (id: string, name: string, args: Record<string, unknown> | null, result: string | null) => ({
    id, callID: id, name, argsText: "", args, result, resultData: null, subagents: [],
  });
  const items: Item[] = [
    { kind: "user", key: 1, text: "look", files: [] },
    { kind: "tools", key: 2, blockID: "b1", summary: "", closed: true, calls: [call("1", "safari_open", { url: "https://a.test/" }, "ok"), call("2", "read_file", { path: "x" }, "ok")] },
    { kind: "tools", key: 3, blockID: "b2", summary: "", closed: false, calls: [call("3", "safari_click", { selector: "#go" }, null), call("4", "safari_get_page_text", null, "t")] },
  ];
  assert.deepEqual(browserActions(items), [
    { id: "1", name: "open", detail: "https://a.test/", done: true },
    { id: "3", name: "click", detail: "#go", done: false },
    { id: "4", name: "get page text", detail: "", done: true },
  ]);
  assert.deepEqual(browserActions(items, 1).map((a) => a.id), ["4"]);
});

test("the transcript grows by its deltas, and a finished part replaces what was heard", () => {
  const steps: [Record<string, unknown>, string][] = [
    [{ type: "transcription_session.updated" }, "Fix"],
    [{ type: "conversation.item.input_audio_transcription.delta", delta: "Hello" }, "Fix Hello"],
    [{ type: "conversation.item.input_audio_transcription.delta", delta: " wor" }, "Fix Hello wor"],
    [{ type: "conversation.item.input_audio_transcription.completed", transcript: " Hello world. " }, "Fix Hello world."],
    [{ type: "conversation.item.input_audio_transcription.delta", delta: "Again" }, "Fix Hello world. Again"],
    [{ type: "conversation.item.input_audio_transcription.completed" }, "Fix Hello world. Again"],
    [{ type: "conversation.item.input_audio_transcription.delta", delta: 7 }, "Fix Hello world. Again"],
  ];
  let t: Transcript = { done: "", partial: "" };
  for (const [ev, want] of steps) {
    t = afterTranscriptionEvent(t, ev);
    assert.equal(boxText("Fix  \n", t), want, JSON.stringify(ev));
  }
  assert.equal(boxText("", { done: "", partial: "" }), "");
  assert.equal(joinText("a\n", "b"), "a\nb");
});

test("the sound is sent as little-endian 16-bit samples at 24 kHz", () => {
  // 48 kHz to 24 kHz: each pair averaged; full scale both ways clipped.
  const pcm = toPCM16(new Float32Array([0, 0.5, 1, 1, -1, -1, 2, 2, -0.25, -0.25]), 48000);
  assert.deepEqual([...pcm], [8192, 32767, -32768, 32767, -8192]);
  assert.equal(pcmBase64(new Int16Array([1, -2, 0x1234])), Buffer.from([1, 0, 0xfe, 0xff, 0x34, 0x12]).toString("base64"));
  // 44.1 kHz: a second of sound gives 24000 samples.
  assert.equal(toPCM16(new Float32Array(44100), 44100).length, 24000);
  const long = new Int16Array(100000).fill(-1);
  assert.equal(Buffer.from(pcmBase64(long), "base64").length, 200000);
});

test("a missing or refused microphone is said in plain words", () => {
  const named = (name: string) => Object.assign(new Error("x"), { name });
  assert.equal(microphoneMessage(named("NotFoundError")), "No microphone was found. Connect one and try again.");
  assert.equal(microphoneMessage(named("NotAllowedError")), "Vorlan may not use the microphone. Allow it in the system's settings and try again.");
  assert.equal(microphoneMessage(named("NotReadableError")), "The microphone is busy or not working.");
  assert.equal(microphoneMessage(new Error("odd")), "The microphone could not be opened: odd");
  assert.equal(microphoneMessage(null), "The microphone could not be opened.");
});

test("the phone link's status reads as a sentence, and its log lines by their time", () => {
  const cases: [Parameters<typeof statusLine>[0], string][] = [
    [null, "Reading the link's status…"],
    [{ enabled: true, connected: true, last_event: "connected" }, "Connected: your phone can reach this desktop."],
    [{ enabled: true, connected: false, last_event: "starting" }, "Connecting…"],
    [{ enabled: true, connected: false, last_event: "error", last_error: "connection closed" }, "Not connected: connection closed. Trying again shortly."],
    [{ enabled: true, connected: false, last_event: "disconnected" }, "Disconnected. Trying again shortly."],
    [{ enabled: false, connected: false, last_event: "stopped" }, "Off."],
    [{ enabled: false, connected: false }, "Off."],
    [{ enabled: false, connected: false, last_event: "disconnected" }, "Off."],
    [{ enabled: true, connected: false }, "Waiting to connect…"],
  ];
  for (const [s, want] of cases) assert.equal(statusLine(s), want, JSON.stringify(s));
  assert.deepEqual(splitLogLine("2026-12-17T22:01:02+01:00 error: connect failed"), { time: "22:01:02", text: "error: connect failed" });
  assert.deepEqual(splitLogLine("no time here"), { time: "", text: "no time here" });
});

// A status read that a status event overtook is the older of the two: the
// link connected while the read was on its way and nothing tells it again.
test("a status read that an event passed does not undo the event", async () => {
  type Status = NonNullable<typeof phoneLink.value.status>;
  const listeners: ((p: unknown) => void)[] = [];
  let answer: (s: Status) => void = () => {};
  const bridge = {
    on: (_name: string, fn: (p: unknown) => void) => (listeners.push(fn), () => {}),
    call: () => new Promise<Status>((resolve) => (answer = resolve)),
  };
  (globalThis as { window?: unknown }).window = { vorlan: bridge };
  const saved = globalThis.fetch;
  globalThis.fetch = (async () => new Response("{}", { status: 200 })) as typeof fetch;
  try {
    const off: Status = { enabled: false, connected: false, last_event: "stopped" };
    const starting: Status = { enabled: true, connected: false, last_event: "starting" };
    const connected: Status = { enabled: true, connected: true, last_event: "connected" };
    const emit = (s: Status) => listeners.forEach((fn) => fn(s));

    let done = loadPhoneLink();
    answer(off);
    await done;
    assert.deepEqual(phoneLink.value.status, off, "a read nothing overtook is taken");

    done = setPhoneLink(true);
    await new Promise((r) => setTimeout(r, 0));
    emit(starting);
    emit(connected);
    answer(starting);
    await done;
    assert.deepEqual(phoneLink.value.status, connected);
    assert.equal(phoneLink.value.saving, false);

    done = loadPhoneLink();
    emit(off);
    answer(connected);
    await done;
    assert.deepEqual(phoneLink.value.status, off);
  } finally {
    globalThis.fetch = saved;
    delete (globalThis as { window?: unknown }).window;
  }
});

test("the update notice shows an announced update and keeps an install going", () => {
  const offer = { current_version: "0.0.15", latest_version: "0.0.16", should_update: true, download_url: "https://d.test/u.zip" };
  const none = { current_version: "0.0.15", latest_version: "0.0.15", should_update: false };
  const checking: UpdateState = { kind: "checking" };
  const available = afterAnnounced(checking, offer);
  assert.equal(available.kind, "available");
  assert.equal(noticeShown(checking, false), false);
  assert.equal(noticeShown(available, false), true);
  assert.equal(noticeShown(available, true), false, "put away with Later");
  assert.equal(afterAnnounced(checking, none).kind, "up-to-date");
  assert.equal(noticeShown(afterAnnounced(checking, none), false), false);
  const installing: UpdateState = { kind: "installing", result: offer, progress: null };
  assert.equal(afterAnnounced(installing, offer), installing, "a second announcement does not interrupt the download");
  assert.equal(noticeShown(installing, true), true, "a download in progress stays in view");
  const failed = afterProgress(installing, { phase: "error", downloaded: 0, total: 0, percentage: 0, message: "download failed with status 404" });
  assert.deepEqual(failed, { kind: "install-failed", result: offer, error: "download failed with status 404" });
  assert.equal(afterAnnounced(failed, offer).kind, "available");
});

test("the download's progress reads in a size that fits it", () => {
  assert.deepEqual([0, 1023, 1024, 500 * 1024, 1048576, 52428800].map(megabytes), ["0 bytes", "1023 bytes", "1 KB", "500 KB", "1.0 MB", "50.0 MB"]);
  assert.equal(progressText({ phase: "downloading", downloaded: 150, total: 300, percentage: 50 }), "50% of 300 bytes");
  assert.equal(progressText({ phase: "downloading", downloaded: 2097152, total: -1, percentage: 0 }), "2.0 MB downloaded");
  assert.equal(progressText(null), "Starting the download…");
});

test("the one-shot transcription's stream gives its deltas and its final text", () => {
  const cases: [string, ReturnType<typeof sseText>][] = [
    ['data: {"type":"transcript.text.delta","delta":"Hel"}', { text: "Hel", final: false }],
    ['data:{"type":"transcript.text.done","text":"Hello."}', { text: "Hello.", final: true }],
    ['data: {"type":"transcript.text.delta","delta":5}', null],
    ['data: {"type":"other"}', null],
    ["data: [DONE]", null],
    ["event: message", null],
    ["", null],
    ["data: plain words", { text: "plain words", final: false }],
  ];
  for (const [line, want] of cases) assert.deepEqual(sseText(line), want, line);
});

import { listPlace, nextChoice } from "../src/components/ModelList";
import { modelChoices } from "../src/components/RunSettings";

test("the model list opens on the side with more room, as tall as that room, and the keys skip what cannot be chosen", () => {
  // Under the prompt box: upward, no taller than the room above.
  assert.deepEqual(listPlace({ top: 640, bottom: 662 }, 720), { up: true, maxHeight: 420 });
  assert.deepEqual(listPlace({ top: 300, bottom: 322 }, 720), { up: false, maxHeight: 390 });
  assert.deepEqual(listPlace({ top: 40, bottom: 62 }, 90), { up: true, maxHeight: 96 }, "a few rows however small the window");
  const choices = [{ value: "a", label: "A" }, { value: "b", label: "B", disabled: true }, { value: "c", label: "C" }];
  assert.equal(nextChoice(choices, 0, 1), 2);
  assert.equal(nextChoice(choices, 2, -1), 0);
  assert.equal(nextChoice(choices, 2, 1), 2, "stays at the end");
  assert.equal(nextChoice(choices, -1, 1), 0);
  // The team's refusals stay listed with their reason; the saved agents
  // come after the models; a model in force that is not listed is kept.
  const listed = modelChoices(
    [{ id: "v:a", value: "a", label: "A", provider: "p" }, { id: "v:b", value: "b", label: "B", provider: "p", disabled: true, disabled_reason: "Disabled by your team Admin" }],
    [{ id: "r1", name: "Reviewer" }],
    "custom-model",
  );
  assert.deepEqual(listed.map((c) => [c.value, c.label, !!c.disabled, c.group ?? ""]), [
    ["custom-model", "custom-model", false, ""],
    ["a", "A", false, ""],
    ["b", "B", true, ""],
    ["orch:r1", "Agent: Reviewer", false, "Agents"],
  ]);
  assert.equal(listed[2]!.reason, "Disabled by your team Admin");
});
