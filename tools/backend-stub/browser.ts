// A stand-in web browser for tests and headless runs, registered as the desktop's handler of http
// and https addresses. Opened with an address, it does what a person's browser does on the sign-in
// road: loads the page, follows redirects, presses the one button of a page that has a form (the
// stand-in's "Sign in as local test user"), and hands an address of another scheme (the app's
// sonavox: callback) to the desktop with xdg-open.
//
//   bun browser.ts [--log=FILE] URL
//
// Every step is one line in FILE (else on standard error), with query values shown as their
// lengths: codes and states are secrets even in a test's log.

import { spawn } from "node:child_process";
import { appendFileSync } from "node:fs";

const args = process.argv.slice(2);
const logFile = args.find((a) => a.startsWith("--log="))?.slice(6);
const start = args.find((a) => !a.startsWith("--"));

function redact(address: string): string {
  const q = address.indexOf("?");
  if (q < 0) return address;
  const pairs = address.slice(q + 1).split("&").map((pair) => {
    const eq = pair.indexOf("=");
    return eq < 0 ? `<${pair.length}>` : `${pair.slice(0, eq)}=<${pair.length - eq - 1}>`;
  });
  return address.slice(0, q) + "?" + pairs.join("&");
}

function log(line: string) {
  const text = `[browser] ${line}\n`;
  if (logFile) appendFileSync(logFile, text);
  else process.stderr.write(text);
}

// The form of a page, if it has one: its action and its hidden fields.
function formOf(page: string, base: string): { action: string; fields: URLSearchParams } | null {
  const form = /<form\b[^>]*\baction="([^"]*)"[^>]*>([\s\S]*?)<\/form>/i.exec(page);
  if (!form) return null;
  const fields = new URLSearchParams();
  const unescape = (s: string) =>
    s.replace(/&quot;/g, '"').replace(/&#39;/g, "'").replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&amp;/g, "&");
  for (const input of form[2].matchAll(/<input\b[^>]*>/gi)) {
    const name = /\bname="([^"]*)"/i.exec(input[0]);
    const value = /\bvalue="([^"]*)"/i.exec(input[0]);
    if (name) fields.append(unescape(name[1]), unescape(value?.[1] ?? ""));
  }
  return { action: new URL(unescape(form[1]), base).toString(), fields };
}

async function browse(address: string) {
  let request: { url: string; init: RequestInit } = { url: address, init: { method: "GET" } };
  for (let hop = 0; hop < 10; hop++) {
    const response = await fetch(request.url, {
      ...request.init,
      redirect: "manual",
      headers: { "user-agent": "sonavox-standin-browser/1", ...(request.init.headers ?? {}) },
    });
    log(`${request.init.method} ${redact(request.url)} → ${response.status}`);
    const location = response.headers.get("location");
    if (response.status >= 300 && response.status < 400 && location) {
      const next = new URL(location, request.url).toString();
      if (!/^https?:/i.test(next)) {
        log(`handing ${redact(next)} to the desktop`);
        const opener = spawn("xdg-open", [next], { stdio: "ignore", detached: true });
        opener.on("error", (e) => log(`xdg-open failed: ${e.message}`));
        await new Promise((done) => opener.on("exit", (code) => { log(`xdg-open exited ${code}`); done(null); }));
        return;
      }
      request = { url: next, init: { method: "GET" } };
      continue;
    }
    const type = response.headers.get("content-type") ?? "";
    const page = type.includes("text/html") ? await response.text() : "";
    const form = response.ok ? formOf(page, request.url) : null;
    if (!form) {
      log(`done: ${response.status}${/You're signed in/.test(page) ? " (signed-in page)" : ""}`);
      return;
    }
    log(`pressing the page's button (${redact(form.action)})`);
    request = {
      url: form.action,
      init: { method: "POST", body: form.fields.toString(), headers: { "content-type": "application/x-www-form-urlencoded" } },
    };
  }
  log("too many redirects");
}

if (!start) {
  log("no address given");
  process.exit(2);
}
browse(start).catch((e) => {
  log(`failed: ${e?.message ?? e}`);
  process.exit(1);
});
