// What every page test file needs: the built pages, a server for them and a browser.
import { existsSync } from "node:fs";
import { join, resolve } from "node:path";
import { afterAll, beforeAll } from "vitest";
import { CHROMIUM, launchBrowser, type TestBrowser } from "./browser";
import { startAssetServer, startPageServer, type PageServer } from "./server";

export const DIST = resolve(process.env.VELTO_FRONTEND_DIST ?? join(__dirname, "../../dist"));

export interface PageTestContext {
  url(path: string): string;
  browser: TestBrowser;
}

export function usePages(): PageTestContext {
  let server: PageServer | undefined;
  const context = {} as PageTestContext;
  beforeAll(async () => {
    if (!existsSync(CHROMIUM)) throw new Error(`No chromium at ${CHROMIUM}: install the Debian package "chromium" (scripts/install.sh does)`);
    const assetServer = process.env.VELTO_ASSET_SERVER;
    if (assetServer) {
      server = await startAssetServer(assetServer);
    } else {
      if (!existsSync(join(DIST, "index.html"))) throw new Error(`No built pages in ${DIST}: build the target velto_frontend_dist first`);
      server = await startPageServer(DIST);
    }
    const base = server.url;
    context.url = (path: string) => base + path;
    context.browser = await launchBrowser();
  });
  afterAll(async () => {
    await context.browser?.close();
    await server?.close();
  });
  return context;
}
