// Where the keyboard is, as the user's hand meets it: the Tab order of every page, the
// focus, the caret and the selection across a redraw, the page's scroll when the focus is
// given back, and the resolution list around a redraw.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import {
  NARROW,
  account,
  deferred,
  fail,
  hostAnswers,
  notice,
  openUi,
  playerAnswers,
  playerStatus,
  preferences,
  seat,
  settled,
  until,
  useBrowser,
  heading,
  openPage,
} from "./support/harness.mjs";

useBrowser();

const THREE = ["Hades", "Celeste", "Outer Wilds"];

async function loadLibrary(page) {
  await page.getByRole("button", { name: "Refresh", exact: true }).click();
  await page.locator("#game-rows li").first().waitFor();
  await until(() => page.getByRole("button", { name: "Refresh", exact: true }).isEnabled(), "the answer");
}

// The control that has the keyboard focus, by the name the user reads or hears; null when
// the focus is on no control (the page's body, or outside the page).
function focusedName(page) {
  return page.evaluate(() => {
    const element = document.activeElement;
    if (!element || element === document.body) return null;
    return element.getAttribute("aria-label") ?? element.labels?.[0]?.textContent.trim() ?? element.textContent.trim();
  });
}

// One whole round of Tab presses from the top of the page to its end, as names.
async function tabOrder(page) {
  await page.evaluate(() => document.activeElement?.blur());
  // On to the end of the order first (past its last stop the focus leaves the page) ...
  for (let presses = 0; ; presses += 1) {
    assert.ok(presses < 80, "the focus never leaves the page");
    await page.keyboard.press("Tab");
    if ((await focusedName(page)) === null) break;
  }
  // ... then from the top.
  const order = [];
  for (;;) {
    await page.keyboard.press("Tab");
    const name = await focusedName(page);
    if (name === null) return order;
    order.push(name);
    assert.ok(order.length < 80, "the Tab order never ends");
  }
}

// The focus is on `locator`'s element, with its ring shown (as after a key).
function focusOn(locator) {
  return locator.evaluate((element) => ({ on: element === document.activeElement, ring: element.matches(":focus-visible") }));
}

// Reaches a control by the keyboard's focus, so that it shows its ring.
async function keyboardFocus(page, locator) {
  await locator.focus();
  await page.keyboard.press("Shift");
}

describe("the Tab order of each page", () => {
  const player = ["Desktop", "Library", "Activity", "Settings", "Sign out"];
  const cases = [
    { screen: "login", answers: playerAnswers({ account_restore: null }), order: ["Username", "Sign-in code", "Sign in"] },
    { screen: "Desktop with a desktop", page: "Desktop", order: [...player, "Connect"] },
    { screen: "Desktop without a seat", page: "Desktop", answers: { account_restore: account({ seat: null }) }, order: [...player, "Check again"] },
    { screen: "Library without games", page: "Library", answers: { account_restore: account({ seat: seat({ games: [] }) }) }, order: player },
    {
      screen: "Library with one game, before Refresh",
      page: "Library",
      answers: { account_restore: account({ seat: seat({ games: ["Hades"] }) }) },
      order: [...player, "Search games", "Favorites", "Refresh"],
    },
    {
      screen: "Library with one game",
      page: "Library",
      answers: { account_restore: account({ seat: seat({ games: ["Hades"] }) }), check_seat: ["Hades"] },
      loaded: true,
      order: [...player, "Search games", "Favorites", "Refresh", "Favorite Hades", "Play"],
    },
    {
      screen: "Library with many games",
      page: "Library",
      answers: { check_seat: THREE },
      loaded: true,
      order: [
        ...player,
        "Search games",
        "Favorites",
        "Refresh",
        ...THREE.flatMap((game) => [`Favorite ${game}`, "Play"]),
      ],
    },
    { screen: "Activity", page: "Activity", answers: { player_status: playerStatus({ recentGames: ["Hades"] }) }, order: player },
    {
      screen: "Settings",
      page: "Settings",
      order: [
        ...player,
        "Resolution, 1366 × 768",
        "Up to 60 FPS",
        "Limit to 30",
        "10 Mb/s",
        "15 Mb/s",
        "20 Mb/s",
        "25 Mb/s",
        "Fullscreen",
        "Windowed",
        "Performance overlay",
        "Multiple controllers",
        "Save settings",
      ],
    },
    { screen: "Host", answers: hostAnswers(), order: ["Host", "Account", "Open Duo Manager", "Refresh"] },
    { screen: "Account", answers: hostAnswers(), host: "Account", order: ["Host", "Account", "Generate code"] },
  ];
  for (const { screen, answers, page: name, host, loaded, order } of cases) {
    test(`the ${screen} screen`, async () => {
      let page;
      if (name) {
        ({ page } = await openPage(name, answers));
      } else {
        ({ page } = await openUi(answers));
        await page.locator("h1").waitFor();
        if (host) await page.locator(`nav [data-route="${host}"]`).click();
      }
      if (loaded) await loadLibrary(page);
      assert.deepEqual(await tabOrder(page), order);
    });
  }
});

describe("the focus across a redraw", () => {
  // A seat may list a game twice: each row's controls keep the focus in their own row.
  const twice = ["Hades", "Celeste", "Hades"];
  const redraws = [
    {
      by: "its own task",
      answers: {},
      rounds: [1, 2],
      redraw: async (page, bridge) => {
        const sent = bridge.callsOf("toggle_favorite").length;
        await page.keyboard.press("Space");
        await until(() => bridge.callsOf("toggle_favorite").length === sent + 1, "toggle_favorite sent");
        assert.deepEqual(bridge.callsOf("toggle_favorite").at(-1).args, { game: "Hades" });
        await settled(page);
        await until(() => page.locator("[data-favorite]").nth(2).isEnabled(), "the hearts back");
      },
    },
    {
      by: "the status poll at a stream's end",
      answers: { player_status: playerStatus({ activeGame: "Hades" }) },
      rounds: [1],
      redraw: async (page, bridge) => {
        bridge.set("player_status", playerStatus());
        await page.clock.runFor(1300);
        await until(() => page.locator("[data-game]").first().isEnabled(), "the stream's end drawn");
      },
    },
  ];
  for (const { by, answers, rounds, redraw } of redraws) {
    test(`the heart of the second of two rows of the same name keeps the focus, redrawn by ${by}`, async () => {
      const { page, bridge } = await openPage("Library", {
        account_restore: account({ seat: seat({ games: twice }) }),
        check_seat: twice,
        toggle_favorite: null,
        ...answers,
      });
      await loadLibrary(page);
      const heart = page.locator("#game-rows li").nth(2).locator("[data-favorite]");
      await keyboardFocus(page, heart);
      for (const round of rounds) {
        await redraw(page, bridge);
        assert.deepEqual(await focusOn(heart), { on: true, ring: true }, `after redraw ${round}`);
      }
    });
  }

  // A task's button is disabled while the task runs and gets the focus back at its end,
  // whether the task succeeded or failed.
  const tasks = [
    { task: "the Library's Refresh", page: "Library", control: (page) => page.locator('[data-action="library"]'), command: "check_seat", answer: THREE },
    {
      task: "a heart",
      page: "Library",
      loaded: true,
      control: (page) => page.getByRole("button", { name: "Favorite Celeste", exact: true }),
      command: "toggle_favorite",
      answer: null,
    },
    {
      task: "the heart of the second of two same-named rows",
      page: "Library",
      answers: { account_restore: account({ seat: seat({ games: ["Hades", "Hades"] }) }), check_seat: ["Hades", "Hades"] },
      loaded: true,
      control: (page) => page.locator("[data-favorite]").nth(1),
      command: "toggle_favorite",
      answer: null,
    },
    { task: "Save settings", page: "Settings", control: (page) => page.locator('[data-action="save"]'), command: "set_preferences", answer: null },
    {
      task: "Check again",
      page: "Desktop",
      answers: { account_restore: account({ seat: null }) },
      control: (page) => page.locator('[data-action="refresh-account"]'),
      command: "account_restore",
      answer: account({ seat: null }),
    },
    { task: "the Host page's Refresh", host: true, control: (page) => page.locator('[data-action="host-refresh"]'), command: "host_status", answer: hostAnswers().host_status },
  ];
  for (const { task, page: name, host, answers = {}, loaded, control, command, answer } of tasks) {
    for (const outcome of ["succeeds", "fails"]) {
      test(`Enter on ${task}: the focus is back on it when the task ${outcome}`, async () => {
        const held = deferred();
        const base = { check_seat: THREE, toggle_favorite: null, ...answers };
        let session;
        if (host) {
          session = await openUi(hostAnswers());
          await heading(session.page, "Host");
        } else {
          session = await openPage(name, base);
        }
        const { page, bridge } = session;
        if (loaded) await loadLibrary(page);
        bridge.set(command, () => held.promise);
        const sent = bridge.callsOf(command).length;
        await keyboardFocus(page, control(page));
        await page.keyboard.press("Enter");
        await until(() => bridge.callsOf(command).length === sent + 1, `${command} sent`);
        assert.ok(await control(page).isDisabled(), "disabled while the task runs");
        held.resolve(outcome === "fails" ? fail("Tavrin could not reach the gaming PC.") : answer);
        await until(() => control(page).isEnabled(), "the task's end");
        await settled(page);
        assert.equal((await notice(page)).failed, outcome === "fails");
        assert.deepEqual(await focusOn(control(page)), { on: true, ring: true });
      });
    }
  }

  // The search box through a redraw (Refresh's answer arriving while the user types): the
  // caret or the selection stays where the user left it, and the next keys act from there.
  const typed = "Celes";
  const carets = [
    { where: "the caret at the end", keys: [], selection: [5, 5], next: ["t", "e"], value: "Celeste" },
    { where: "the caret inside the text", keys: ["ArrowLeft", "ArrowLeft"], selection: [3, 3], next: ["X"], value: "CelXes" },
    { where: "the caret at the start", keys: ["Home"], selection: [0, 0], next: ["X"], value: "XCeles" },
    { where: "the whole text selected", keys: ["Control+A"], selection: [0, 5], next: ["H", "a"], value: "Ha" },
    {
      where: "a part selected backwards",
      keys: ["Shift+ArrowLeft", "Shift+ArrowLeft"],
      selection: [3, 5, "backward"],
      next: ["Shift+ArrowLeft", "X"],
      value: "CeX",
    },
    {
      where: "a part selected forwards",
      keys: ["Home", "Shift+ArrowRight", "Shift+ArrowRight"],
      selection: [0, 2, "forward"],
      next: ["Shift+ArrowRight", "X"],
      value: "Xes",
    },
  ];
  for (const { where, keys, selection, next, value } of carets) {
    test(`the search box keeps ${where} through a redraw`, async () => {
      const answer = deferred();
      const { page } = await openPage("Library", { check_seat: () => answer.promise });
      const search = page.locator("#search");
      await page.getByRole("button", { name: "Refresh", exact: true }).click();
      await search.click();
      await page.keyboard.type(typed);
      for (const key of keys) await page.keyboard.press(key);
      const shown = () =>
        search.evaluate((input) => [input === document.activeElement, input.selectionStart, input.selectionEnd, input.selectionDirection]);
      const before = await shown();
      assert.deepEqual(before.slice(0, 3), [true, ...selection.slice(0, 2)], "before the redraw");
      if (selection[2]) assert.equal(before[3], selection[2]);
      answer.resolve(THREE);
      await until(() => page.getByRole("button", { name: "Refresh", exact: true }).isEnabled(), "the answer");
      assert.deepEqual(await shown(), before, "after the redraw");
      for (const key of next) await page.keyboard.press(key);
      assert.equal(await search.inputValue(), value);
    });
  }

  // A redraw while the focused control is scrolled out of sight gives the focus back
  // without moving the page.
  const scrolled = [
    {
      where: "a switch at the foot of Settings, the page scrolled to its top",
      page: "Settings",
      answers: {},
      control: '[data-switch="controllers"]',
      scroll: async (page) => {
        await page.evaluate(() => window.scrollTo(0, 0));
      },
    },
    {
      where: "the search box, the page scrolled down the game list",
      page: "Library",
      answers: {
        account_restore: account({ seat: seat({ games: Array.from({ length: 30 }, (_, i) => `Game ${i + 1}`) }) }),
        check_seat: Array.from({ length: 30 }, (_, i) => `Game ${i + 1}`),
      },
      loaded: true,
      control: "#search",
      scroll: async (page) => {
        await page.mouse.move(400, 300);
        await page.mouse.wheel(0, 700);
        await until(async () => (await page.evaluate(() => window.scrollY)) > 300, "scrolled");
      },
    },
  ];
  for (const { where, page: name, answers, loaded, control, scroll } of scrolled) {
    test(`the page stays where it was scrolled: ${where}`, async () => {
      const { page, bridge } = await openPage(name, { player_status: playerStatus({ activeGame: "Desktop" }), ...answers }, { viewport: NARROW });
      if (loaded) await loadLibrary(page);
      await keyboardFocus(page, page.locator(control));
      await scroll(page);
      // A scroll is drawn with the next frames: a short animation waits for them.
      const frames = () => page.evaluate(() => document.body.animate([{}, {}], 50).finished);
      await frames();
      const at = await page.evaluate(() => window.scrollY);
      assert.equal(await page.locator(control).evaluate((element) => element.getBoundingClientRect().bottom < 0 || element.getBoundingClientRect().top > window.innerHeight), true, "out of sight");
      // The stream's end, noticed by the poll, redraws the page.
      const workspace = await page.locator(".workspace").elementHandle();
      bridge.set("player_status", playerStatus());
      await page.clock.runFor(1300);
      await until(() => workspace.evaluate((element) => !element.isConnected), "the redraw");
      await frames();
      assert.equal(await page.evaluate((selector) => document.activeElement?.matches(selector), control), true, "the focus kept");
      assert.equal(await page.evaluate(() => window.scrollY), at);
    });
  }
});

describe("the resolution list as the user meets it", () => {
  // The check mark stands beside the chosen resolution only, as the user sees the open list.
  const marks = [
    { resolution: "1280x720", marked: ["1280 × 720"] },
    { resolution: "1366x768", marked: ["1366 × 768"] },
    { resolution: "1920x1080", marked: ["1920 × 1080"] },
    { resolution: "2560x1440", marked: [] },
  ];
  for (const { resolution, marked } of marks) {
    test(`with ${resolution} stored, the open list marks ${marked.length ? marked[0] : "nothing"}`, async () => {
      const { page } = await openPage("Settings", { player_status: playerStatus({ preferences: preferences({ resolution }) }) });
      await page.locator("#resolution-trigger").click();
      const shown = await page.getByRole("option").evaluateAll((options) =>
        options
          .filter((option) => {
            const mark = option.querySelector("svg");
            return mark !== null && mark.checkVisibility() && mark.getBoundingClientRect().width > 0;
          })
          .map((option) => option.textContent),
      );
      assert.deepEqual(shown, marked);
    });
  }

  // A redraw while the list is open (an answer arriving, the poll) leaves it open, as the
  // trigger says, with the focus on the option where it was.
  const redraws = [
    {
      by: "Save settings' answer",
      answers: {},
      before: async (page, bridge, held) => {
        bridge.set("set_preferences", () => held.promise);
        await page.getByRole("button", { name: "Save settings", exact: true }).click();
        await until(() => bridge.callsOf("set_preferences").length === 1, "set_preferences sent");
      },
      redraw: async (page, bridge, held) => {
        held.resolve(null);
        await until(async () => (await notice(page))?.text === "Settings saved.", "saved");
      },
    },
    {
      by: "the status poll at a stream's end",
      answers: { player_status: playerStatus({ activeGame: "Desktop" }) },
      redraw: async (page, bridge) => {
        const workspace = await page.locator(".workspace").elementHandle();
        bridge.set("player_status", playerStatus());
        await page.clock.runFor(1300);
        await until(() => workspace.evaluate((element) => !element.isConnected), "the redraw");
      },
    },
  ];
  for (const { by, answers, before, redraw } of redraws) {
    test(`a redraw by ${by} while the list is open keeps it open`, async () => {
      const { page, bridge } = await openPage("Settings", answers);
      const held = deferred();
      if (before) await before(page, bridge, held);
      await page.locator("#resolution-trigger").click();
      await page.keyboard.press("ArrowDown");
      await redraw(page, bridge, held);
      const state = () =>
        page.evaluate(() => ({
          shown: document.getElementById("resolution-list").checkVisibility(),
          expanded: document.getElementById("resolution-trigger").getAttribute("aria-expanded"),
          focus: document.activeElement?.textContent,
        }));
      assert.deepEqual(await state(), { shown: true, expanded: "true", focus: "1920 × 1080" });
      await page.keyboard.press("Escape");
      assert.deepEqual(await state(), { shown: false, expanded: "false", focus: "1366 × 768" });
    });
  }
});
