// Shows the page's window, the application version and the settings as the back end answers
// them, so a run without the front end still proves the page bridge end to end.
const ipc = window.__VELTO_IPC__;
const show = (id, text, failed) => {
  const el = document.getElementById(id);
  el.textContent = text;
  if (failed) el.className = "error";
};
show("label", ipc ? ipc.label + " on " + ipc.os.platform : "no bridge", !ipc);
if (ipc) {
  ipc.invoke("plugin:app|version").then((v) => show("version", String(v)), (e) => show("version", String(e), true));
  ipc.invoke("get_app_settings", {}).then(
    (s) => {
      const settings = typeof s === "string" ? JSON.parse(s) : s;
      show("settings", "theme " + settings.theme + ", language " + settings.app_language);
      document.title = "Velto: settings " + settings.theme;
      ipc.invoke("plugin:event|emit", { event: "placeholder-ready", payload: { theme: settings.theme } });
    },
    (e) => show("settings", String(e), true),
  );
}
