// Drives the UI in Debian's chromium against a scripted stand-in for the program's bridge.
// Each test opens a fresh context; every bridge call is recorded and answered from the
// test's table, and every content-security-policy violation or page error is collected.
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { after, afterEach, before } from "node:test";

import { chromium } from "playwright-core";

import { repoRoot, startServer } from "./server.mjs";

export const WIDE = { width: 1040, height: 700 };
export const NARROW = { width: 620, height: 480 };
export const screensDir = path.join(repoRoot, "build", "ui-screens");

const browserArgs = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

class Failure {
  constructor(error, thrown = false) {
    this.error = error;
    this.thrown = thrown;
  }
}

// An answer that rejects the call with `error` (the program's errors are message texts).
export function fail(error) {
  return new Failure(error);
}

// An answer that rejects the call with an Error object made in the page, the way the
// shell's bridge fails when a message cannot travel at all.
export function failThrown(message) {
  return new Failure(message, true);
}

// A promise that the test settles by hand, for answers that arrive late.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((ok, no) => {
    resolve = ok;
    reject = no;
  });
  return { promise, resolve, reject };
}

// The stand-in for the program. `answers` maps a command to a value, to fail(...), or to a
// function (args, bridge) that returns either, possibly as a promise.
export class Bridge {
  constructor(answers = {}) {
    this.answers = { ...answers };
    this.calls = [];
  }

  set(command, answer) {
    this.answers[command] = answer;
  }

  commands() {
    return this.calls.map((call) => call.command);
  }

  callsOf(command) {
    return this.calls.filter((call) => call.command === command);
  }

  async handle(command, args) {
    this.calls.push({ command, args });
    if (!(command in this.answers)) return { ok: false, error: `No answer scripted for ${command}.` };
    try {
      let answer = this.answers[command];
      if (typeof answer === "function") answer = await answer(args, this);
      answer = await answer;
      if (answer instanceof Failure) return { ok: false, error: answer.error, thrown: answer.thrown };
      return { ok: true, value: answer === undefined ? null : answer };
    } catch (error) {
      if (error instanceof Failure) return { ok: false, error: error.error, thrown: error.thrown };
      return { ok: false, error: String(error) };
    }
  }
}

const initScript = () => {
  window.__cspViolations = [];
  document.addEventListener("securitypolicyviolation", (event) => {
    window.__cspViolations.push(`${event.violatedDirective} ${event.blockedURI} ${event.sample}`);
  });
  // The page's own record of its calls, written at the moment of the call: a check that no
  // call was made needs no wait for the bridge's answer to travel.
  // The answers are counted as they reach the page: the page has acted on an answer by the
  // time a later evaluation sees it counted.
  window.__tavrinCalls = [];
  window.__tavrinAnswered = 0;
  window.__TAVRIN__ = {
    invoke: (command, args) => {
      window.__tavrinCalls.push(command);
      return window.__tavrinBridge(command, args).then((reply) => {
        window.__tavrinAnswered += 1;
        if (reply.ok) return reply.value;
        return Promise.reject(reply.thrown ? new Error(reply.error) : reply.error);
      });
    },
  };
};

let browser;
let server;
const open = [];

// Starts the server and the browser for the calling test file, and checks after each test
// that the page saw no policy violation and threw nothing.
export function useBrowser() {
  before(async () => {
    server = await startServer();
    browser = await chromium.launch({
      executablePath: process.env.TAVRIN_CHROMIUM ?? "/usr/bin/chromium",
      args: browserArgs,
    });
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });
  afterEach(async () => {
    const sessions = open.splice(0);
    for (const session of sessions) {
      const violations = await session.violations();
      await session.context.close();
      assert.deepEqual(violations, [], "content security policy violations");
      assert.deepEqual(session.errors, [], "page errors");
    }
  });
}

// Opens the UI with a fake clock installed before the page's script runs. `init`, when
// given, is a function that runs in the page before its script.
export async function openUi(answers, { viewport = WIDE, reducedMotion = "reduce", init } = {}) {
  const bridge = answers instanceof Bridge ? answers : new Bridge(answers);
  const context = await browser.newContext({ viewport, reducedMotion });
  const page = await context.newPage();
  const session = { context, page, bridge, errors: [], consoleViolations: [] };
  session.violations = async () => [
    ...session.consoleViolations,
    ...(await page.evaluate(() => window.__cspViolations).catch(() => [])),
  ];
  open.push(session);
  page.on("pageerror", (error) => session.errors.push(String(error)));
  page.on("console", (message) => {
    if (/Content Security Policy/i.test(message.text())) session.consoleViolations.push(message.text());
  });
  // The page's timers move only when a test moves the clock.
  const start = Date.parse("2026-01-01T12:00:00Z");
  await page.clock.install({ time: start });
  await page.clock.pauseAt(start + 60_000);
  await page.exposeBinding("__tavrinBridge", (_source, command, args) => bridge.handle(command, args));
  await page.addInitScript(initScript);
  if (init) await page.addInitScript(init);
  await page.goto(server.url);
  return session;
}

// Waits until the page shows the level-one heading `name`.
export async function heading(page, name) {
  await page.getByRole("heading", { name, level: 1, exact: true }).waitFor();
}

// The player build on its page `name`, reached through the navigation from the Desktop.
export async function openPage(name, answers = {}, options) {
  const session = await openUi(playerAnswers(answers), options);
  await heading(session.page, "Desktop");
  if (name !== "Desktop") {
    await session.page.locator(`nav [data-route="${name}"]`).click();
    await heading(session.page, name);
  }
  return session;
}

// How many times the page has called `command` so far, counted in the page itself.
export async function callCount(page, command) {
  return page.evaluate((wanted) => window.__tavrinCalls.filter((name) => name === wanted).length, command);
}

// Waits until every call that the page has made so far has its answer, and the page has
// acted on it.
export async function settled(page) {
  await until(() => page.evaluate(() => window.__tavrinAnswered === window.__tavrinCalls.length), "the answers");
}

// A text with every character that markup treats specially.
export const MARKUP = `<img src=x onerror="alert(1)"> & "quoted" 'single'`;

// A text that shows wrong wherever it is not escaped: an entity, a quote that would end an
// attribute, an apostrophe and a tag (short enough for the sign-in fields' 32 characters).
export const ENTITIES = `&amp; "Tom's" <b>&lt;3</b>`;

// The calls the bridge has received since the `from`-th: [command, args].
export function sentSince(bridge, from) {
  return bridge.calls.slice(from).map(({ command, args }) => [command, args]);
}

// The notice as the user sees it.
export async function notice(page) {
  return page.evaluate(() => {
    const element = document.querySelector(".notice");
    if (!element) return null;
    return {
      hidden: element.hidden,
      failed: element.classList.contains("failure"),
      spinner: element.querySelector(".spinner") !== null,
      text: element.textContent,
    };
  });
}

// Polls `check` (an async function of nothing) until it holds or 5 s pass.
export async function until(check, message = "condition") {
  const deadline = Date.now() + 5000;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${message} (last: ${last})`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

export async function screenshot(page, name) {
  await mkdir(screensDir, { recursive: true });
  const size = page.viewportSize();
  await page.mouse.move(size.width - 1, size.height - 1);
  await page.screenshot({
    path: path.join(screensDir, `${name}-${size.width}x${size.height}.png`),
    animations: "disabled",
    fullPage: false,
  });
}

// Test fixtures: records as the program answers them.
export function preferences(overrides = {}) {
  return {
    resolution: "1366x768",
    bitrate: 20000,
    stats: false,
    controllers: true,
    limitFps: false,
    windowed: false,
    ...overrides,
  };
}

export function playerStatus(overrides = {}) {
  return {
    seat: null,
    preferences: preferences(),
    favorites: [],
    recentGames: [],
    engineReady: false,
    activeGame: null,
    ...overrides,
  };
}

export function seat(overrides = {}) {
  return {
    format: 1,
    label: "Studio seat",
    address: "100.64.0.7",
    port: 47989,
    maxFps: 60,
    games: ["Hades", "Celeste", "Outer Wilds"],
    desktop: "Desktop",
    ...overrides,
  };
}

export function account(overrides = {}) {
  return { username: "mara", seat: seat(), ...overrides };
}

export function hostStatus(overrides = {}) {
  return {
    duoManager: true,
    duoService: "DuoService Running",
    gatewayOnline: true,
    gpu: "NVIDIA GeForce RTX 4070, 12 %, 1200 MiB, 12282 MiB, 45",
    ...overrides,
  };
}

// The answers of a signed-in player build with a seat.
export function playerAnswers(overrides = {}) {
  return {
    app_mode: "player",
    player_status: playerStatus(),
    account_restore: account(),
    ...overrides,
  };
}

export function hostAnswers(overrides = {}) {
  return { app_mode: "host", host_status: hostStatus(), ...overrides };
}
