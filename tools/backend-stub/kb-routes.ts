// The stand-in's knowledge-base and report routes, registered by server.ts.
//
// Service routes:
//   GET  /kb/manifest      (Bearer)   → the manifest: by default both tiers of the files below, with
//                                       their SHA-256 checksums; a scripted manifest as given
//   GET  /kb/files/<name>             → a stored file (no authorization, as a CDN address would be)
//   POST /support/reports  (Bearer)   → a report pair (multipart: reason, log, html), kept for tests
//
// Test routes (--test only):
//   POST /test/kb/file {name, text | base64, chunk_bytes, chunk_delay_ms, cut_at}
//        stores a file; with chunk_bytes/chunk_delay_ms it is sent in slow pieces, with cut_at the
//        connection is dropped after that many bytes (the answer still announces the whole length);
//        answers {url, sha256, size}
//   POST /test/kb/manifest {body}     the manifest answered from now on ("{base}" in any text
//                                     becomes this stand-in's address); a body of null restores
//                                     the default
//   GET  /test/reports                the reports received, oldest first

import { createHash } from "node:crypto";

type Handler = (req: Request, url: URL) => Response | Promise<Response>;
type Helpers = {
  routes: Record<string, Handler>;
  testRoutes: Record<string, Handler>;
  json: (body: unknown, status?: number) => Response;
  bearerSession: (req: Request) => object | Response;
};
type StoredFile = { bytes: Uint8Array; chunk_bytes: number; chunk_delay_ms: number; cut_at: number | null };
type Report = { reason: string; log: string; html: string; log_name: string; html_name: string; log_type: string;
  html_type: string; log_size: number; html_size: number; session: string; at: number };

const files = new Map<string, StoredFile>();
const reports: Report[] = [];
let scriptedManifest: unknown = null;

const sha256 = (bytes: Uint8Array) => createHash("sha256").update(bytes).digest("hex");
const origin = (url: URL) => `${url.protocol}//${url.host}`;

function fileResponse(file: StoredFile): Response {
  const total = file.bytes.length;
  const end = file.cut_at === null ? total : Math.min(file.cut_at, total);
  const step = file.chunk_bytes > 0 ? file.chunk_bytes : 65536;
  let at = 0;
  const body = new ReadableStream({
    async pull(controller) {
      if (at >= end) {
        if (end < total) controller.error(new Error("cut by the stand-in"));
        else controller.close();
        return;
      }
      if (at > 0 && file.chunk_delay_ms > 0) await Bun.sleep(file.chunk_delay_ms);
      const next = Math.min(end, at + step);
      controller.enqueue(file.bytes.subarray(at, next));
      at = next;
    },
  });
  return new Response(body, {
    headers: { "content-type": "application/octet-stream", "content-length": String(total) },
  });
}

function storeFile(helpers: Helpers, name: string, file: StoredFile) {
  files.set(name, file);
  helpers.routes[`GET /kb/files/${name}`] = () => fileResponse(files.get(name)!);
}

function tierOf(base: string, tier: string, version: string) {
  const bin = files.get(`${tier}.bin`)!;
  return {
    version,
    size_bytes: bin.bytes.length,
    count: 3,
    checksum: "sha256:" + sha256(bin.bytes),
    embeddings_url: `${base}/kb/files/${tier}.bin`,
    metadata_url: `${base}/kb/files/${tier}.json`,
  };
}

function withBase(value: unknown, base: string): unknown {
  if (typeof value === "string") return value.replaceAll("{base}", base);
  if (Array.isArray(value)) return value.map((v) => withBase(v, base));
  if (value && typeof value === "object")
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, withBase(v, base)]));
  return value;
}

function manifest(helpers: Helpers, req: Request, url: URL): Response {
  const session = helpers.bearerSession(req);
  if (session instanceof Response) return session;
  const base = origin(url);
  if (scriptedManifest !== null) {
    const body = withBase(scriptedManifest, base);
    return typeof body === "string"
      ? new Response(body, { headers: { "content-type": "application/json" } })
      : helpers.json(body);
  }
  return helpers.json({ common: tierOf(base, "common", "common-v1"), personal: tierOf(base, "personal", "personal-v1") });
}

async function receiveReport(helpers: Helpers, req: Request): Promise<Response> {
  const session = helpers.bearerSession(req);
  if (session instanceof Response) return session;
  let form: FormData;
  try {
    form = await req.formData();
  } catch {
    return helpers.json({ error: { code: "invalid_request", message: "expected multipart form data" } }, 400);
  }
  const log = form.get("log");
  const html = form.get("html");
  const reason = form.get("reason");
  if (!(log instanceof Blob) || !(html instanceof Blob) || typeof reason !== "string")
    return helpers.json({ error: { code: "invalid_request", message: "reason, log and html are required" } }, 400);
  reports.push({
    reason,
    log: await log.text(),
    html: await html.text(),
    log_name: (log as File).name ?? "",
    html_name: (html as File).name ?? "",
    log_type: log.type,
    html_type: html.type,
    log_size: log.size,
    html_size: html.size,
    session: (session as { id: string }).id,
    at: Date.now(),
  });
  return helpers.json({ ok: true, id: `rep-${reports.length}` }, 201);
}

function seed(helpers: Helpers) {
  const text = (s: string) => new TextEncoder().encode(s);
  const plain = (bytes: Uint8Array): StoredFile => ({ bytes, chunk_bytes: 0, chunk_delay_ms: 0, cut_at: null });
  for (const tier of ["common", "personal"]) {
    storeFile(helpers, `${tier}.bin`, plain(text(`${tier} embeddings of the local stand-in\n`.repeat(64))));
    storeFile(helpers, `${tier}.json`, plain(text(JSON.stringify({ tier, dims: 3, items: ["a", "b", "c"] }))));
  }
}

export function installKbRoutes(helpers: Helpers) {
  seed(helpers);
  helpers.routes["GET /kb/manifest"] = (req, url) => manifest(helpers, req, url);
  helpers.routes["POST /support/reports"] = (req) => receiveReport(helpers, req);
  helpers.testRoutes["POST /test/kb/file"] = async (req, url) => {
    const body = await req.json().catch(() => null);
    if (typeof body?.name !== "string" || !/^[\w.-]+$/.test(body.name)) return helpers.json({ error: "name" }, 400);
    const bytes = typeof body.base64 === "string"
      ? new Uint8Array(Buffer.from(body.base64, "base64"))
      : new TextEncoder().encode(String(body.text ?? ""));
    storeFile(helpers, body.name, {
      bytes,
      chunk_bytes: Number(body.chunk_bytes ?? 0),
      chunk_delay_ms: Number(body.chunk_delay_ms ?? 0),
      cut_at: typeof body.cut_at === "number" ? body.cut_at : null,
    });
    return helpers.json({ url: `${origin(url)}/kb/files/${body.name}`, sha256: sha256(bytes), size: bytes.length });
  };
  helpers.testRoutes["POST /test/kb/manifest"] = async (req) => {
    const body = await req.json().catch(() => null);
    scriptedManifest = body?.body ?? null;
    return helpers.json({ ok: true });
  };
  helpers.testRoutes["GET /test/reports"] = () => helpers.json(reports);
}
