// Scenarios of the window's small parts (chromium_misc_test.cc): the phone
// link's switch and status, the update notice with its download, and the
// microphone button against the transcription fake, or with no microphone.
export default function ({ out, settle, shot, emitter }) {
  // Everything the element shows, each time it changes, in order.
  const record = (page, selector, key) =>
    page.evaluate(
      ([sel, k]) => {
        window[k] = [];
        const seen = () => {
          const n = document.querySelector(sel);
          const text = n ? (n.dataset.state || "") + "|" + n.textContent : "";
          if (window[k][window[k].length - 1] !== text) window[k].push(text);
        };
        new MutationObserver(seen).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
        seen();
      },
      [selector, key],
    );
  const call = (page, name, ...args) => page.evaluate(([n, a]) => window.vorlan.call(n, ...a), [name, args]);
  const logLines = (page) => page.$$eval("#phone-link-log li", (ns) => ns.map((n) => n.textContent.replace(/^\d\d:\d\d:\d\d /, "")));

  return {
    // The switch on: the link connects to the relay; the relay closes the
    // first connection and the link comes back; the switch off stops it.
    async misc_phone_link(page) {
      await page.keyboard.press("Control+,");
      await settle(page, "#phone-link-switch:not([disabled])");
      out.before = {
        checked: await page.$eval("#phone-link-switch", (n) => n.getAttribute("aria-checked") === "true"),
        status: await page.$eval("#phone-link-status", (n) => n.textContent),
      };
      await page.click("#phone-link-switch");
      await settle(page, () => [...document.querySelectorAll("#phone-link-log li")].filter((n) => n.textContent.endsWith(" connected")).length >= 2 &&
          document.querySelector("#phone-link-panel").dataset.connected === "true");
      out.connected = {
        checked: await page.$eval("#phone-link-switch", (n) => n.getAttribute("aria-checked") === "true"),
        status: await page.$eval("#phone-link-status", (n) => n.textContent),
        log: await logLines(page),
      };
      await shot(page, "connected");
      await page.click("#phone-link-switch");
      await settle(page, () => document.querySelector("#phone-link-panel").dataset.event === "stopped" || [...document.querySelectorAll("#phone-link-log li")].some((n) => n.textContent.endsWith(" stopped")));
      await settle(page, () => [...document.querySelectorAll("#phone-link-log li")].some((n) => n.textContent.endsWith(" stopped")));
      out.stopped = {
        checked: await page.$eval("#phone-link-switch", (n) => n.getAttribute("aria-checked") === "true"),
        connected: await page.$eval("#phone-link-panel", (n) => n.dataset.connected),
        status: await page.$eval("#phone-link-status", (n) => n.textContent),
        log: await logLines(page),
      };
      await shot(page, "stopped");
    },

    // A manual check announces an update; "Update and restart" downloads it
    // with its progress drawn (the fake holds the second half of the file
    // until the page has drawn the first), stages it and restarts.
    async misc_update(page) {
      await record(page, "#update-notice", "__notice");
      await call(page, "TriggerManualUpdateCheck");
      await settle(page, "#update-notice[data-state=available]");
      out.offered = await page.$$eval("#update-notice p, #update-notice button", (ns) => ns.map((n) => n.textContent));
      await shot(page, "available");
      // The first download fails: said, with a second try offered.
      await page.click("#update-restart");
      await settle(page, "#update-notice[data-state=install-failed]");
      out.failed = await page.$$eval("#update-notice p, #update-notice button", (ns) => ns.map((n) => n.textContent));
      await shot(page, "failed");
      await page.click("#update-restart");
      await settle(page, () => /^[1-9]\d*% of /.test(document.querySelector("#update-notice-progress-text")?.textContent || ""), undefined, { heldCalls: true })
        .catch(async (e) => {
          out.seenWhileWaiting = await page.evaluate(() => window.__notice);
          throw e;
        });
      out.progress = {
        text: await page.$eval("#update-notice-progress-text", (n) => n.textContent),
        value: await page.$eval("#update-notice-progress", (n) => n.value),
      };
      await shot(page, "progress");
      await page.evaluate(() => fetch("/api/MiscOpenDownloadGate", { method: "POST", body: "{}" }));
      await settle(page, () => (document.querySelector("#update-notice[data-state=installed]")?.textContent || "").includes("Restarting"));
      out.staged = await page.$$eval("#update-notice p", (ns) => ns.map((n) => n.textContent));
      await shot(page, "staged");
      out.states = await page.evaluate(() => window.__notice.map((t) => t.split("|")[0]).filter((s, i, a) => s !== a[i - 1]));
    },

    // Speak: the fake microphone's sound goes to the transcription fake and
    // the words it hears go into the box, as they come; then stop.
    async misc_voice(page) {
      await page.context().grantPermissions(["microphone"]);
      await page.focus("#prompt");
      await page.keyboard.type("Please");
      await record(page, "#prompt-form", "__prompt");
      await page.click("#voice");
      await settle(page, "#voice[data-phase=recording]");
      out.recording = { label: await page.$eval("#voice", (n) => n.textContent), pressed: await page.$eval("#voice", (n) => n.getAttribute("aria-pressed")) };
      await settle(page, () => document.querySelector("#prompt").value === "Please Hello");
      await shot(page, "recording");
      await page.click("#voice");
      await settle(page, "#voice[data-phase=idle]");
      out.box = await page.$eval("#prompt", (n) => n.value);
      out.message = await page.$$eval("#voice-message", (ns) => ns.map((n) => n.textContent));
      out.label = await page.$eval("#voice", (n) => n.textContent);
      await shot(page, "done");
      // The box's text is the prompt's: Enter sends it.
      await page.focus("#prompt");
      await settle(page);
      out.sendable = await page.$eval("#send", (n) => !n.disabled);
    },

    // A service without realtime sessions: the sound is recorded as one
    // clip, sent when recording stops, and its streamed text goes in.
    async misc_voice_clip(page) {
      await page.context().grantPermissions(["microphone"]);
      await page.click("#voice");
      await settle(page, "#voice[data-phase=recording]");
      // Some sound is recorded before it stops.
      await settle(page, () => Number(document.querySelector("#voice").dataset.heard) >= 2);
      await page.click("#voice");
      await settle(page, "#voice[data-phase=idle]");
      out.box = await page.$eval("#prompt", (n) => n.value);
      out.message = await page.$$eval("#voice-message", (ns) => ns.map((n) => n.textContent));
      await shot(page, "clip");
    },

    // Keyboard only: the notice's Later, the microphone button, the phone
    // link's switch on and off, and Escape back to the thread.
    async misc_keyboard(page) {
      const tabTo = async (id) => {
        for (let i = 0; i < 80; i++) {
          if (await page.evaluate((want) => document.activeElement && document.activeElement.id === want, id)) return true;
          await page.keyboard.press("Tab");
          await settle(page);
        }
        return false;
      };
      // In the dark theme, for its shots.
      await emitter(page)("theme:changed", { mode: "dark", resolved: "dark" });
      await settle(page, "html.dark");
      await call(page, "TriggerManualUpdateCheck");
      await settle(page, "#update-notice[data-state=available]");
      await shot(page, "notice-dark");
      out.reachedLater = await tabTo("update-later");
      await page.keyboard.press("Enter");
      await settle(page, () => !document.getElementById("update-notice"));
      out.reachedVoice = await tabTo("voice");
      await page.keyboard.press("Enter");
      await settle(page, "#voice-message");
      out.voiceMessage = await page.$eval("#voice-message", (n) => n.textContent);
      out.focusAfterVoice = await page.evaluate(() => document.activeElement && document.activeElement.id);
      await shot(page, "voice-dark");
      await page.keyboard.press("Control+,");
      await settle(page, "#phone-link-switch:not([disabled])");
      out.reachedSwitch = await tabTo("phone-link-switch");
      await page.keyboard.press("Enter");
      await settle(page, "#phone-link-panel[data-connected=true]");
      await settle(page, "#phone-link-switch[aria-disabled=false]");
      out.focusAfterOn = await page.evaluate(() => document.activeElement && document.activeElement.id);
      await page.keyboard.press("Enter");
      await settle(page, () => [...document.querySelectorAll("#phone-link-log li")].some((n) => n.textContent.endsWith(" stopped")));
      out.switchAfter = await page.$eval("#phone-link-switch", (n) => n.getAttribute("aria-checked"));
      await shot(page, "settings-dark");
      await page.keyboard.press("Escape");
      await settle(page, "#thread-title");
      out.back = true;
    },

    // No microphone: the button says so and the box is left as it was.
    async misc_voice_no_microphone(page) {
      await page.context().grantPermissions(["microphone"]);
      out.devices = await page.evaluate(async () => (await navigator.mediaDevices.enumerateDevices()).filter((d) => d.kind === "audioinput").length);
      await page.focus("#prompt");
      await page.keyboard.type("keep me");
      await page.click("#voice");
      await settle(page, "#voice-message");
      out.message = await page.$eval("#voice-message", (n) => n.textContent);
      out.phase = await page.$eval("#voice", (n) => n.dataset.phase);
      out.box = await page.$eval("#prompt", (n) => n.value);
      await shot(page, "no-microphone");
    },
  };
}
