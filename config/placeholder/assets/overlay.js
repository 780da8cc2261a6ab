// The placeholder overlay: shows the dictation's phase and the microphone level it is sent.
const ipc = window.__VELTO_IPC__;
const listen = (event, fn) =>
  ipc.invoke("plugin:event|listen", { event, target: { kind: "Any" }, handler: ipc.transformCallback((r) => fn(r.payload)) });
if (ipc) {
  listen("show-overlay", (mode) => {
    document.getElementById("mode").textContent = String(mode);
  });
  listen("hide-overlay", () => {
    document.getElementById("level").style.width = "0";
  });
  listen("mic-level", (level) => {
    const v = typeof level === "number" ? Math.max(0, Math.min(1, level)) : 0;
    document.getElementById("level").style.width = Math.round(v * 100) + "%";
  });
}
