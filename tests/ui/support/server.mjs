// Serves ui/ on 127.0.0.1 the way the program serves its embedded assets: the entry page
// for unknown paths, and on pages the program's content security policy (read from the
// C++ source, so the two cannot drift) with script-src 'self' and the scripts' hashes.
import { createHash } from "node:crypto";
import { readFile, readdir } from "node:fs/promises";
import { createServer } from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");
// TAVRIN_UI_ROOT serves another copy of ui/ (a scratch copy with a fault planted by hand, to
// see that the suite catches it); the policy is still read from this tree's source.
const uiRoot = path.resolve(process.env.TAVRIN_UI_ROOT ?? path.join(repoRoot, "ui"));

const contentTypes = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

// The configured policy: the string literals that make up kContentSecurityPolicy.
export async function configuredPolicy() {
  const source = await readFile(path.join(repoRoot, "src/shell/app_config.h"), "utf8");
  const match = source.match(/kContentSecurityPolicy\s*=\s*((?:"(?:[^"\\]|\\.)*"\s*)+);/);
  if (!match) throw new Error("kContentSecurityPolicy not found in src/shell/app_config.h");
  return [...match[1].matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => JSON.parse(`"${m[1]}"`)).join("");
}

async function listFiles(dir) {
  const files = [];
  for (const entry of await readdir(dir, { withFileTypes: true })) {
    if (entry.name.startsWith(".")) continue;
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) files.push(...(await listFiles(full)));
    else if (entry.isFile()) files.push(full);
  }
  return files.sort();
}

// The policy sent with every page: the configured one with script-src 'self' and the
// SHA-256 source of every script of ui/.
export async function pagePolicy() {
  const policy = await configuredPolicy();
  if (/(^|;)\s*script-src/i.test(policy)) throw new Error("the configured policy already has script-src");
  const hashes = [];
  for (const file of await listFiles(uiRoot)) {
    if (!/\.m?js$/.test(file)) continue;
    const digest = createHash("sha256").update(await readFile(file)).digest("base64");
    hashes.push(`'sha256-${digest}'`);
  }
  return `${policy}; script-src 'self' ${hashes.join(" ")}`;
}

export async function startServer() {
  const policy = await pagePolicy();
  const server = createServer(async (request, response) => {
    const url = new URL(request.url, "http://127.0.0.1");
    let relative = decodeURIComponent(url.pathname).replace(/^\/+/, "");
    let file = path.join(uiRoot, relative);
    if (!relative || !file.startsWith(uiRoot + path.sep)) file = path.join(uiRoot, "index.html");
    let body;
    try {
      body = await readFile(file);
    } catch {
      file = path.join(uiRoot, "index.html");
      body = await readFile(file);
    }
    const extension = path.extname(file);
    const headers = { "Content-Type": contentTypes[extension] ?? "application/octet-stream", "Cache-Control": "no-store" };
    if (extension === ".html") headers["Content-Security-Policy"] = policy;
    response.writeHead(200, headers);
    response.end(body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    policy,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
