import i18next from "i18next";
import { describe, expect, it } from "vitest";
import english from "../../i18n/locales/en/translation.json";
import {
  chooseReleaseNote,
  installPercent,
  modelLoadFailedToast,
  noteVersionFromFileName,
  recordingErrorToast,
  secureInputBlocking,
  secureInputText,
  updateFailure,
  updateLabel,
  updateOutcomeText,
  type UpdateLabelState,
} from "./frameRules";
import { notesFrom } from "./releaseNotes";

const i18n = i18next.createInstance();
void i18n.init({ resources: { en: { translation: english } }, lng: "en", initAsync: false, interpolation: { escapeValue: false } });
const t = (key: string, options?: Record<string, unknown>) => i18n.t(key, options ?? {}) as string;

describe("update label", () => {
  const idle: UpdateLabelState = { enabled: true, installing: false, progress: 0, checking: false, upToDate: false, available: false };
  it.each([
    [{ enabled: false, checking: true }, "Update Checking Disabled"],
    [{ installing: true, progress: 0 }, "Preparing..."],
    [{ installing: true, progress: 7 }, "Downloading...   7%"],
    [{ installing: true, progress: 42 }, "Downloading...  42%"],
    [{ installing: true, progress: 99 }, "Downloading...  99%"],
    [{ installing: true, progress: 100 }, "Installing..."],
    [{ checking: true, available: true }, "Checking for updates..."],
    [{ upToDate: true }, "Up to date"],
    [{ available: true }, "Update available"],
    [{}, "Check for updates"],
  ])("%j reads %j", (state, want) => {
    const label = updateLabel({ ...idle, ...state });
    expect(t(label.key, label.values)).toBe(want);
  });

  // The updater's rejection is sorted by its code, never by its words.
  it.each([
    [{ code: "no_network", message: "Could not resolve host" }, "No internet connection. Connect and check again."],
    [{ code: "timed_out", message: "no answer" }, "The update server did not answer. Try again later."],
    [{ code: "unavailable", message: "HTTP 503" }, "The update server could not be reached. Try again later."],
    [{ code: "not_configured", message: "no feed" }, "This build of Velto has no update feed to check. New versions are on the Velto website."],
    [{ code: "failed", message: "no internet connection" }, "Could not check for updates: no internet connection"],
    [{ code: "what", message: "odd" }, "Could not check for updates: odd"],
    ["a bare text", "Could not check for updates: a bare text"],
  ])("a check rejected with %j says %j", (rejection, want) => {
    const line = updateOutcomeText({ kind: "failed", ...updateFailure(rejection) });
    expect(t(line.key, line.values)).toBe(want);
  });

  it.each([
    [0, 0, 0],
    [500, 0, 0],
    [50, 200, 25],
    [1, 3, 33],
    [2, 3, 67],
    [250, 200, 100],
  ])("%d of %d bytes is %d percent", (downloaded, total, want) => {
    expect(installPercent(downloaded, total)).toBe(want);
  });
});

describe("What's New", () => {
  const notes = [
    { version: "0.9.0", markdown: "a" },
    { version: "0.10.1", markdown: "b" },
    { version: "0.11.0", markdown: "c" },
  ];
  it.each([
    ["0.11.0", "0.10.1", null, "0.11.0"],
    ["0.10.5", null, null, "0.10.1"], // nothing seen: the newest up to the running version
    ["0.10.5", "not a version", null, "0.10.1"],
    ["0.10.5", "0.10.1", null, null], // seen already
    ["0.9.5", "0.8.0", null, "0.9.0"],
    ["0.8.0", null, null, null], // every note is newer than the running version
    ["v0.11.0", "0.9.0", "0.11.0", null], // dismissed during this run
    ["dev", "0.9.0", null, null],
  ])("running %j, last seen %j, dismissed %j offers %j", (current, lastSeen, dismissed, want) => {
    expect(chooseReleaseNote(notes, current, lastSeen, dismissed)?.version ?? null).toBe(want);
  });

  it.each([
    ["0.9.0.md", "0.9.0"],
    ["v0.10.1.md", "0.10.1"],
    ["1.2.3-beta.md", "1.2.3"],
    ["README.md", null],
    ["1.2.md", null],
    ["notes-1.2.3.md", null],
  ])("note file %j has version %j", (name, want) => {
    expect(noteVersionFromFileName(name)).toBe(want);
  });

  it("keys the carried notes by their file names", () => {
    expect(notesFrom({ "../../release-notes/0.9.0.md": "# Hi", "../../release-notes/README.md": "x" })).toEqual([{ version: "0.9.0", markdown: "# Hi" }]);
  });
});

describe("Secure Input banner", () => {
  it.each([
    [{ sustained: true, uncovered_bindings: ["transcribe"], culprit_name: "KeePassXC" }, true, "KeePassXC may be blocking 1 shortcut"],
    [{ sustained: true, uncovered_bindings: ["a", "b"], degraded_bindings: ["b", "c"] }, true, "macOS is temporarily blocking 3 shortcuts"],
    [{ sustained: true, degraded_bindings: ["a"], uncovered_bindings: ["a"] }, true, "macOS is temporarily blocking 1 shortcut"],
    [{ sustained: false, recorder_blocked: true, culprit_name: "1Password" }, true, "1Password may be blocking shortcut changes"],
    [{ recorder_blocked: true }, true, "macOS is temporarily blocking shortcut changes"],
    [{ sustained: true, uncovered_bindings: [], degraded_bindings: [] }, false, null],
    [{ sustained: false, uncovered_bindings: ["a"] }, false, null],
  ])("%j shows %j with %j", (status, shown, text) => {
    expect(secureInputBlocking(status)).toBe(shown);
    if (shown) {
      const s = secureInputText(status);
      expect(t(s.key, s.values)).toBe(text);
    }
  });
});

describe("failure toasts", () => {
  it.each([
    [{ error_type: "microphone_permission_denied" }, "linux", "Microphone Access Denied", "Grant microphone access in your system's sound or privacy settings."],
    [{ error_type: "microphone_permission_denied" }, "macos", "Microphone Access Denied", "Grant microphone access in System Settings → Privacy & Security → Microphone."],
    [
      { error_type: "microphone_permission_denied" },
      "freebsd",
      "Microphone Access Denied",
      "Microphone access was denied by the operating system. Please grant microphone permission in your system settings.",
    ],
    [{ error_type: "no_input_device" }, "linux", "No Microphone Found", "No audio input device was detected. Please connect a microphone or headset and try again."],
    [{ error_type: "stream_failed", detail: "device busy" }, "linux", "Failed to start recording: device busy", undefined],
    [{ error_type: "stream_failed" }, "linux", "Failed to start recording: Unknown error", undefined],
  ])("recording error %j on %s", (payload, platform, title, description) => {
    expect(recordingErrorToast(payload, platform, t)).toEqual({ title, description });
  });

  it.each([
    [{ model_name: "Parakeet V3", error: "file is truncated" }, { title: "Failed to load model: Parakeet V3", description: "file is truncated" }],
    [{ model_name: "", error: null }, { title: "Failed to load model: unknown model", description: undefined }],
    [{ model_id: "", model_name: null, error: "No model selected" }, { title: "No speech model yet. Pick one in Models.", description: undefined }],
  ])("model load failure %j", (payload, want) => {
    expect(modelLoadFailedToast(payload, t)).toEqual(want);
  });
});
