// The look: every screen is photographed at the window's default and minimum sizes into
// build/ui-screens/, and one measured layout fact per screen is checked (no pixel diff).
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import {
  NARROW,
  WIDE,
  account,
  deferred,
  fail,
  hostAnswers,
  openUi,
  playerAnswers,
  playerStatus,
  screenshot,
  seat,
  until,
  useBrowser,
} from "./support/harness.mjs";

useBrowser();

const LONG_NAME = "The Legend of a Very Long Game Name That Keeps Going Past the Edge of Its Row Again and Again";

function css(page, selector, property) {
  return page.locator(selector).first().evaluate((element, name) => getComputedStyle(element)[name], property);
}

// The pointer's move reaches the page with its next frame, so the hover state is awaited
// before any style is read.
async function hover(locator, options) {
  await locator.hover(options);
  await until(() => locator.evaluate((element) => element.matches(":hover")), "the hover state");
}

function box(page, selector) {
  return page.locator(selector).first().boundingBox();
}

async function heading(page, name) {
  await page.getByRole("heading", { name, level: 1, exact: true }).waitFor();
}

async function go(page, route) {
  await page.locator(`nav [data-route="${route}"]`).click();
  await heading(page, route);
}

// Each screen: how to reach it, and the fact to measure there for a viewport.
const screens = [
  {
    name: "login",
    answers: playerAnswers({ account_restore: null }),
    reach: (page) => heading(page, "Sign in"),
    check: async (page) => {
      assert.equal((await box(page, ".login-panel")).width, 392);
      assert.equal(await css(page, ".button.primary", "backgroundColor"), "rgb(240, 240, 240)");
    },
  },
  {
    name: "desktop",
    answers: playerAnswers(),
    reach: (page) => heading(page, "Desktop"),
    check: async (page, viewport) => {
      assert.equal((await box(page, "aside")).width, viewport === WIDE ? 190 : 143);
      assert.equal((await box(page, "aside")).height, viewport.height);
    },
  },
  {
    name: "library",
    answers: playerAnswers({
      account_restore: account({ seat: seat({ games: ["Hades", "Celeste", LONG_NAME] }) }),
      player_status: playerStatus({ favorites: ["Celeste"] }),
      check_seat: ["Hades", "Celeste", LONG_NAME],
    }),
    reach: async (page) => {
      await go(page, "Library");
      await page.getByRole("button", { name: "Refresh", exact: true }).click();
      await page.locator(".game-rows li").nth(2).waitFor();
    },
    check: async (page) => {
      assert.ok((await box(page, "#search")).width <= 290);
      const favourite = await css(page, '[aria-label="Favorite Celeste"] svg', "fill");
      const other = await css(page, '[aria-label="Favorite Hades"] svg', "fill");
      assert.deepEqual([favourite, other], ["rgb(204, 204, 204)", "none"]);
      await page.locator("#favorites").click();
      assert.equal(await css(page, "#favorites", "borderTopColor"), "rgb(90, 90, 90)");
      await page.locator("#favorites").click();
      // A long name wraps at its spaces inside its row; the buttons keep their size on one line.
      const name = await box(page, ".game-rows li:nth-child(3) > span");
      const actions = await box(page, ".game-rows li:nth-child(3) .row-actions");
      const row = await box(page, ".game-rows li:nth-child(3)");
      assert.ok(name.height > 30, `name height ${name.height}`);
      assert.equal(actions.height, 36);
      assert.ok(name.x + name.width <= actions.x && actions.x + actions.width <= row.x + row.width);
    },
  },
  {
    name: "activity",
    answers: playerAnswers({ player_status: playerStatus({ recentGames: ["Hades", "Desktop", "Celeste"] }) }),
    reach: (page) => go(page, "Activity"),
    check: async (page, viewport) => {
      assert.equal(await css(page, ".workspace", "paddingLeft"), viewport === WIDE ? "36px" : "20px");
      assert.equal((await box(page, ".game-rows li")).height, 53);
    },
  },
  {
    name: "settings",
    answers: playerAnswers(),
    reach: (page) => go(page, "Settings"),
    check: async (page, viewport) => {
      const width = (await box(page, ".settings")).width;
      if (viewport === WIDE) assert.equal(width, 760);
      else assert.ok(width < 760);
      const unit = await css(page, "[data-bitrate] span", "display");
      assert.equal(unit, viewport === WIDE ? "inline" : "none");
    },
  },
  {
    name: "settings-resolution-open",
    answers: playerAnswers(),
    reach: async (page) => {
      await go(page, "Settings");
      await page.locator("#resolution-trigger").click();
    },
    check: async (page) => {
      const select = await box(page, "#resolution-select");
      const list = await box(page, "#resolution-list");
      assert.equal(list.y, select.y + select.height + 5);
      assert.equal(list.x + list.width, select.x + select.width);
    },
  },
  {
    name: "host",
    answers: hostAnswers(),
    reach: (page) => heading(page, "Host"),
    check: async (page, viewport) => {
      const sidebar = viewport === WIDE ? 190 : 143;
      assert.equal((await box(page, ".workspace")).width, viewport.width - sidebar);
      assert.equal(await css(page, ".button.primary", "backgroundColor"), "rgb(240, 240, 240)");
    },
  },
  {
    name: "account-code",
    answers: hostAnswers({ host_sign_in_code: "042917" }),
    reach: async (page) => {
      await go(page, "Account");
      await page.getByRole("button", { name: "Generate code", exact: true }).click();
      await page.locator("#sign-in-code").waitFor();
    },
    check: async (page) => {
      assert.equal(await css(page, "#sign-in-code", "fontSize"), "13px");
      assert.equal((await box(page, ".setting")).height, 65);
    },
  },
  {
    name: "failure-notice",
    answers: hostAnswers(),
    reach: async (page, session) => {
      await heading(page, "Host");
      session.bridge.set("host_status", fail("Windows could not query the DuoStream services."));
      await page.getByRole("button", { name: "Refresh", exact: true }).click();
      await page.locator(".notice.failure").waitFor();
    },
    check: async (page) => {
      assert.equal(await css(page, ".notice", "borderTopColor"), "rgb(102, 102, 102)");
      assert.equal(await css(page, ".notice", "backgroundColor"), "rgb(24, 24, 24)");
    },
  },
  {
    name: "busy-notice",
    answers: playerAnswers({ play: () => new Promise(() => {}) }),
    reach: async (page) => {
      await heading(page, "Desktop");
      await page.getByRole("button", { name: "Connect", exact: true }).click();
      await page.locator(".notice .spinner").waitFor();
    },
    check: async (page) => {
      assert.equal(await css(page, ".button.primary", "opacity"), "0.55");
      assert.equal(await css(page, ".notice .spinner", "width"), "14px");
    },
  },
  {
    name: "boot-failure",
    answers: hostAnswers({ host_status: fail("Tavrin could not start its host probe.") }),
    reach: (page) => page.getByText("Tavrin could not start its host probe.", { exact: true }).waitFor(),
    check: async (page) => {
      const text = await page.evaluate(() => {
        const range = document.createRange();
        range.selectNodeContents(document.getElementById("app"));
        const rect = range.getBoundingClientRect();
        return { x: rect.x, y: rect.y };
      });
      assert.deepEqual(text, { x: 0, y: 0 });
    },
  },
];

describe("screens", () => {
  for (const screen of screens) {
    for (const viewport of [WIDE, NARROW]) {
      test(`${screen.name} at ${viewport.width} × ${viewport.height}`, async () => {
        const session = await openUi(screen.answers, { viewport });
        await screen.reach(session.page, session);
        await screenshot(session.page, screen.name);
        await screen.check(session.page, viewport);
      });
    }
  }
});

describe("layout facts", () => {
  test("the workspace stops at 1060 px in a wide window, at the surface's left", async () => {
    const { page } = await openUi(playerAnswers(), { viewport: { width: 1600, height: 900 } });
    await heading(page, "Desktop");
    const workspace = await box(page, ".workspace");
    assert.deepEqual([workspace.x, workspace.width], [190, 1060]);
  });

  const boundary = [
    { width: 720, sidebar: 143, padding: "20px", stage: 177 },
    { width: 721, sidebar: 190, padding: "36px", stage: 225 },
  ];
  for (const { width, sidebar, padding, stage } of boundary) {
    test(`a viewport ${width} px wide uses the ${width <= 720 ? "narrow" : "wide"} values`, async () => {
      const { page } = await openUi(playerAnswers(), { viewport: { width, height: 600 } });
      await heading(page, "Desktop");
      assert.equal((await box(page, "aside")).width, sidebar);
      assert.equal(await css(page, ".workspace", "paddingRight"), padding);
      assert.equal((await box(page, ".monitor")).height, stage);
    });
  }

  test("pointer looks: current page unchanged, primary #d8d8d8, quiet #292929, pressed segment unchanged", async () => {
    const { page } = await openUi(playerAnswers());
    await heading(page, "Desktop");
    await hover(page.locator('nav [aria-current="page"]'));
    assert.equal(await css(page, 'nav [aria-current="page"]', "backgroundColor"), "rgb(35, 35, 35)");
    assert.equal(await css(page, 'nav [aria-current="page"]', "borderTopColor"), "rgb(46, 46, 46)");
    await hover(page.getByRole("button", { name: "Connect", exact: true }));
    assert.equal(await css(page, ".button.primary", "backgroundColor"), "rgb(216, 216, 216)");
    await hover(page.getByRole("button", { name: "Sign out", exact: true }));
    assert.equal(await css(page, ".button.quiet", "backgroundColor"), "rgb(41, 41, 41)");
    await go(page, "Settings");
    await hover(page.getByRole("button", { name: "20 Mb/s", exact: true }));
    assert.equal(await css(page, '[data-bitrate="20"]', "backgroundColor"), "rgb(238, 238, 238)");
    assert.equal(await css(page, '[data-bitrate="20"]', "color"), "rgb(18, 18, 18)");
    await hover(page.getByRole("button", { name: "10 Mb/s", exact: true }));
    assert.equal(await css(page, '[data-bitrate="10"]', "backgroundColor"), "rgb(35, 35, 35)");
  });

  test("a disabled button does not react to the pointer", async () => {
    const hold = deferred();
    const { page } = await openUi(hostAnswers({ open_duo: () => hold.promise }));
    await heading(page, "Host");
    await page.getByRole("button", { name: "Open Duo Manager", exact: true }).click();
    await until(() => page.getByRole("button", { name: "Refresh", exact: true }).isDisabled(), "disabled");
    await hover(page.getByRole("button", { name: "Refresh", exact: true }), { force: true });
    assert.equal(await css(page, '[data-action="host-refresh"]', "backgroundColor"), "rgb(23, 23, 23)");
    assert.equal(await css(page, '[data-action="host-refresh"]', "cursor"), "default");
    hold.resolve(null);
  });

  test("no scrollbar takes room, and the sidebar stays while the page scrolls", async () => {
    const games = Array.from({ length: 30 }, (_, i) => `Game ${i + 1}`);
    const { page } = await openUi(
      playerAnswers({ account_restore: account({ seat: seat({ games }) }), check_seat: games }),
      { viewport: NARROW },
    );
    await go(page, "Library");
    await page.getByRole("button", { name: "Refresh", exact: true }).click();
    await page.locator(".game-rows li").nth(29).waitFor();
    assert.equal(await page.evaluate(() => window.innerWidth - document.documentElement.clientWidth), 0);
    await page.mouse.move(400, 300);
    await page.mouse.wheel(0, 600);
    await until(async () => (await page.evaluate(() => window.scrollY)) > 0, "scrolled");
    assert.equal((await box(page, "aside")).y, 0);
    assert.ok((await box(page, "header")).y < 0);
  });
});
