// The shared controls of the settings pages, drawn the way the settings pages use them, for
// tests in a real browser (and the release-note picture of the shortcut behaviour setting).
import "../../../src/main/main.css";
import "../../../src/i18n";
import { useState } from "react";
import { Button, Dialog, Dropdown, SettingGroup, SettingRow, SliderRow, ToggleRow } from "../../../src/components/ui";
import { mountPage } from "../../../src/lib/mount";

const BEHAVIOURS = [
  { value: "hold_or_toggle", label: "Auto", description: "Hold to record or tap to toggle" },
  { value: "push_to_talk", label: "Hold", description: "Records while you hold the shortcut" },
  { value: "toggle", label: "Toggle", description: "Tap the shortcut to start recording, tap again to stop" },
];

function Gallery() {
  const [behaviour, setBehaviour] = useState("hold_or_toggle");
  const [sounds, setSounds] = useState(true);
  const [volume, setVolume] = useState(0.5);
  const [dialog, setDialog] = useState(false);
  const [opened, setOpened] = useState(0);
  return (
    <div style={{ padding: 24, maxWidth: 960 }}>
      <SettingGroup title="Shortcuts">
        <SettingRow grouped title="Shortcut Behavior" description="Choose how the transcribe shortcut starts and stops recording.">
          <Dropdown options={BEHAVIOURS} selectedValue={behaviour} onSelect={setBehaviour} onOpen={() => setOpened((n) => n + 1)} />
        </SettingRow>
        <ToggleRow grouped label="Start and stop sounds" description="A short sound when dictation starts and when it stops." checked={sounds} onChange={setSounds} />
        <SliderRow grouped label="Volume" value={volume} min={0} max={1} onChange={setVolume} formatValue={(v) => `${Math.round(v * 100)}%`} />
      </SettingGroup>
      <div id="state" data-behaviour={behaviour} data-sounds={sounds} data-opened={opened} />
      <Button id="open-dialog" onClick={() => setDialog(true)}>Open dialog</Button>
      <Dialog open={dialog} onClose={() => setDialog(false)} title="Delete this note?" description="The transcript and summary will be gone for good."
        footer={<><Button variant="secondary" onClick={() => setDialog(false)}>Cancel</Button><Button variant="danger">Delete</Button></>} />
    </div>
  );
}

mountPage(document.getElementById("root")!, <Gallery />);
