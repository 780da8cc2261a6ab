// Serves the built pages on 127.0.0.1 the way the desktop shell serves its embedded files: the
// path itself, then with ".html", then with "/index.html", then "index.html"; pages, scripts
// and stylesheets with their content types. The C++ asset provider can stand in for it: set
// VELTO_PAGES_URL to the address of a server that answers the same way.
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
