// Serves the built pages on 127.0.0.1. Under CMake the pages come from the C++ asset provider
// itself (velto-asset-server: the embedded-asset record built into that executable, the shell's
// fallback chain and content types). Without it, a stand-in serves the build folder by the same
// rules: the path itself, then with ".html", then with "/index.html", then "index.html".
import { spawn } from "node:child_process";
import { readFile, stat } from "node:fs/promises";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { extname, join, normalize } from "node:path";

const TYPES: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".woff2": "font/woff2",
  ".png": "image/png",
  ".txt": "text/plain",
  ".json": "application/json",
  ".svg": "image/svg+xml",
};

async function isFile(path: string): Promise<boolean> {
  try {
    return (await stat(path)).isFile();
  } catch {
    return false;
  }
}

export interface PageServer {
  url: string;
  close(): Promise<void>;
}

export async function startPageServer(distDir: string): Promise<PageServer> {
  const server: Server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://127.0.0.1").pathname).replace(/^\/+/, "");
    const candidates = [path, path + ".html", path.replace(/\/?$/, "/index.html").replace(/^\//, ""), "index.html"];
    for (const candidate of candidates) {
      const file = normalize(join(distDir, candidate));
      if (!file.startsWith(distDir) || !(await isFile(file))) continue;
      res.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" });
      res.end(await readFile(file));
      return;
    }
    res.writeHead(404);
    res.end();
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}

// Starts the C++ asset server and waits for the address it prints.
export async function startAssetServer(executable: string): Promise<PageServer> {
  const child = spawn(executable, [], { stdio: ["pipe", "pipe", "inherit"] });
  const url = await new Promise<string>((resolve, reject) => {
    let seen = "";
    child.stdout.on("data", (chunk: Buffer) => {
      seen += chunk.toString();
      const line = seen.split("\n")[0];
      if (seen.includes("\n")) resolve(line.trim());
    });
    child.on("error", reject);
    child.on("exit", (code) => reject(new Error(`${executable} ended (${code}) before it listened`)));
  });
  return {
    url,
    close: () =>
      new Promise((resolve) => {
        child.once("exit", () => resolve());
        child.stdin.end();
      }),
  };
}
