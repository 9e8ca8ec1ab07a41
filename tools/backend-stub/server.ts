// The stand-in back end: what the desktop app uses of the real service, on the loopback address
// only. Run by Bun:
//
//   bun server.ts [--test]      PORT (0 picks a free port; printed and, with STUB_PORT_FILE,
//                               written to that file); with --test it ends when its standard
//                               input closes
//
// Without --test it is the local-run back end: the login page says plainly that it is a local
// stand-in and signs in one local test user. With --test it also answers the /test/ routes, which
// scripted tests use to read the request log, script answers and look at sessions; without the
// flag those routes answer 404.
//
// Service routes:
//   GET  /login?redirect&state&code_challenge&code_challenge_method   the web app's login page
//   POST /login/approve        (form)                 → 302 to redirect?code&state
//   POST /oauth-exchange       {code, code_verifier, device_id, …}    → the token pair
//   POST /token-refresh        {refresh_token}        → a new pair; the old refresh token retires,
//                                                       and a retired one used again revokes the session
//   POST /auth/sign-out-desktop {scope}  (Bearer)     → ends this session or all of the user's
//   GET  /session-status                 (Bearer)     → the session's status record
//   GET  /health                                      → {"ok": true}
//   GET  /health/upstream/<name>         (Bearer)     → the upstream model service's health
//                                                       (health-routes.ts, with its test route)
//
// Test routes (--test only):
//   GET  /test/requests                       the request log, oldest first
//   POST /test/script {route, replies:[{status, body, delay_ms}], delay_ms}
//                                             answers for "METHOD /path", used in order; a reply
//                                             without status only delays the real answer
//   POST /test/config {access_ttl, refresh_ttl, data_plane_url, user_id}
//   POST /test/session {device_id}            a session made without the browser (as if signed in
//                                             earlier); answers its token pair
//   GET  /test/state                          sessions, issued codes and every secret handed out
//   POST /test/reset                          forgets the log and the scripts
//
// Knowledge-base files and manifest, report upload: kb-routes.ts.

import { createHash, randomBytes } from "node:crypto";
import { registerHealthRoutes } from "./health-routes.ts";
import { installKbRoutes } from "./kb-routes.ts";

const testMode = process.argv.includes("--test");

type Reply = { status?: number; body?: unknown; delay_ms?: number; headers?: Record<string, string> };
type Session = {
  id: string;
  user_id: string;
  client_device_id: string;
  server_device_id: string;
  access: Map<string, number>; // access token → expiry (ms since epoch)
  refresh: string;
  refresh_expires: number;
  retired: Set<string>;
  revoked: string | null;
};
type Code = { redirect: string; challenge: string; state: string; expires: number; used: boolean };

const config = {
  access_ttl: 3600,
  refresh_ttl: 30 * 24 * 3600,
  data_plane_url: null as string | null,
  user_id: "local-test-user",
};
const sessions = new Map<string, Session>();
const codes = new Map<string, Code>();
const scripts = new Map<string, Reply[]>();
const requestLog: unknown[] = [];
const secrets = { codes: [] as string[], states: [] as string[], verifiers: [] as string[], tokens: [] as string[] };
let sessionCount = 0;

const random = (bytes: number) => randomBytes(bytes).toString("base64url");
const now = () => Date.now();

function json(body: unknown, status = 200, headers: Record<string, string> = {}): Response {
  return new Response(JSON.stringify(body), { status, headers: { "content-type": "application/json", ...headers } });
}

function rejection(status: number, code: string, message: string): Response {
  return json({ error: { code, message } }, status);
}

function html(text: string, status = 200): Response {
  return new Response(text, { status, headers: { "content-type": "text/html; charset=utf-8", "cache-control": "no-store" } });
}

function escapeHtml(s: string): string {
  return s.replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]!);
}

// Redirects a real service would accept for a desktop client: its loopback callback on any port,
// or the app's own scheme. Anything else would hand the code to a stranger.
function allowedRedirect(redirect: string): boolean {
  if (redirect === "sonavox://auth-callback") return true;
  try {
    const u = new URL(redirect);
    return u.protocol === "http:" && u.hostname === "127.0.0.1" && u.pathname === "/auth-callback" && u.port !== "" &&
      u.search === "" && u.hash === "";
  } catch {
    return false;
  }
}

function s256(verifier: string): string {
  return createHash("sha256").update(verifier, "ascii").digest("base64url");
}

function issueAccess(session: Session): string {
  const token = "at_" + random(32);
  session.access.set(token, now() + config.access_ttl * 1000);
  secrets.tokens.push(token);
  return token;
}

function issueRefresh(session: Session): string {
  const token = "rt_" + random(32);
  session.refresh = token;
  session.refresh_expires = now() + config.refresh_ttl * 1000;
  secrets.tokens.push(token);
  return token;
}

function newSession(clientDeviceId: string) {
  sessionCount++;
  const session: Session = {
    id: "sess-" + sessionCount,
    user_id: config.user_id,
    client_device_id: clientDeviceId,
    server_device_id: "srv-dev-" + sessionCount,
    access: new Map(),
    refresh: "",
    refresh_expires: 0,
    retired: new Set(),
    revoked: null,
  };
  sessions.set(session.id, session);
  const access_token = issueAccess(session);
  const refresh_token = issueRefresh(session);
  return {
    access_token,
    refresh_token,
    expires_in: config.access_ttl,
    refresh_expires_in: config.refresh_ttl,
    user_id: session.user_id,
    device_id: session.server_device_id,
    session_id: session.id,
  };
}

// The session a bearer token belongs to, or the rejection to answer.
function bearerSession(req: Request): Session | Response {
  const header = req.headers.get("authorization") ?? "";
  const token = header.startsWith("Bearer ") ? header.slice(7) : "";
  for (const session of sessions.values()) {
    const expires = session.access.get(token);
    if (expires === undefined) continue;
    if (session.revoked) return rejection(401, "session_revoked", "This session was revoked.");
    if (expires < now()) return rejection(401, "token_expired", "The access token has expired.");
    return session;
  }
  return rejection(401, "invalid_token", "Unknown access token.");
}

async function readJson(req: Request): Promise<any> {
  try {
    return await req.json();
  } catch {
    return null;
  }
}

function loginPage(params: URLSearchParams): Response {
  const redirect = params.get("redirect") ?? "";
  const state = params.get("state") ?? "";
  const challenge = params.get("code_challenge") ?? "";
  if (!allowedRedirect(redirect) || !state || challenge.length !== 43 || params.get("code_challenge_method") !== "S256")
    return html("<!doctype html><title>Sign-in request refused</title><p>This sign-in request is not valid.</p>", 400);
  const hidden = (name: string, value: string) =>
    `<input type="hidden" name="${name}" value="${escapeHtml(value)}">`;
  return html(`<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Velmora — local stand-in sign-in</title>
<style>body{font-family:system-ui,sans-serif;max-width:32rem;margin:4rem auto;padding:0 1rem}
.note{background:#fff4d6;border:1px solid #e0b84c;padding:.75rem 1rem;border-radius:8px}
button{font-size:1rem;padding:.6rem 1.2rem;margin-top:1.5rem}</style></head>
<body>
<h1>Sign in to Velmora</h1>
<p class="note">This is a <strong>local stand-in</strong> of the Velmora back end, running on this
computer for development and tests. No account, password or data leaves this machine.</p>
<form method="post" action="/login/approve">
${hidden("redirect", redirect)}${hidden("state", state)}${hidden("code_challenge", challenge)}
<button type="submit" id="sign-in-local">Sign in as local test user</button>
</form>
</body></html>`);
}

async function approve(req: Request): Promise<Response> {
  const form = new URLSearchParams(await req.text());
  const redirect = form.get("redirect") ?? "";
  const state = form.get("state") ?? "";
  const challenge = form.get("code_challenge") ?? "";
  if (!allowedRedirect(redirect) || !state || challenge.length !== 43) return html("<p>Not a valid sign-in.</p>", 400);
  const code = "code_" + random(24);
  codes.set(code, { redirect, challenge, state, expires: now() + 120_000, used: false });
  secrets.codes.push(code);
  secrets.states.push(state);
  const target = redirect + "?" + new URLSearchParams({ code, state }).toString();
  return new Response(null, { status: 302, headers: { location: target, "cache-control": "no-store" } });
}

async function exchange(req: Request): Promise<Response> {
  const body = await readJson(req);
  if (!body || typeof body.code !== "string" || typeof body.code_verifier !== "string" ||
      typeof body.device_id !== "string" || typeof body.platform !== "string" || typeof body.app_version !== "string")
    return rejection(400, "invalid_request", "code, code_verifier, device_id, platform and app_version are required");
  secrets.verifiers.push(body.code_verifier);
  const code = codes.get(body.code);
  if (!code || code.used || code.expires < now()) return rejection(400, "invalid_grant", "Unknown or used code.");
  code.used = true; // one attempt per code, whatever its outcome
  if (s256(body.code_verifier) !== code.challenge) return rejection(400, "invalid_grant", "PKCE verification failed.");
  // A loopback flow names its redirect again; the scheme flow names none.
  const named = body.redirect_uri ?? "sonavox://auth-callback";
  if (named !== code.redirect) return rejection(400, "invalid_grant", "redirect_uri does not match.");
  return json(newSession(body.device_id));
}

async function refresh(req: Request): Promise<Response> {
  const body = await readJson(req);
  const token = typeof body?.refresh_token === "string" ? body.refresh_token : "";
  for (const session of sessions.values()) {
    if (session.retired.has(token)) {
      // A refresh token used twice means two holders: the session is ended for both.
      session.revoked ??= "refresh_reuse_detected";
      return rejection(401, "refresh_reuse_detected", "This refresh token was already used.");
    }
    if (session.refresh !== token) continue;
    if (session.revoked) return rejection(401, "session_revoked", "This session was revoked.");
    if (session.refresh_expires < now()) return rejection(401, "session_expired", "The session has expired.");
    session.retired.add(token);
    return json({
      access_token: issueAccess(session),
      refresh_token: issueRefresh(session),
      expires_in: config.access_ttl,
      refresh_expires_in: config.refresh_ttl,
    });
  }
  return rejection(401, "session_not_found", "Unknown refresh token.");
}

async function signOut(req: Request): Promise<Response> {
  const session = bearerSession(req);
  if (session instanceof Response) return session;
  const body = await readJson(req);
  const scope = body?.scope === "all" ? "all" : "this";
  for (const s of sessions.values())
    if (s === session || (scope === "all" && s.user_id === session.user_id)) s.revoked ??= "signed_out_" + scope;
  return json({ ok: true, scope });
}

function sessionStatus(req: Request): Response {
  const session = bearerSession(req);
  if (session instanceof Response) return session;
  const record: Record<string, unknown> = {
    user_id: session.user_id,
    session_id: session.id,
    device_id: session.server_device_id,
    disabled: false,
    min_supported_version: "0.1.0",
  };
  if (config.data_plane_url !== null) record.data_plane_url = config.data_plane_url;
  return json(record);
}

const routes: Record<string, (req: Request, url: URL) => Response | Promise<Response>> = {
  "GET /login": (_req, url) => loginPage(url.searchParams),
  "POST /login/approve": approve,
  "POST /oauth-exchange": exchange,
  "POST /token-refresh": refresh,
  "POST /auth/sign-out-desktop": signOut,
  "GET /session-status": sessionStatus,
  "GET /health": () => json({ ok: true, service: "velmora-backend-stub" }),
};

const testRoutes: Record<string, (req: Request, url: URL) => Response | Promise<Response>> = {
  "GET /test/requests": () => json(requestLog),
  "POST /test/script": async (req) => {
    const body = await readJson(req);
    if (typeof body?.route !== "string") return json({ error: "route missing" }, 400);
    scripts.set(body.route, Array.isArray(body.replies) ? body.replies : []);
    return json({ ok: true });
  },
  "POST /test/config": async (req) => {
    Object.assign(config, (await readJson(req)) ?? {});
    return json(config);
  },
  "POST /test/session": async (req) => {
    const body = (await readJson(req)) ?? {};
    return json(newSession(typeof body.device_id === "string" ? body.device_id : "hud-test-device"));
  },
  "GET /test/state": () =>
    json({
      sessions: [...sessions.values()].map((s) => ({
        id: s.id,
        user_id: s.user_id,
        client_device_id: s.client_device_id,
        server_device_id: s.server_device_id,
        refresh_token: s.refresh,
        access_tokens: [...s.access.keys()],
        retired: s.retired.size,
        revoked: s.revoked,
      })),
      secrets,
    }),
  "POST /test/reset": () => {
    requestLog.length = 0;
    scripts.clear();
    return json({ ok: true });
  },
};

registerHealthRoutes({ routes, testRoutes, json, readJson, bearerSession });
installKbRoutes({ routes, testRoutes, json, bearerSession });

async function logged(req: Request, url: URL): Promise<unknown> {
  const text = req.method === "GET" ? "" : await req.clone().text();
  let body: unknown = text;
  try {
    body = text ? JSON.parse(text) : null;
  } catch {}
  const entry = {
    method: req.method,
    path: url.pathname,
    query: Object.fromEntries(url.searchParams),
    authorization: req.headers.get("authorization"),
    user_agent: req.headers.get("user-agent"),
    body,
    at: now(),
  };
  requestLog.push(entry);
  return entry;
}

const server = Bun.serve({
  hostname: "127.0.0.1",
  port: Number(process.env.PORT ?? "0"),
  async fetch(req) {
    const url = new URL(req.url);
    const key = `${req.method} ${url.pathname}`;
    if (url.pathname.startsWith("/test/")) {
      const route = testMode ? testRoutes[key] : undefined;
      return route ? route(req, url) : json({ error: "not found" }, 404);
    }
    await logged(req, url);
    // Only the method and path: bodies and queries carry codes and tokens.
    console.log(`[backend-stub] ${key}`);
    const scripted = scripts.get(key)?.shift();
    if (scripted?.delay_ms) await Bun.sleep(scripted.delay_ms);
    if (scripted?.status) {
      const body = scripted.body === undefined ? "" : typeof scripted.body === "string" ? scripted.body : JSON.stringify(scripted.body);
      return new Response(body, { status: scripted.status, headers: scripted.headers ?? { "content-type": "application/json" } });
    }
    const route = routes[key];
    return route ? route(req, url) : json({ error: "not found" }, 404);
  },
});

console.log(`[backend-stub] listening on 127.0.0.1:${server.port}${testMode ? " (test routes on)" : ""}`);
if (process.env.STUB_PORT_FILE) {
  const tmp = process.env.STUB_PORT_FILE + ".tmp";
  await Bun.write(tmp, String(server.port));
  require("fs").renameSync(tmp, process.env.STUB_PORT_FILE);
}
for (const signal of ["SIGTERM", "SIGINT"] as const) process.on(signal, () => process.exit(0));
// A test that dies must not leave its stand-in behind: in test mode the stand-in ends with its
// standard input, which the test holds open.
if (testMode) {
  process.stdin.on("end", () => process.exit(0));
  process.stdin.on("close", () => process.exit(0));
  process.stdin.resume();
}
