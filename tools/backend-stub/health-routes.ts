// The back end's health of its upstream model services, for the desktop's system check:
//
//   GET /health/upstream/<name>   (Bearer)   name: gemini, assemblyai, speechmatics, deepgram
//                                            → {"ok": true, "upstream": name} while the upstream is up
//
// Test route (--test only):
//   POST /test/upstream {name, status, body, delay_ms}   every later answer for that upstream: the
//        status (200 up; 503, 429, 404 … as a real outage, rate limit or missing route would answer)
//        with the body, after the delay; {name, status: null} brings it back up. A name that is not
//        an upstream is refused.

type Handler = (req: Request, url: URL) => Response | Promise<Response>;
type UpstreamState = { status: number; body?: unknown; delay_ms: number };
type Deps = {
  routes: Record<string, Handler>;
  testRoutes: Record<string, Handler>;
  json: (body: unknown, status?: number) => Response;
  readJson: (req: Request) => Promise<any>;
  bearerSession: (req: Request) => unknown;
};

const UPSTREAMS = ["gemini", "assemblyai", "speechmatics", "deepgram"];

export function registerHealthRoutes({ routes, testRoutes, json, readJson, bearerSession }: Deps): void {
  const states = new Map<string, UpstreamState>();

  for (const name of UPSTREAMS) {
    routes[`GET /health/upstream/${name}`] = async (req) => {
      const session = bearerSession(req);
      if (session instanceof Response) return session;
      const state = states.get(name);
      if (state?.delay_ms) await Bun.sleep(state.delay_ms);
      if (!state || state.status === 200) return json({ ok: true, upstream: name });
      const body = state.body === undefined ? { error: { code: "upstream_unavailable", message: "" } } : state.body;
      return typeof body === "string" ? new Response(body, { status: state.status }) : json(body, state.status);
    };
  }

  testRoutes["POST /test/upstream"] = async (req) => {
    const body = await readJson(req);
    const name = body?.name;
    if (!UPSTREAMS.includes(name)) return json({ error: "unknown upstream" }, 400);
    if (body.status === null || body.status === undefined) {
      if (!body.delay_ms) states.delete(name);
      else states.set(name, { status: 200, delay_ms: Number(body.delay_ms) });
    } else {
      states.set(name, { status: Number(body.status), body: body.body, delay_ms: Number(body.delay_ms ?? 0) });
    }
    return json({ ok: true, upstreams: Object.fromEntries(states) });
  };
}
