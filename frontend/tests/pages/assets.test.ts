// The built front end as the executable carries it: every built file is embedded and comes back
// byte for byte, and the script hashes of the record follow the rule ("'sha256-" + the Base64
// SHA-256 of the file + "'"). Needs the C++ asset server (run under CMake).
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { describe, expect, it } from "vitest";
import { DIST, usePages } from "./setup";

const pages = usePages();
const server = process.env.VELTO_ASSET_SERVER;

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path) : ["/" + relative(DIST, path)];
  });
}

describe.skipIf(!server)("embedded front end", () => {
  it("embeds every built file, and serves each one back unchanged", async () => {
    const built = files(DIST).sort();
    const [keys] = execFileSync(server!, ["--list"], { encoding: "utf8" }).split("--\n");
    expect(keys.trim().split("\n").sort()).toEqual(built);
    for (const file of built) {
      const answer = await fetch(pages.url(file));
      expect(answer.status, file).toBe(200);
      expect(Buffer.from(await answer.arrayBuffer()).equals(readFileSync(join(DIST, file))), file).toBe(true);
    }
  });

  it("lists one hash per script, computed from the script's bytes", () => {
    const [, hashes] = execFileSync(server!, ["--list"], { encoding: "utf8" }).split("--\n");
    const expected = files(DIST)
      .filter((f) => f.endsWith(".js"))
      .map((f) => `'sha256-${createHash("sha256").update(readFileSync(join(DIST, f))).digest("base64")}'`);
    expect(hashes.trim().split("\n").sort()).toEqual(expected.sort());
    for (const h of expected) expect(h).toHaveLength(53);
  });
});
