// The placeholder dictation card: shows the text of a dictation that was not pasted.
const ipc = window.__VELTO_IPC__;
const show = (text) => {
  document.getElementById("text").textContent = text;
};
if (ipc) {
  ipc.invoke("plugin:event|listen", {
    event: "dictation-card",
    target: { kind: "Any" },
    handler: ipc.transformCallback((r) => show(r.payload && r.payload.text ? r.payload.text : "")),
  });
  ipc.invoke("dictation_card_text", {}).then((t) => { if (typeof t === "string") show(t); }, () => {});
  document.getElementById("close").addEventListener("click", () => {
    ipc.invoke("dictation_card_close", {}).catch(() => {});
  });
}
