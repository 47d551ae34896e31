// The player build: sign-in and sign-out, the Desktop, Library, Activity and Settings
// pages, and the status poll that notices a stream's end.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import {
  NARROW,
  WIDE,
  account,
  callCount,
  deferred,
  fail,
  MARKUP,
  notice,
  openUi,
  playerAnswers,
  playerStatus,
  preferences,
  seat,
  sentSince,
  settled,
  until,
  useBrowser,
  openPage,
} from "./support/harness.mjs";

useBrowser();

async function desktopText(page) {
  return page.evaluate(() => ({
    subtitle: document.querySelector(".heading p")?.textContent,
    title: document.querySelector(".desktop-details h2")?.textContent,
    detail: document.querySelector(".desktop-details p")?.textContent,
    button: document.querySelector(".desktop-details button")?.textContent,
  }));
}

async function rows(page) {
  return page.locator("#game-rows li > span").allTextContents();
}

// The Library's list as shown: the line that stands for it when it has no rows, and the rows.
async function listShown(page) {
  return page.evaluate(() => ({
    empty: document.querySelector("#game-rows .empty")?.textContent ?? null,
    rows: Array.from(document.querySelectorAll("#game-rows li > span"), (name) => name.textContent),
  }));
}

async function pressed(page, selector) {
  return page.locator(selector).evaluateAll((elements) =>
    elements.filter((e) => e.getAttribute("aria-pressed") === "true").map((e) => e.textContent),
  );
}

describe("sign-in and sign-out", () => {
  test("signs in with the trimmed username and the code as typed, then shows Desktop", async () => {
    const { page, bridge } = await openUi(
      playerAnswers({
        account_restore: null,
        account_login: account({ username: "mara" }),
      }),
    );
    await page.getByRole("heading", { name: "Sign in", level: 1, exact: true }).waitFor();
    assert.equal(await page.locator('input[name="username"]').getAttribute("maxlength"), "32");
    assert.equal(await page.locator('input[name="key"]').getAttribute("maxlength"), "32");
    assert.equal((await notice(page)).hidden, true);
    await page.getByLabel("Username", { exact: true }).fill("  mara  ");
    await page.getByLabel("Sign-in code", { exact: true }).fill(" 12 34 ");
    await page.getByRole("button", { name: "Sign in", exact: true }).click();
    await page.getByRole("heading", { name: "Desktop", level: 1, exact: true }).waitFor();
    assert.deepEqual(bridge.callsOf("account_login")[0].args, { username: "mara", accessKey: " 12 34 " });
    assert.deepEqual(bridge.commands().slice(-2), ["account_login", "player_status"]);
    assert.equal(await page.locator("header span").textContent(), "mara");
    assert.equal((await notice(page)).hidden, true);
  });

  test("a refused sign-in keeps the trimmed username, empties the code and shows the message", async () => {
    const login = deferred();
    const { page } = await openUi(playerAnswers({ account_restore: null, account_login: () => login.promise }));
    await page.getByLabel("Username", { exact: true }).fill(" mara ");
    await page.getByLabel("Sign-in code", { exact: true }).fill("999999");
    await page.getByRole("button", { name: "Sign in", exact: true }).click();
    await until(async () => (await notice(page))?.text === "Signing in…", "busy text");
    assert.ok(await page.getByRole("button", { name: "Sign in", exact: true }).isDisabled());
    assert.ok(await page.getByLabel("Username", { exact: true }).isEnabled());
    login.resolve(fail(MARKUP));
    await until(async () => (await notice(page))?.failed, "failure");
    assert.equal((await notice(page)).text, MARKUP);
    assert.equal(await page.getByLabel("Username", { exact: true }).inputValue(), "mara");
    assert.equal(await page.getByLabel("Sign-in code", { exact: true }).inputValue(), "");
    assert.equal(await page.locator("form#login .notice").count(), 1);
  });

  test("signing out during a stream disconnects first; filters survive until the next sign-in", async () => {
    const { page, bridge } = await openPage("Library", {
      player_status: playerStatus({ activeGame: "Hades" }),
      check_seat: ["Hades", "Celeste"],
      account_logout: null,
      disconnect: null,
      account_login: account(),
    });
    await page.getByRole("button", { name: "Refresh", exact: true }).click();
    await page.locator("#game-rows li").first().waitFor();
    await page.locator("#search").fill("cel");
    await page.locator("#favorites").click();
    await page.getByRole("button", { name: "Sign out", exact: true }).click();
    await page.getByRole("heading", { name: "Sign in", level: 1, exact: true }).waitFor();
    assert.deepEqual(bridge.commands().slice(-2), ["disconnect", "account_logout"]);
    assert.equal((await notice(page)).hidden, true);

    // The poll still sees the stream until it ends; the status that says so renders once more.
    bridge.set("player_status", playerStatus());
    const polls = bridge.callsOf("player_status").length;
    await page.clock.runFor(1300);
    await until(() => bridge.callsOf("player_status").length === polls + 1, "the poll");
    await page.clock.runFor(1300);
    assert.equal(bridge.callsOf("player_status").length, polls + 1);
    await page.getByLabel("Username", { exact: true }).fill("mara");
    await page.getByLabel("Sign-in code", { exact: true }).fill("1");
    await page.getByRole("button", { name: "Sign in", exact: true }).click();
    await page.getByRole("heading", { name: "Desktop", level: 1, exact: true }).waitFor();
    await page.locator('nav [data-route="Library"]').click();
    assert.equal(await page.locator("#search").inputValue(), "cel");
    assert.equal(await page.locator("#favorites").getAttribute("aria-pressed"), "true");
    // The library must be loaded again after a sign-out.
    assert.equal(await page.locator("#game-rows .empty").textContent(), "Refresh to load games from your host.");
  });

  test("a sign-in copies the preferences again from the status it fetches", async () => {
    const { page, bridge } = await openUi(playerAnswers({ account_restore: null, account_login: account() }));
    await page.getByRole("heading", { name: "Sign in", level: 1, exact: true }).waitFor();
    bridge.set("player_status", playerStatus({ preferences: preferences({ resolution: "1920x1080", bitrate: 10000, windowed: true }) }));
    await page.getByLabel("Username", { exact: true }).fill("mara");
    await page.getByLabel("Sign-in code", { exact: true }).fill("1");
    await page.getByRole("button", { name: "Sign in", exact: true }).click();
    await page.getByRole("heading", { name: "Desktop", level: 1, exact: true }).waitFor();
    assert.equal((await desktopText(page)).detail, "1920 × 1080 · 60 FPS");
    await page.locator('nav [data-route="Settings"]').click();
    assert.equal(await page.locator("#resolution-trigger").textContent(), "1920 × 1080");
    assert.deepEqual(await pressed(page, "[data-bitrate]"), ["10 Mb/s"]);
    assert.deepEqual(await pressed(page, "[data-windowed]"), ["Windowed"]);
  });

  // A user name with markup goes into the page as text wherever it shows (short enough for
  // the field's 32 characters).
  const name = `<i>"m" & 'a'</i>`;
  const markupNames = [
    {
      where: "the login field after a refused sign-in",
      answers: { account_restore: null, account_login: fail("Invalid username or sign-in code.") },
      act: async (page) => {
        await page.getByLabel("Username", { exact: true }).fill(` ${name} `);
        await page.getByLabel("Sign-in code", { exact: true }).fill("1");
        await page.getByRole("button", { name: "Sign in", exact: true }).click();
        await until(async () => (await notice(page))?.failed, "the refusal");
      },
      shown: (page) => page.getByLabel("Username", { exact: true }).inputValue(),
      scope: "form#login",
    },
    {
      where: "the header after a restored sign-in",
      answers: { account_restore: account({ username: name }) },
      act: (page) => page.getByRole("heading", { name: "Desktop", level: 1, exact: true }).waitFor(),
      shown: (page) => page.locator("header span").textContent(),
      scope: "header",
    },
    {
      where: "the header after a sign-in",
      answers: { account_restore: null, account_login: account({ username: name }) },
      act: async (page) => {
        await page.getByLabel("Username", { exact: true }).fill("mara");
        await page.getByLabel("Sign-in code", { exact: true }).fill("1");
        await page.getByRole("button", { name: "Sign in", exact: true }).click();
        await page.getByRole("heading", { name: "Desktop", level: 1, exact: true }).waitFor();
      },
      shown: (page) => page.locator("header span").textContent(),
      scope: "header",
    },
  ];
  for (const { where, answers, act, shown, scope } of markupNames) {
    test(`a user name with markup shows literally in ${where}`, async () => {
      const { page } = await openUi(playerAnswers(answers));
      await act(page);
      assert.equal(await shown(page), name);
      assert.equal(await page.locator(`${scope} i`).count(), 0);
      assert.equal(await page.locator(`${scope} input`).count(), scope === "header" ? 0 : 2);
    });
  }

  test("a failing account_logout keeps the player signed in with the message", async () => {
    const { page } = await openPage("Desktop", { account_logout: fail("The account service rejected the request.") });
    await page.getByRole("button", { name: "Sign out", exact: true }).click();
    await until(async () => (await notice(page))?.failed, "failure");
    assert.equal((await notice(page)).text, "The account service rejected the request.");
    assert.ok(await page.getByRole("heading", { name: "Desktop", level: 1, exact: true }).isVisible());
  });
});

describe("desktop page", () => {
  const cases = [
    {
      name: "no seat",
      account: account({ seat: null }),
      shown: { subtitle: "No desktop assigned", title: "Windows desktop", detail: "Waiting for host setup", button: "Check again" },
    },
    {
      name: "games but no desktop",
      account: account({ seat: seat({ desktop: null }) }),
      shown: { subtitle: "Your assigned Windows workspace", title: "Studio seat", detail: "Waiting for host setup", button: "Check again" },
    },
    {
      name: "a desktop",
      account: account({ seat: seat({ label: MARKUP, maxFps: 30 }) }),
      shown: { subtitle: "Your assigned Windows workspace", title: MARKUP, detail: "1366 × 768 · 30 FPS", button: "Connect" },
    },
  ];
  for (const { name, account: restored, shown } of cases) {
    test(`a seat with ${name}`, async () => {
      const { page } = await openPage("Desktop", { account_restore: restored });
      assert.deepEqual(await desktopText(page), shown);
    });
  }

  test("Check again with an expired sign-in returns to the login screen without a notice", async () => {
    const { page, bridge } = await openPage("Desktop", { account_restore: account({ seat: null }) });
    bridge.set("account_restore", null);
    await page.getByRole("button", { name: "Check again", exact: true }).click();
    await page.getByRole("heading", { name: "Sign in", level: 1, exact: true }).waitFor();
    assert.equal((await notice(page)).hidden, true);
  });

  test("Connect plays the desktop; the poll notices the stream's end and ignores errors", async () => {
    const { page, bridge } = await openPage("Desktop", { play: null });
    bridge.set("player_status", playerStatus({ activeGame: "Desktop" }));
    await page.getByRole("button", { name: "Connect", exact: true }).click();
    await page.getByRole("button", { name: "Disconnect", exact: true }).waitFor();
    assert.deepEqual(bridge.callsOf("play")[0].args, { game: null });
    assert.equal((await desktopText(page)).detail, "Stream window open");

    const polls = () => bridge.callsOf("player_status").length;
    const before = polls();
    await page.clock.runFor(1300);
    await until(() => polls() === before + 1, "a poll");
    bridge.set("player_status", fail("Access is denied."));
    await page.clock.runFor(1300);
    await until(() => polls() === before + 2, "a failing poll");
    assert.equal((await notice(page)).hidden, true);
    assert.ok(await page.getByRole("button", { name: "Disconnect", exact: true }).isVisible());

    bridge.set("player_status", playerStatus({ recentGames: ["Desktop"] }));
    await page.clock.runFor(1300);
    await page.getByRole("button", { name: "Connect", exact: true }).waitFor();
    // Idle again: the poll stops asking.
    const idle = polls();
    await page.clock.runFor(6500);
    assert.equal(polls(), idle);
  });

  test("the poll skips its ticks while busy; Disconnect sends disconnect then player_status", async () => {
    const gone = deferred();
    const { page, bridge } = await openPage("Desktop", {
      player_status: playerStatus({ activeGame: "Desktop" }),
      disconnect: () => gone.promise,
    });
    await page.getByRole("button", { name: "Disconnect", exact: true }).click();
    await until(async () => (await notice(page))?.text === "Disconnecting…", "busy text");
    const polls = bridge.callsOf("player_status").length;
    await page.clock.runFor(2600);
    assert.equal(bridge.callsOf("player_status").length, polls);
    bridge.set("player_status", playerStatus());
    gone.resolve(null);
    await page.getByRole("button", { name: "Connect", exact: true }).waitFor();
    assert.deepEqual(bridge.commands().slice(-2), ["disconnect", "player_status"]);
  });
});

describe("status poll", () => {
  test("ticks every 1300 ms while a stream runs", async () => {
    const { page } = await openPage("Desktop", { player_status: playerStatus({ activeGame: "Desktop" }) });
    assert.equal(await callCount(page, "player_status"), 1);
    // The clock has stood still since the boot started the poll: ticks fall on whole periods.
    const steps = [
      { by: 1299, calls: 1 },
      { by: 1, calls: 2 },
      { by: 1299, calls: 2 },
      { by: 1, calls: 3 },
      { by: 3900, calls: 6 },
    ];
    for (const { by, calls } of steps) {
      await page.clock.runFor(by);
      assert.equal(await callCount(page, "player_status"), calls, `${by} ms later`);
    }
  });

  test("an answer that still names a running game is dropped: no render, nothing stored", async () => {
    const { page, bridge } = await openPage("Desktop", { player_status: playerStatus({ activeGame: "Hades" }) });
    await page.evaluate(() => {
      window.__shownWorkspace = document.querySelector(".workspace");
    });
    bridge.set("player_status", playerStatus({ activeGame: "Celeste", recentGames: ["Celeste", "Hades"] }));
    await page.clock.runFor(1300);
    await settled(page);
    await page.clock.runFor(1300);
    await settled(page);
    assert.equal(await callCount(page, "player_status"), 3);
    assert.ok(await page.evaluate(() => window.__shownWorkspace === document.querySelector(".workspace")), "drawn again");
    await page.locator('nav [data-route="Activity"]').click();
    assert.equal(await page.locator(".workspace .empty").textContent(), "No recent connections.");
  });
});

describe("busy", () => {
  async function loadLibrary(page) {
    await page.getByRole("button", { name: "Refresh", exact: true }).click();
    await page.locator("#game-rows li").first().waitFor();
  }

  // Each action: the page it starts on, the command held open, and its busy text.
  const actions = [
    { button: "Connect", held: "play", text: "Connecting…" },
    { button: "Play", start: "Library", before: loadLibrary, held: "play", text: "Connecting…" },
    {
      button: "Disconnect",
      answers: { player_status: playerStatus({ activeGame: "Desktop" }) },
      held: "disconnect",
      text: "Disconnecting…",
    },
    {
      button: "Check again",
      answers: { account_restore: account({ seat: null }) },
      held: "account_restore",
      text: "Checking assignment…",
    },
    { button: "Refresh", start: "Library", held: "check_seat", text: "Loading games…" },
    { button: "Sign out", held: "account_logout", text: "Signing out…" },
    { button: "Favorite Hades", start: "Library", before: loadLibrary, held: "toggle_favorite", text: "" },
    { button: "Save settings", start: "Settings", held: "set_preferences", text: "", after: "Settings saved." },
  ];
  for (const { button, start = "Desktop", answers = {}, before, held, text, after = "" } of actions) {
    test(`${button} shows ${text ? `"${text}"` : "no busy text"} until ${held} answers`, async () => {
      const { page, bridge } = await openPage(start, { check_seat: ["Hades"], ...answers });
      if (before) await before(page);
      const hold = deferred();
      bridge.set(held, () => hold.promise);
      const sent = await callCount(page, held);
      const control = page.getByRole("button", { name: button, exact: true }).first();
      await control.click();
      await until(async () => (await callCount(page, held)) === sent + 1, held);
      assert.deepEqual(await notice(page), { hidden: text === "", failed: false, spinner: true, text });
      assert.ok(await control.isDisabled());
      hold.resolve(null);
      await until(async () => (await notice(page))?.spinner === false, "the end of the task");
      assert.deepEqual(await notice(page), { hidden: after === "", failed: false, spinner: false, text: after });
    });
  }

  // While a task runs: [control, enabled] on each page, then the controls that stay enabled
  // still act.
  const whileBusy = [
    {
      page: "Library",
      controls: [
        [(page) => page.getByRole("button", { name: "Refresh", exact: true }), false],
        [(page) => page.getByRole("button", { name: "Sign out", exact: true }), false],
        [(page) => page.getByRole("button", { name: "Favorite Hades", exact: true }), false],
        [(page) => page.getByRole("button", { name: "Play", exact: true }).first(), false],
        [(page) => page.getByRole("searchbox", { name: "Search games", exact: true }), true],
        [(page) => page.getByRole("button", { name: "Favorites", exact: true }), true],
        [(page) => page.getByRole("button", { name: "Settings", exact: true }), true],
      ],
      act: async (page) => {
        await page.getByRole("button", { name: "Favorites", exact: true }).click();
        assert.equal(await page.locator("#favorites").getAttribute("aria-pressed"), "true");
        assert.deepEqual(await rows(page), ["Celeste"]);
      },
    },
    {
      page: "Settings",
      controls: [
        [(page) => page.getByRole("button", { name: "Save settings", exact: true }), false],
        [(page) => page.getByRole("button", { name: "Resolution, 1366 × 768", exact: true }), true],
        [(page) => page.getByRole("button", { name: "Limit to 30", exact: true }), true],
        [(page) => page.getByRole("button", { name: "15 Mb/s", exact: true }), true],
        [(page) => page.getByRole("button", { name: "Windowed", exact: true }), true],
        [(page) => page.getByRole("switch", { name: "Performance overlay", exact: true }), true],
      ],
      act: async (page) => {
        await page.getByRole("button", { name: "15 Mb/s", exact: true }).click();
        assert.deepEqual(await pressed(page, "[data-bitrate]"), ["15 Mb/s"]);
      },
    },
    {
      page: "Desktop",
      controls: [[(page) => page.getByRole("button", { name: "Connect", exact: true }), false]],
    },
  ];
  test("while busy only the action buttons are disabled; the filters and controls act", async () => {
    const { page, bridge } = await openPage("Library", {
      player_status: playerStatus({ favorites: ["Celeste"] }),
      check_seat: ["Hades", "Celeste"],
    });
    await loadLibrary(page);
    const hold = deferred();
    bridge.set("check_seat", () => hold.promise);
    await page.getByRole("button", { name: "Refresh", exact: true }).click();
    await until(async () => (await notice(page))?.spinner, "busy");
    for (const { page: name, controls, act } of whileBusy) {
      await page.locator(`nav [data-route="${name}"]`).click();
      await page.getByRole("heading", { name, level: 1, exact: true }).waitFor();
      for (const [control, enabled] of controls) {
        assert.equal(await control(page).isEnabled(), enabled, `${name}: ${control(page)}`);
      }
      if (act) await act(page);
    }
    hold.resolve(["Hades", "Celeste"]);
    await until(() => page.getByRole("button", { name: "Connect", exact: true }).isEnabled(), "idle");
  });
});

describe("library page", () => {
  const games = ["Hades", "Celeste", "Outer Wilds", MARKUP];

  test("loads on Refresh, then filters by search and by favourites", async () => {
    const { page, bridge } = await openPage("Library", {
      player_status: playerStatus({ favorites: ["Celeste", MARKUP] }),
      check_seat: games,
    });
    assert.equal(await page.locator("#game-rows").textContent(), "Refresh to load games from your host.");
    await page.locator("#search").fill("zzz");
    assert.equal(await page.locator("#game-rows").textContent(), "Refresh to load games from your host.");
    await page.locator("#search").fill("");
    await page.getByRole("button", { name: "Refresh", exact: true }).click();
    await page.locator("#game-rows li").first().waitFor();
    assert.deepEqual(await rows(page), games);
    assert.deepEqual(bridge.callsOf("check_seat")[0].args, {});
    assert.deepEqual(await pressed(page, "[data-favorite]").then((p) => p.length), 2);
    assert.equal(await page.locator("[data-favorite]").nth(3).getAttribute("aria-label"), `Favorite ${MARKUP}`);

    await page.locator("#search").pressSequentially("CEL");
    assert.deepEqual(await rows(page), ["Celeste"]);
    assert.equal(await page.evaluate(() => document.activeElement?.id), "search");
    await page.locator("#search").fill("ter w");
    assert.deepEqual(await rows(page), ["Outer Wilds"]);
    await page.locator("#favorites").click();
    assert.equal(await page.locator("#game-rows").textContent(), "No matching games.");
    await page.locator("#search").fill("");
    assert.deepEqual(await rows(page), ["Celeste", MARKUP]);
  });

  test("removing a favourite while Favorites is pressed removes its row", async () => {
    const { page, bridge } = await openPage("Library", {
      player_status: playerStatus({ favorites: ["Celeste", "Hades"] }),
      check_seat: games,
      toggle_favorite: null,
    });
    await page.getByRole("button", { name: "Refresh", exact: true }).click();
    await page.locator("#game-rows li").first().waitFor();
    await page.locator("#favorites").click();
    assert.deepEqual(await rows(page), ["Hades", "Celeste"]);
    const answer = deferred();
    bridge.set("player_status", () => answer.promise);
    await page.getByRole("button", { name: "Favorite Hades", exact: true }).click();
    await until(() => bridge.callsOf("player_status").length === 2, "status after the heart");
    assert.deepEqual(bridge.callsOf("toggle_favorite")[0].args, { game: "Hades" });
    assert.equal((await notice(page)).hidden, true);
    assert.ok(await page.getByRole("button", { name: "Favorite Celeste", exact: true }).isDisabled());
    answer.resolve(playerStatus({ favorites: ["Celeste"] }));
    await until(async () => (await rows(page)).length === 1, "row removed");
    assert.deepEqual(await rows(page), ["Celeste"]);
  });

  test("Play sends the row's name; during a stream Play is disabled and the hearts work", async () => {
    const { page, bridge } = await openPage("Library", { check_seat: games, play: null, toggle_favorite: null });
    await page.getByRole("button", { name: "Refresh", exact: true }).click();
    await page.locator("#game-rows li").first().waitFor();
    bridge.set("player_status", playerStatus({ activeGame: MARKUP }));
    await page.locator(`[data-game]`).nth(3).click();
    await until(async () => page.locator("[data-game]").first().isDisabled(), "Play disabled");
    assert.deepEqual(bridge.callsOf("play")[0].args, { game: MARKUP });
    assert.ok(await page.locator("[data-favorite]").first().isEnabled());
    await page.locator('nav [data-route="Desktop"]').click();
    assert.equal((await desktopText(page)).detail, "Stream window open");
  });

  const emptyCases = [
    { name: "no seat", account: account({ seat: null }), answer: [], shown: "No games assigned." },
    { name: "a desktop without games", account: account({ seat: seat({ games: [] }) }), answer: [], shown: "No games assigned." },
    { name: "no games offered", account: account(), answer: [], shown: "No games available." },
  ];
  for (const { name, account: restored, answer, shown } of emptyCases) {
    test(`${name} shows "${shown}"`, async () => {
      const { page } = await openPage("Library", { account_restore: restored, check_seat: answer });
      if (await page.getByRole("button", { name: "Refresh", exact: true }).count()) {
        await page.getByRole("button", { name: "Refresh", exact: true }).click();
        await until(async () => (await page.locator(".empty").textContent()) === shown, shown);
      }
      assert.equal(await page.locator(".workspace .empty").textContent(), shown);
    });
  }

  test("every Refresh shows the games of its own answer", async () => {
    const { page, bridge } = await openPage("Library", { check_seat: ["Hades"] });
    const answers = [["Celeste", "Outer Wilds"], [], ["Hades", MARKUP]];
    await page.getByRole("button", { name: "Refresh", exact: true }).click();
    await page.locator("#game-rows li").first().waitFor();
    for (const games of answers) {
      bridge.set("check_seat", games);
      await page.getByRole("button", { name: "Refresh", exact: true }).click();
      await until(() => page.getByRole("button", { name: "Refresh", exact: true }).isEnabled(), "the answer");
      await settled(page);
      assert.deepEqual(await rows(page), games);
      if (games.length === 0) assert.equal(await page.locator("#game-rows").textContent(), "No games available.");
    }
  });

  // A failed Refresh leaves the list as it was, under the failure: the rows of the last
  // answer, or, before any answer, the call to refresh. "No games available." is said only
  // by an answer: a player whose gaming PC is off or out of reach must not read that the
  // seat has no games. The list is read while the answer is awaited too, after keystrokes in
  // the search box, which redraw a loaded list.
  const unreachable = "Tavrin could not reach the gaming PC.";
  const unanswered = "The gaming PC did not answer the secure connection.";
  const notLoaded = { empty: "Refresh to load games from your host.", rows: [] };
  const failedRefreshes = [
    { when: "with nothing loaded yet", loaded: null, error: unreachable, list: notLoaded },
    { when: "with nothing loaded yet", loaded: null, error: unanswered, list: notLoaded },
    { when: "after an answer with games", loaded: ["Hades"], error: unreachable, list: { empty: null, rows: ["Hades"] } },
    { when: "after an answer without games", loaded: [], error: unanswered, list: { empty: "No games available.", rows: [] } },
  ];
  for (const { when, loaded, error, list } of failedRefreshes) {
    test(`a Refresh failing with "${error}" ${when} keeps the list as it was`, async () => {
      const { page, bridge } = await openPage("Library", { check_seat: loaded });
      const refresh = page.getByRole("button", { name: "Refresh", exact: true });
      if (loaded) {
        await refresh.click();
        await until(() => refresh.isEnabled(), "the first answer");
        await settled(page);
      }
      assert.deepEqual(await listShown(page), list, "before the Refresh");
      const hold = deferred();
      bridge.set("check_seat", () => hold.promise);
      await refresh.click();
      await until(async () => (await notice(page))?.text === "Loading games…", "the busy notice");
      await page.locator("#search").press("h");
      await page.locator("#search").press("Backspace");
      assert.deepEqual(await listShown(page), list, "while the answer is awaited");
      hold.resolve(fail(error));
      await until(async () => (await notice(page))?.failed, "failure");
      assert.deepEqual(await notice(page), { hidden: false, failed: true, spinner: false, text: error });
      assert.deepEqual(await listShown(page), list, "after the failure");
    });
  }
});

describe("activity page", () => {
  test("lists the recent connections in their order, escaped", async () => {
    const { page } = await openPage("Activity", { player_status: playerStatus({ recentGames: [MARKUP, "Desktop"] }) });
    assert.deepEqual(await page.locator(".game-rows li").allTextContents(), [MARKUP, "Desktop"]);
  });

  test("without any says so", async () => {
    const { page } = await openPage("Activity", {});
    assert.equal(await page.locator(".empty").textContent(), "No recent connections.");
  });
});

describe("settings page", () => {
  test("the controls edit a copy that Save sends whole; the saved notice stays while editing", async () => {
    const { page, bridge } = await openPage("Settings", { set_preferences: null });
    assert.deepEqual(await pressed(page, "[data-limit-fps]"), ["Up to 60 FPS"]);
    assert.deepEqual(await pressed(page, "[data-bitrate]"), ["20 Mb/s"]);
    assert.deepEqual(await pressed(page, "[data-windowed]"), ["Fullscreen"]);
    await page.getByRole("button", { name: "Limit to 30", exact: true }).click();
    await page.getByRole("button", { name: "25 Mb/s", exact: true }).click();
    await page.getByRole("button", { name: "Windowed", exact: true }).click();
    await page.getByRole("switch", { name: "Performance overlay", exact: true }).click();
    await page.getByRole("switch", { name: "Multiple controllers", exact: true }).click();
    assert.equal(await page.getByRole("switch", { name: "Performance overlay", exact: true }).getAttribute("aria-checked"), "true");
    assert.equal(await page.getByRole("switch", { name: "Multiple controllers", exact: true }).getAttribute("aria-checked"), "false");
    assert.equal(bridge.calls.length, 3, "the controls send nothing");

    await page.getByRole("button", { name: "Save settings", exact: true }).click();
    await until(async () => (await notice(page))?.text === "Settings saved.", "saved");
    assert.deepEqual(bridge.callsOf("set_preferences")[0].args, {
      preferences: preferences({ bitrate: 25000, stats: true, controllers: false, limitFps: true, windowed: true }),
    });
    assert.deepEqual(bridge.commands().slice(-2), ["set_preferences", "player_status"]);
    assert.equal((await notice(page)).failed, false);
    await page.getByRole("button", { name: "10 Mb/s", exact: true }).click();
    assert.equal((await notice(page)).text, "Settings saved.");
    // The edits were not replaced by the status fetched after saving.
    assert.deepEqual(await pressed(page, "[data-bitrate]"), ["10 Mb/s"]);
    await page.locator('nav [data-route="Desktop"]').click();
    assert.equal((await notice(page)).hidden, true);
  });

  test("a refused save shows the failure and keeps the edits", async () => {
    const message = "Choose a supported resolution and a bitrate between 5 and 25 Mbps.";
    const { page } = await openPage("Settings", { set_preferences: fail(message) });
    await page.getByRole("button", { name: "15 Mb/s", exact: true }).click();
    await page.getByRole("button", { name: "Save settings", exact: true }).click();
    await until(async () => (await notice(page))?.failed, "failure");
    assert.equal((await notice(page)).text, message);
    assert.deepEqual(await pressed(page, "[data-bitrate]"), ["15 Mb/s"]);
  });

  test("values outside the choices mark nothing and are sent unchanged", async () => {
    const odd = preferences({ resolution: "2560x1440", bitrate: 12000 });
    const { page, bridge } = await openPage("Settings", {
      player_status: playerStatus({ preferences: odd }),
      account_restore: account({ seat: null }),
      set_preferences: null,
    });
    assert.deepEqual(await pressed(page, "[data-bitrate]"), []);
    assert.equal(await page.locator("#resolution-trigger").textContent(), "");
    assert.equal(await page.locator("#resolution-trigger").getAttribute("aria-label"), "Resolution, ");
    assert.deepEqual(await pressed(page, "[data-limit-fps]"), ["Up to 30 FPS"]);
    await page.getByRole("button", { name: "Save settings", exact: true }).click();
    await until(() => bridge.callsOf("set_preferences").length === 1, "save");
    assert.deepEqual(bridge.callsOf("set_preferences")[0].args, { preferences: odd });
  });

  // Keys on the resolution list, from the trigger at rest with "1366 × 768" chosen: how the
  // list is opened, the keys pressed, then whether it is open, where focus is, and the choice.
  const listKeys = [
    { open: "click", keys: [], shown: true, focus: "1366 × 768" },
    { open: "ArrowDown", keys: [], shown: true, focus: "1280 × 720" },
    { open: "ArrowUp", keys: [], shown: true, focus: "1920 × 1080" },
    { open: "click", keys: ["ArrowDown"], shown: true, focus: "1920 × 1080" },
    { open: "click", keys: ["ArrowDown", "ArrowDown"], shown: true, focus: "1280 × 720" },
    { open: "click", keys: ["ArrowUp"], shown: true, focus: "1280 × 720" },
    { open: "ArrowDown", keys: ["ArrowUp"], shown: true, focus: "1920 × 1080" },
    { open: "ArrowUp", keys: ["ArrowDown"], shown: true, focus: "1280 × 720" },
    { open: "click", keys: ["End", "Home"], shown: true, focus: "1280 × 720" },
    { open: "click", keys: ["Home", "End"], shown: true, focus: "1920 × 1080" },
    { open: "click", keys: ["x", "PageDown"], shown: true, focus: "1366 × 768" },
    { open: "click", keys: ["Escape"], shown: false, focus: "resolution-trigger" },
    { open: "ArrowUp", keys: ["Tab"], shown: false, focus: "Up to 60 FPS" },
    { open: "click", keys: ["Shift+Tab"], shown: false, focus: "resolution-trigger" },
    { open: "ArrowDown", keys: ["ArrowDown", "Shift+Tab"], shown: false, focus: "resolution-trigger" },
    { open: "click", keys: ["ArrowDown", "Enter"], shown: false, focus: "resolution-trigger", chosen: "1920 × 1080" },
    { open: "ArrowDown", keys: [" "], shown: false, focus: "resolution-trigger", chosen: "1280 × 720" },
  ];
  test("the resolution list follows the keyboard", async () => {
    const { page } = await openPage("Settings", {});
    const trigger = page.locator("#resolution-trigger");
    const focused = () => page.evaluate(() => document.activeElement?.id || document.activeElement?.textContent);
    for (const { open, keys, shown, focus, chosen = "1366 × 768" } of listKeys) {
      const name = `${open} then ${JSON.stringify(keys)}`;
      if (open === "click") {
        await trigger.click();
      } else {
        await trigger.focus();
        await page.keyboard.press(open);
      }
      for (const key of keys) await page.keyboard.press(key === " " ? "Space" : key);
      assert.equal(await page.locator("#resolution-list").isVisible(), shown, name);
      assert.equal(await page.locator("#resolution-trigger").getAttribute("aria-expanded"), String(shown), name);
      assert.equal(await focused(), focus, name);
      assert.equal(await page.locator("#resolution-trigger").textContent(), chosen, name);
      // Back to the starting point for the next row.
      if (shown) await page.keyboard.press("Escape");
      if (chosen !== "1366 × 768") {
        await trigger.click();
        await page.getByRole("option", { name: "1366 × 768", exact: true }).click();
      }
    }
  });

  test("the resolution list: keys, outside click, choice, and the Desktop line follows unsaved", async () => {
    const { page } = await openPage("Settings", {});
    const trigger = page.locator("#resolution-trigger");
    const list = page.locator("#resolution-list");
    const focused = () => page.evaluate(() => document.activeElement?.textContent ?? "");
    assert.equal(await trigger.textContent(), "1366 × 768");
    assert.ok(await list.isHidden());

    await trigger.click();
    assert.ok(await list.isVisible());
    assert.equal(await trigger.getAttribute("aria-expanded"), "true");
    assert.equal(await focused(), "1366 × 768");
    await page.keyboard.press("ArrowDown");
    assert.equal(await focused(), "1920 × 1080");
    await page.keyboard.press("ArrowDown");
    assert.equal(await focused(), "1280 × 720");
    await page.keyboard.press("End");
    assert.equal(await focused(), "1920 × 1080");
    await page.keyboard.press("Escape");
    assert.ok(await list.isHidden());
    assert.equal(await page.evaluate(() => document.activeElement?.id), "resolution-trigger");

    await trigger.press("ArrowUp");
    assert.ok(await list.isVisible());
    assert.equal(await focused(), "1920 × 1080");
    await page.locator(".heading h1").click();
    assert.ok(await list.isHidden());
    assert.equal(await trigger.getAttribute("aria-expanded"), "false");

    await trigger.click();
    await page.getByRole("option", { name: "1280 × 720", exact: true }).click();
    assert.ok(await page.locator("#resolution-list").isHidden());
    assert.equal(await page.locator("#resolution-trigger").textContent(), "1280 × 720");
    assert.equal(await page.evaluate(() => document.activeElement?.id), "resolution-trigger");
    assert.equal(await page.locator('[aria-selected="true"]').textContent(), "1280 × 720");

    await trigger.click();
    await page.locator('nav [data-route="Desktop"]').click();
    assert.equal((await desktopText(page)).detail, "1280 × 720 · 60 FPS");
    await page.locator('nav [data-route="Settings"]').click();
    assert.ok(await page.locator("#resolution-list").isHidden());
  });
});

// Real pointer clicks on the select, where the user clicks: on its chevron (the icon and the
// stroke of its path) and its text, and again on the trigger of the open list.
describe("the resolution trigger under the pointer", () => {
  async function listShown(page) {
    return page.evaluate(() => ({
      shown: document.getElementById("resolution-list").checkVisibility(),
      expanded: document.getElementById("resolution-trigger").getAttribute("aria-expanded"),
    }));
  }
  // Points of the trigger in the page: its text, the chevron's box and the chevron's tip.
  async function points(page) {
    return page.evaluate(() => {
      const trigger = document.getElementById("resolution-trigger").getBoundingClientRect();
      const icon = document.querySelector("#resolution-trigger svg").getBoundingClientRect();
      const scale = icon.width / 24;
      return {
        text: { x: trigger.x + 20, y: trigger.y + trigger.height / 2 },
        icon: { x: icon.x + icon.width / 2, y: icon.y + icon.height / 2 },
        // The chevron "m7 10 5 5 5-5" turns at (12, 15) of its 24 × 24 box.
        stroke: { x: icon.x + 12 * scale, y: icon.y + 15 * scale },
      };
    });
  }
  const targets = [
    ["text", "BUTTON"],
    ["icon", null],
    ["stroke", "path"],
  ];
  for (const viewport of [WIDE, NARROW]) {
    for (const [where, tag] of targets) {
      test(`a click on the trigger's ${where} opens the list, a second one closes it (${viewport.width} × ${viewport.height})`, async () => {
        const { page } = await openUi(playerAnswers(), { viewport });
        await page.getByRole("heading", { name: "Desktop", level: 1, exact: true }).waitFor();
        await page.locator('nav [data-route="Settings"]').click();
        // Measured once the page has arrived (its arrival moves it by 3 px).
        await until(() => page.evaluate(() => document.getAnimations().every((a) => a.playState === "finished")), "the page at rest");
        const at = (await points(page))[where];
        if (tag) assert.equal(await page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.tagName, at), tag);
        else assert.ok(await page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.closest("svg") !== null, at));
        for (const open of [true, false, true]) {
          await page.mouse.click(at.x, at.y);
          assert.deepEqual(await listShown(page), { shown: open, expanded: String(open) }, `after a click, ${open ? "open" : "closed"}`);
          if (open) assert.equal(await page.evaluate(() => document.activeElement?.textContent), "1366 × 768");
        }
      });
    }
  }

  // At the window's minimum size the page scrolls; the list's keys move the focus only.
  test("the list's keys leave the page where it was scrolled", async () => {
    const { page } = await openUi(playerAnswers(), { viewport: NARROW });
    await page.getByRole("heading", { name: "Desktop", level: 1, exact: true }).waitFor();
    await page.locator('nav [data-route="Settings"]').click();
    await page.getByRole("heading", { name: "Settings", level: 1, exact: true }).waitFor();
    assert.ok(await page.evaluate(() => document.documentElement.scrollHeight > window.innerHeight + 100), "the page scrolls");
    await page.evaluate(() => window.scrollTo(0, 40));
    const steps = [
      ["trigger", "ArrowDown"],
      ["list", "ArrowDown"],
      ["list", "ArrowDown"],
      ["list", "ArrowUp"],
      ["list", "End"],
      ["list", "Home"],
      ["list", "Escape"],
      ["trigger", "ArrowUp"],
      ["list", "ArrowUp"],
      ["list", "ArrowDown"],
    ];
    for (const [on, key] of steps) {
      if (on === "trigger") await page.locator("#resolution-trigger").focus();
      await page.keyboard.press(key);
      // A scroll by key is drawn with the next frames: a short animation waits for them.
      await page.evaluate(() => document.body.animate([{}, {}], 50).finished);
      assert.equal(await page.evaluate(() => window.scrollY), 40, `${key} on the ${on}`);
    }
  });
});

describe("rows redrawn by a search", () => {
  // Each step redraws the list by typing in the search box (no render), then clicks one
  // control of one row: the row must answer with its own name.
  const steps = [
    { search: "ter", rows: ["Outer Wilds"], click: "heart", row: "Outer Wilds" },
    { search: "TE", rows: ["Celeste", "Outer Wilds"], click: "play", row: "Celeste" },
    { search: "", rows: ["Hades", "Celeste", "Outer Wilds"], click: "heart", row: "Celeste" },
    { search: "ha", typed: true, rows: ["Hades"], click: "play", row: "Hades" },
    { search: "zzz", rows: [] },
    { search: "", rows: ["Hades", "Celeste", "Outer Wilds"], click: "play", row: "Outer Wilds" },
    { favoritesOnly: true, search: "l", rows: ["Celeste", "Outer Wilds"], click: "heart", row: "Outer Wilds" },
    { search: "e", rows: ["Celeste", "Outer Wilds"], click: "play", row: "Celeste" },
  ];
  test("hearts and Play buttons answer after every redraw", async () => {
    const { page, bridge } = await openPage("Library", {
      player_status: playerStatus({ favorites: ["Celeste", "Outer Wilds"] }),
      check_seat: ["Hades", "Celeste", "Outer Wilds"],
      toggle_favorite: null,
      play: null,
    });
    await page.getByRole("button", { name: "Refresh", exact: true }).click();
    await page.locator("#game-rows li").first().waitFor();
    const search = page.locator("#search");
    for (const { favoritesOnly, search: text, typed, rows: shown, click, row } of steps) {
      const step = `search ${JSON.stringify(text)}${favoritesOnly ? " among favourites" : ""}`;
      if (favoritesOnly) await page.locator("#favorites").click();
      if (typed) {
        await search.fill("");
        await search.pressSequentially(text);
      } else {
        await search.fill(text);
      }
      assert.deepEqual(await rows(page), shown, step);
      if (!click) continue;
      await settled(page);
      const from = bridge.calls.length;
      const control = click === "heart" ? `[data-favorite="${row}"]` : `[data-game="${row}"]`;
      await page.locator(`#game-rows li:has(> span:text-is("${row}")) ${control}`).click();
      await settled(page);
      const command = click === "heart" ? "toggle_favorite" : "play";
      assert.deepEqual(sentSince(bridge, from), [[command, { game: row }], ["player_status", {}]], `${step}: ${click} ${row}`);
    }
  });
});

describe("login fields", () => {
  // Every attribute of the two fields, exactly.
  const fields = [
    {
      label: "Username",
      attributes: { type: "text", name: "username", autocomplete: "username", maxlength: "32", required: "", spellcheck: "false", value: "" },
    },
    {
      label: "Sign-in code",
      attributes: { type: "password", name: "key", autocomplete: "one-time-code", maxlength: "32", required: "" },
    },
  ];
  // What the web view lets through: the fields left empty are refused before anything is sent.
  const submissions = [
    { username: "", code: "", by: "click", refused: ["username", "key"] },
    { username: "mara", code: "", by: "click", refused: ["key"] },
    { username: "", code: "4821", by: "Enter", refused: ["username"] },
    { username: "mara", code: "4821", by: "Enter", refused: [] },
  ];
  test("carry their attributes, and empty fields are refused before anything is sent", async () => {
    const { page, bridge } = await openUi(
      playerAnswers({ account_restore: null, account_login: fail("Invalid username or sign-in code.") }),
    );
    await page.getByRole("heading", { name: "Sign in", level: 1, exact: true }).waitFor();
    for (const { label, attributes } of fields) {
      const shown = await page
        .getByLabel(label, { exact: true })
        .evaluate((input) => Object.fromEntries(input.getAttributeNames().map((name) => [name, input.getAttribute(name)])));
      assert.deepEqual(shown, attributes, label);
    }
    for (const { username, code, by, refused } of submissions) {
      const name = `${JSON.stringify(username)} and ${JSON.stringify(code)} by ${by}`;
      await page.getByLabel("Username", { exact: true }).fill(username);
      await page.getByLabel("Sign-in code", { exact: true }).fill(code);
      const invalid = await page.locator("form#login input:invalid").evaluateAll((inputs) => inputs.map((input) => input.name));
      assert.deepEqual(invalid, refused, name);
      if (by === "click") await page.getByRole("button", { name: "Sign in", exact: true }).click();
      else await page.getByLabel("Sign-in code", { exact: true }).press("Enter");
      await settled(page);
      assert.deepEqual(
        bridge.callsOf("account_login").map((call) => call.args),
        refused.length ? [] : [{ username, accessKey: code }],
        name,
      );
    }
  });
});

// The page's choices as the page shows them: [option, value stored].
async function shownPreferences(page) {
  return page.evaluate(() => {
    const pressed = (attribute) => document.querySelector(`[${attribute}][aria-pressed="true"]`)?.getAttribute(attribute);
    const checked = (key) => document.querySelector(`[data-switch="${key}"]`)?.getAttribute("aria-checked") === "true";
    return {
      resolution: document.querySelector('[data-resolution][aria-selected="true"]')?.dataset.resolution ?? null,
      bitrate: Number(pressed("data-bitrate")) * 1000,
      stats: checked("stats"),
      controllers: checked("controllers"),
      limitFps: pressed("data-limit-fps") === "true",
      windowed: pressed("data-windowed") === "true",
    };
  });
}

describe("settings choices", () => {
  const rowsInOrder = ["Resolution", "Frame rate", "Bitrate", "Window mode", "Performance overlay", "Multiple controllers"];
  // Each choice list in the order the page offers it, with the value each choice stores.
  const choices = [
    { group: "Frame rate", key: "limitFps", options: [["Up to 60 FPS", false], ["Limit to 30", true]] },
    {
      group: "Bitrate",
      key: "bitrate",
      options: [["10 Mb/s", 10000], ["15 Mb/s", 15000], ["20 Mb/s", 20000], ["25 Mb/s", 25000]],
    },
    { group: "Window mode", key: "windowed", options: [["Fullscreen", false], ["Windowed", true]] },
    {
      group: "Resolution",
      key: "resolution",
      options: [["1280 × 720", "1280x720"], ["1366 × 768", "1366x768"], ["1920 × 1080", "1920x1080"]],
    },
  ];
  test("every list in its order; each choice stores its own value", async () => {
    const { page, bridge } = await openPage("Settings", { set_preferences: null });
    assert.deepEqual(await page.locator("nav button").allTextContents(), ["Desktop", "Library", "Activity", "Settings"]);
    assert.deepEqual(await page.locator(".setting h2").allTextContents(), rowsInOrder);
    const list = page.getByRole("listbox", { name: "Resolution", exact: true });
    for (const { group, key, options } of choices) {
      const inList = group === "Resolution";
      if (inList) await page.locator("#resolution-trigger").click();
      const scope = inList ? list : page.getByRole("group", { name: group, exact: true });
      const offered = await scope.getByRole(inList ? "option" : "button").evaluateAll((buttons) =>
        buttons.map((button) => button.textContent),
      );
      assert.deepEqual(offered, options.map(([label]) => label), `${group} in order`);
      if (inList) await page.keyboard.press("Escape");
      for (const [label, value] of options) {
        if (inList) await page.locator("#resolution-trigger").click();
        await scope.getByRole(inList ? "option" : "button", { name: label, exact: true }).click();
        assert.equal((await shownPreferences(page))[key], value, `${label} shown`);
        await page.getByRole("button", { name: "Save settings", exact: true }).click();
        await settled(page);
        assert.equal(bridge.callsOf("set_preferences").at(-1).args.preferences[key], value, `${label} stored`);
      }
    }
  });

  // Clicks on the same control in a row, by pointer or keyboard: a switch flips at every
  // click, a segment or an option stays chosen. After each step the page shows `then`.
  const start = preferences();
  const clicks = [
    { how: "click", on: ["switch", "Performance overlay"], then: { stats: true } },
    { how: "click", on: ["switch", "Performance overlay"], then: { stats: false } },
    { how: "dblclick", on: ["switch", "Multiple controllers"], then: { controllers: true } },
    { how: "click", on: ["switch", "Multiple controllers"], then: { controllers: false } },
    { how: "Space", on: ["switch", "Performance overlay"], then: { stats: true } },
    { how: "Enter", on: ["switch", "Multiple controllers"], then: { controllers: true } },
    { how: "dblclick", on: ["button", "15 Mb/s"], then: { bitrate: 15000 } },
    { how: "click", on: ["button", "15 Mb/s"], then: { bitrate: 15000 } },
    { how: "dblclick", on: ["button", "Limit to 30"], then: { limitFps: true } },
    { how: "dblclick", on: ["button", "Windowed"], then: { windowed: true } },
    { how: "Space", on: ["button", "Windowed"], then: { windowed: true } },
    { how: "dblclick", on: ["button", "Fullscreen"], then: { windowed: false } },
    { how: "choose", on: ["option", "1920 × 1080"], then: { resolution: "1920x1080" } },
    { how: "choose", on: ["option", "1920 × 1080"], then: { resolution: "1920x1080" } },
  ];
  test("a switch flips at each click; a chosen segment or option stays chosen", async () => {
    const { page, bridge } = await openPage("Settings", { set_preferences: null });
    let expected = { ...start };
    for (const { how, on: [role, name], then } of clicks) {
      const control = page.getByRole(role, { name, exact: true });
      if (how === "choose") {
        await page.locator("#resolution-trigger").click();
        await control.click();
      } else if (how === "click" || how === "dblclick") {
        await control[how]();
      } else {
        await control.press(how);
      }
      expected = { ...expected, ...then };
      assert.deepEqual(await shownPreferences(page), expected, `${how} on ${name}`);
    }
    assert.equal(bridge.callsOf("set_preferences").length, 0, "the controls send nothing");
    const from = bridge.calls.length;
    await page.getByRole("button", { name: "Save settings", exact: true }).click();
    await settled(page);
    assert.deepEqual(sentSince(bridge, from), [["set_preferences", { preferences: expected }], ["player_status", {}]]);
  });
});

// A key pressed twice on a control that redraws the page: the redrawn control keeps the
// keyboard focus and its ring, so the second press acts on it again. `state` reads in the
// page what each press changed; `after` is what it reads after the first and the second.
describe("keyboard focus across a redraw", () => {
  const loaded = async (page) => {
    await page.getByRole("button", { name: "Refresh", exact: true }).click();
    await page.locator("#game-rows li").first().waitFor();
  };
  const cases = [
    { on: "a segment", page: "Settings", control: '[data-bitrate="10"]', key: "Space", state: "aria-pressed", after: ["true", "true"] },
    { on: "a segment", page: "Settings", control: '[data-windowed="true"]', key: "Enter", state: "aria-pressed", after: ["true", "true"] },
    { on: "a segment", page: "Settings", control: '[data-limit-fps="true"]', key: "Space", state: "aria-pressed", after: ["true", "true"] },
    { on: "a segment", page: "Settings", control: '[data-limit-fps="false"]', key: "Enter", state: "aria-pressed", after: ["true", "true"] },
    { on: "a switch", page: "Settings", control: '[data-switch="stats"]', key: "Enter", state: "aria-checked", after: ["true", "false"] },
    { on: "a switch", page: "Settings", control: '[data-switch="controllers"]', key: "Space", state: "aria-checked", after: ["false", "true"] },
    { on: "a navigation entry", page: "Desktop", control: 'nav [data-route="Settings"]', key: "Enter", state: "aria-current", after: ["page", "page"] },
    { on: "Favorites", page: "Library", reach: loaded, control: "#favorites", key: "Space", state: "aria-pressed", after: ["true", "false"] },
    // Buttons that run a task are disabled while it runs, and get the focus back at its end.
    { on: "Refresh", page: "Library", control: '[data-action="library"]', key: "Enter", calls: "check_seat" },
    { on: "a heart", page: "Library", reach: loaded, control: '[data-favorite="Celeste"]', key: "Space", calls: "toggle_favorite" },
  ];
  for (const { on, page: name, reach, control, key, state, after, calls } of cases) {
    test(`${key} twice on ${on} (${control})`, async () => {
      const { page, bridge } = await openPage(name, { check_seat: ["Hades", "Celeste"], toggle_favorite: null });
      if (reach) await reach(page);
      // Reached by the keyboard, so that the focus ring shows.
      await page.locator(control).focus();
      await page.keyboard.press("Shift");
      const focus = () =>
        page.evaluate((selector) => {
          const element = document.activeElement;
          return { on: element?.matches(selector) ?? false, ring: element?.matches(":focus-visible") ?? false };
        }, control);
      for (const press of [0, 1]) {
        await page.keyboard.press(key);
        if (calls) {
          await until(() => bridge.callsOf(calls).length === press + 1, `${calls} sent`);
          await settled(page);
          await until(() => page.locator(control).isEnabled(), "the control back");
        } else {
          assert.equal(await page.locator(control).getAttribute(state), after[press], `${on} after press ${press + 1}`);
        }
        assert.deepEqual(await focus(), { on: true, ring: true }, `the focus after press ${press + 1}`);
      }
      if (calls) assert.equal(bridge.callsOf(calls).length, 2);
    });
  }

  test("a click on a control that redraws keeps the focus on it, without a ring", async () => {
    const { page } = await openPage("Settings", {});
    await page.locator('[data-bitrate="15"]').click();
    assert.deepEqual(
      await page.evaluate(() => [document.activeElement?.dataset.bitrate, document.activeElement?.matches(":focus-visible")]),
      ["15", false],
    );
  });

  test("typing in the search box while Refresh's answer arrives keeps the focus and the caret", async () => {
    const answer = deferred();
    const { page } = await openPage("Library", { check_seat: () => answer.promise });
    await page.getByRole("button", { name: "Refresh", exact: true }).click();
    await page.locator("#search").click();
    await page.keyboard.type("Hes");
    await page.keyboard.press("ArrowLeft");
    await page.keyboard.press("ArrowLeft");
    answer.resolve(["Hades", "Celeste"]);
    await until(() => page.getByRole("button", { name: "Refresh", exact: true }).isEnabled(), "the answer");
    await page.keyboard.type("ad");
    assert.equal(await page.locator("#search").inputValue(), "Hades");
    assert.deepEqual(await rows(page), ["Hades"]);
    assert.equal(await page.evaluate(() => document.activeElement?.id), "search");
  });

  test("the focus stays in the sign-in code field through a refused sign-in", async () => {
    const { page } = await openUi(playerAnswers({ account_restore: null, account_login: fail("The sign-in code is not valid.") }));
    await page.getByLabel("Username").fill("mara");
    await page.getByLabel("Sign-in code").fill("1234");
    await page.keyboard.press("Enter");
    await until(async () => (await notice(page))?.failed, "failure");
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("name")), "key");
  });
});
