// The What's New dialog with a release note that tries every kind of content, for tests in a
// real browser: what the element allow-list keeps, drops and turns into plain text.
import "../../../src/main/main.css";
import "../../../src/i18n";
import { mountPage } from "../../../src/lib/mount";
import { ReleaseNoteDialog } from "../../../src/main/frame/WhatsNew";

const NOTE = `# Streaming overlay

The overlay shows your words **while you speak**, in *real time*.

![The streaming overlay](/release-notes/0.9.0/overlay.png)
![Elsewhere](https://tracker.example/pixel.png)
![Climbing out](/release-notes/../index.html)

- Read the [guide](https://mervale.co/velto/guide)
- Write to [us](mailto:team@mervale.co)
- Never [this](javascript:alert(document.title))
- Nor [that](velto://localhost/settings)

<script>window.injected = true</script>
<img src="x" onerror="window.injected = true">
<b>raw bold</b>

> Quoted \`code\`

---
`;

mountPage(document.getElementById("root")!, <ReleaseNoteDialog note={{ version: "0.9.0", markdown: NOTE }} onClose={() => ((window as unknown as { noteClosed: boolean }).noteClosed = true)} />);
