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
  preferences,
  screenshot,
  seat,
  until,
  useBrowser,
  heading,
} from "./support/harness.mjs";

useBrowser();

const LONG_NAME = "The Legend of a Very Long Game Name That Keeps Going Past the Edge of Its Row Again and Again";

// A computed style as the page draws it; a custom property by its name ("--muted").
function css(page, selector, property) {
  return page
    .locator(selector)
    .first()
    .evaluate(
      (element, name) =>
        name.startsWith("--") ? getComputedStyle(element).getPropertyValue(name).trim() : getComputedStyle(element)[name],
      property,
    );
}

const MUTED = "rgb(166, 166, 166)";
const TEXT = "rgb(245, 245, 245)";
const LINE = "rgb(44, 44, 44)";

// Style facts of the frame around every page, each [selector, property, value], or with
// { wide, narrow } where the narrow window differs.
const frameStyles = [
  [":root", "--text", "#f5f5f5"],
  [":root", "--muted", "#a6a6a6"],
  [":root", "--line", "#2c2c2c"],
  [":root", "--hover", "#232323"],
  [":root", "backgroundColor", "rgb(9, 9, 9)"],
  [":root", "color", TEXT],
  [":root", "colorScheme", "dark"],
  ["body", "fontSize", "14px"],
  ["body", "marginTop", "0px"],
  ["h1", "fontSize", "35px"],
  ["h1", "fontWeight", "675"],
  ["h1", "letterSpacing", "-1.82px"],
  ["h1", "lineHeight", "39.2px"],
  ["aside", "backgroundColor", "rgb(14, 14, 14)"],
  ["aside", "borderRightColor", "rgb(35, 35, 35)"],
  ["aside", "paddingTop", "24px"],
  ["aside", "paddingLeft", { wide: "14px", narrow: "9px" }],
  ["aside", "paddingRight", { wide: "14px", narrow: "9px" }],
  [".brand", "fontSize", "23px"],
  [".brand", "fontWeight", "720"],
  [".brand", "letterSpacing", "-1.38px"],
  ["nav", "marginTop", "34px"],
  ["nav button:not([aria-current])", "color", MUTED],
  ["nav button:not([aria-current])", "backgroundColor", "rgba(0, 0, 0, 0)"],
  ["nav button", "minHeight", "40px"],
  ["nav button", "borderTopLeftRadius", "8px"],
  ["nav button svg", "width", "18px"],
  ["nav [aria-current]", "backgroundColor", "rgb(35, 35, 35)"],
  ["nav [aria-current]", "color", "rgb(255, 255, 255)"],
  ["nav [aria-current]", "borderTopColor", "rgb(46, 46, 46)"],
  ["header", "height", "58px"],
  ["header", "fontSize", "13px"],
  ["header", "color", MUTED],
  ["header", "borderBottomColor", "rgb(34, 34, 34)"],
  ["header", "paddingLeft", { wide: "32px", narrow: "20px" }],
  ["header", "paddingRight", { wide: "32px", narrow: "20px" }],
  [".workspace", "paddingTop", "38px"],
  [".workspace", "paddingBottom", "56px"],
  [".workspace", "paddingLeft", { wide: "36px", narrow: "20px" }],
];

// The player frame adds the name and the quiet sign-out button to the header.
const playerFrameStyles = [
  ...frameStyles,
  ["header span", "color", MUTED],
  [".button.quiet", "color", "rgb(185, 185, 185)"],
  [".button.quiet", "fontSize", "13px"],
  [".button.quiet", "backgroundColor", "rgba(0, 0, 0, 0)"],
];

// The pointer's move reaches the page with its next frame, and the look's transitions run
// from there (for 0.01 ms under reduced motion, but only once a frame is drawn): both are
// awaited before any style is read.
async function pointerState(locator, hovered) {
  await until(
    () =>
      locator.evaluate(
        (element, want) => element.matches(":hover") === want && element.getAnimations({ subtree: true }).length === 0,
        hovered,
      ),
    hovered ? "the look under the pointer" : "the look at rest",
  );
}

async function hover(locator, options) {
  await locator.hover(options);
  await pointerState(locator, true);
}

function box(page, selector) {
  return page.locator(selector).first().boundingBox();
}

async function go(page, route) {
  await page.locator(`nav [data-route="${route}"]`).click();
  await heading(page, route);
}

// Each screen: how to reach it, and the fact to measure there for a viewport.
const screens = [
  {
    name: "login",
    styles: [
      [".login-brand", "fontSize", "23px"],
      [".login-brand", "fontWeight", "720"],
      [".login-brand", "letterSpacing", "-1.265px"],
      [".login-brand", "top", "25px"],
      [".login-brand", "left", "31px"],
      [".login-panel", "backgroundColor", "rgb(15, 15, 15)"],
      [".login-panel", "borderTopColor", "rgb(40, 40, 40)"],
      [".login-panel", "borderTopLeftRadius", "15px"],
      [".login-panel", "paddingTop", "29px"],
      [".login-panel h1", "fontSize", "35px"],
      [".login-panel h1", "marginBottom", "21px"],
      [".login-form label", "color", "rgb(215, 215, 215)"],
      [".login-form label", "fontWeight", "520"],
      [".login-form input", "fontWeight", "520"],
      [".login-form input", "color", "rgb(255, 255, 255)"],
      [".login-form input", "backgroundColor", "rgb(20, 20, 20)"],
      [".login-form input", "height", "38px"],
      [".login-form .button.primary", "height", "41px"],
      [".login-form .button.primary", "color", "rgb(15, 15, 15)"],
      [".login-form .button.primary", "fontWeight", "660"],
      [".login-form .button.primary svg", "width", "16px"],
    ],
    answers: playerAnswers({ account_restore: null }),
    reach: (page) => heading(page, "Sign in"),
    check: async (page) => {
      assert.equal((await box(page, ".login-panel")).width, 392);
      assert.equal(await css(page, ".button.primary", "backgroundColor"), "rgb(240, 240, 240)");
    },
  },
  {
    name: "desktop",
    styles: [
      ...playerFrameStyles,
      [".heading p", "fontSize", "13px"],
      [".heading p", "color", MUTED],
      [".heading p", "lineHeight", "18.85px"],
      [".desktop-details h2", "fontSize", "16px"],
      [".desktop-details h2", "fontWeight", "610"],
      [".desktop-details h2", "letterSpacing", "-0.24px"],
      [".desktop-details p", "fontSize", "13px"],
      [".desktop-details p", "color", MUTED],
      [".desktop-panel", "backgroundColor", "rgb(17, 17, 17)"],
      [".desktop-panel", "borderTopColor", "rgb(43, 43, 43)"],
      [".monitor-face", "color", "rgb(129, 129, 129)"],
      [".monitor-face svg", "width", "30px"],
      [".monitor", "height", { wide: "225px", narrow: "177px" }],
      [".button.primary", "backgroundColor", "rgb(240, 240, 240)"],
      [".button.primary", "height", "36px"],
    ],
    answers: playerAnswers(),
    reach: (page) => heading(page, "Desktop"),
    check: async (page, viewport) => {
      assert.equal((await box(page, "aside")).width, viewport === WIDE ? 190 : 143);
      assert.equal((await box(page, "aside")).height, viewport.height);
    },
  },
  {
    name: "library",
    styles: [
      ...playerFrameStyles,
      ["#search", "height", "38px"],
      ["#search", "backgroundColor", "rgb(20, 20, 20)"],
      ["#search", "color", "rgb(255, 255, 255)"],
      ["#search", "borderTopColor", LINE],
      ["#favorites", "color", TEXT],
      ["#favorites", "backgroundColor", "rgb(23, 23, 23)"],
      ["#favorites", "borderTopColor", LINE],
      [".game-rows", "borderTopColor", LINE],
      [".game-rows li", "borderBottomColor", LINE],
      [".icon-button svg", "width", "18px"],
    ],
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
      // The search box takes what the buttons leave of its row, up to 290 px.
      const [filters, favoritesButton, refresh] = [await box(page, ".filters"), await box(page, "#favorites"), await box(page, '[data-action="library"]')];
      const rest = filters.width - favoritesButton.width - refresh.width - 16;
      assert.equal((await box(page, "#search")).width, Math.min(290, rest));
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
    styles: [...playerFrameStyles, [".game-rows li", "height", "53px"]],
    answers: playerAnswers({ player_status: playerStatus({ recentGames: ["Hades", "Desktop", "Celeste"] }) }),
    reach: (page) => go(page, "Activity"),
    check: async (page, viewport) => {
      assert.equal(await css(page, ".workspace", "paddingLeft"), viewport === WIDE ? "36px" : "20px");
      assert.equal((await box(page, ".game-rows li")).height, 53);
    },
  },
  {
    name: "settings",
    styles: [
      ...playerFrameStyles,
      [".settings", "width", { wide: "760px", narrow: "437px" }],
      [".settings", "borderTopColor", LINE],
      [".setting", "height", "65px"],
      [".setting", "borderBottomColor", LINE],
      [".setting h2", "fontSize", "14px"],
      [".setting h2", "fontWeight", "610"],
      [".setting h2", "letterSpacing", "-0.21px"],
      [".select", "width", "147px"],
      [".select-trigger", "backgroundColor", "rgb(21, 21, 21)"],
      [".select-trigger", "color", TEXT],
      [".select-trigger", "height", "36px"],
      [".segmented", "backgroundColor", "rgb(17, 17, 17)"],
      [".segmented", "borderTopColor", LINE],
      ['.segmented [aria-pressed="false"]', "color", MUTED],
      ['.segmented [aria-pressed="false"]', "fontSize", "12px"],
      ['.segmented [aria-pressed="true"]', "backgroundColor", "rgb(238, 238, 238)"],
      ['.segmented [aria-pressed="true"]', "color", "rgb(18, 18, 18)"],
      ['.switch[aria-checked="false"]', "width", "39px"],
      ['.switch[aria-checked="false"]', "height", "23px"],
      ['.switch[aria-checked="false"]', "backgroundColor", "rgb(41, 41, 41)"],
      ['.switch[aria-checked="false"]', "borderTopColor", "rgb(80, 80, 80)"],
      ['.switch[aria-checked="false"] span', "backgroundColor", "rgb(194, 194, 194)"],
      ['.switch[aria-checked="true"]', "backgroundColor", "rgb(233, 233, 233)"],
      ['.switch[aria-checked="true"] span', "backgroundColor", "rgb(23, 23, 23)"],
      ['.switch[aria-checked="true"] span', "transform", "matrix(1, 0, 0, 1, 15, 0)"],
      [".page-actions .button.primary", "backgroundColor", "rgb(240, 240, 240)"],
    ],
    answers: playerAnswers(),
    reach: (page) => go(page, "Settings"),
    check: async (page, viewport) => {
      // At most 760 px; in the narrow window the workspace's width less its paddings.
      assert.equal((await box(page, ".settings")).width, Math.min(760, viewport.width - (viewport === WIDE ? 190 + 72 : 143 + 40)));
      const unit = await css(page, "[data-bitrate] span", "display");
      assert.equal(unit, viewport === WIDE ? "inline" : "none");
    },
  },
  {
    name: "settings-resolution-open",
    styles: [
      [".select-list", "backgroundColor", "rgb(32, 32, 32)"],
      [".select-list", "borderTopColor", "rgb(69, 69, 69)"],
      [".select-list", "zIndex", "5"],
      [".select-list button", "height", "32px"],
      [".select-list button", "color", TEXT],
      [".select-list svg", "width", "15px"],
    ],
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
      // The whole list shows, on top, in the window as it opened: no box around it cuts it.
      const shown = await page.locator("#resolution-list").evaluate((element) => {
        const rect = element.getBoundingClientRect();
        const clipping = [];
        for (let parent = element.parentElement; parent; parent = parent.parentElement) {
          const style = getComputedStyle(parent);
          if (style.overflowX !== "visible" || style.overflowY !== "visible") {
            const around = parent.getBoundingClientRect();
            const inside =
              rect.left >= around.left && rect.right <= around.right && rect.top >= around.top && rect.bottom <= around.bottom;
            if (!inside && parent !== document.documentElement && parent !== document.body) clipping.push(parent.className || parent.tagName);
          }
        }
        const corners = [
          [rect.left + 3, rect.top + 3],
          [rect.right - 3, rect.top + 3],
          [rect.left + 3, rect.bottom - 3],
          [rect.right - 3, rect.bottom - 3],
        ];
        const options = Array.from(element.querySelectorAll("[role=option]"), (option) => {
          const at = option.getBoundingClientRect();
          return option.contains(document.elementFromPoint(at.left + at.width / 2, at.top + at.height / 2));
        });
        return {
          inViewport: rect.left >= 0 && rect.top >= 0 && rect.right <= innerWidth && rect.bottom <= innerHeight,
          clipping,
          cornersOnTop: corners.every(([x, y]) => element.contains(document.elementFromPoint(x, y))),
          optionsOnTop: options,
        };
      });
      assert.deepEqual(shown, { inViewport: true, clipping: [], cornersOnTop: true, optionsOnTop: [true, true, true] });
    },
  },
  {
    name: "host",
    styles: [
      ...frameStyles,
      [".brand small", "fontSize", "12px"],
      [".brand small", "fontWeight", "500"],
      [".brand small", "color", MUTED],
      ["header span", "color", MUTED],
      [".setting > span", "color", MUTED],
      [".setting > span", "textAlign", "right"],
      [".button.secondary", "backgroundColor", "rgb(23, 23, 23)"],
      [".button.secondary", "color", TEXT],
      [".button.secondary", "borderTopColor", LINE],
    ],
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
    styles: [
      [".notice", "fontSize", "13px"],
      [".notice", "color", "rgb(219, 219, 219)"],
      [".notice", "height", "37px"],
    ],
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
    // The gaming PC out of reach at the first Refresh: the failure above, and below it the
    // list still asks for a Refresh, since nothing was loaded.
    name: "library-refresh-failed",
    styles: [
      ...playerFrameStyles,
      [".notice", "borderTopColor", "rgb(102, 102, 102)"],
      ["#game-rows .empty", "color", MUTED],
    ],
    answers: playerAnswers({ check_seat: fail("Tavrin could not reach the gaming PC.") }),
    reach: async (page) => {
      await go(page, "Library");
      await page.getByRole("button", { name: "Refresh", exact: true }).click();
      await page.locator(".notice.failure").waitFor();
    },
    check: async (page) => {
      assert.equal(await page.locator(".notice").textContent(), "Tavrin could not reach the gaming PC.");
      assert.equal(await page.locator("#game-rows").textContent(), "Refresh to load games from your host.");
      const [failure, list] = [await box(page, ".notice"), await box(page, "#game-rows")];
      assert.ok(failure.y + failure.height <= list.y, "the failure above the list");
    },
  },
  {
    name: "busy-notice",
    styles: [
      [".notice", "borderTopColor", "rgb(54, 54, 54)"],
      [".notice", "backgroundColor", "rgb(24, 24, 24)"],
      [".notice .spinner", "height", "14px"],
      [".notice .spinner", "borderTopColor", "rgb(255, 255, 255)"],
      [".notice .spinner", "borderRightColor", "rgb(79, 79, 79)"],
    ],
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
    styles: [
      ["#app", "fontSize", "14px"],
      ["#app", "color", TEXT],
    ],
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

// What the screen displays, beyond the attributes: an element marked hidden takes no room and
// draws nothing; every control shown is on top at its centre (only an open list covers others) and inside the window's width
// (scrolled to when below the fold); every settings row holds its content.
async function displayed(page) {
  await until(() => page.evaluate(() => document.getAnimations().every((a) => a.playState !== "running" || a.effect.getTiming().iterations === Infinity)), "the screen at rest");
  const facts = await page.evaluate(() => {
    const shownHidden = Array.from(document.querySelectorAll("[hidden]"))
      .filter((element) => element.getClientRects().length > 0 || element.checkVisibility())
      .map((element) => element.className || element.id || element.tagName);
    const covered = [];
    const outside = [];
    for (const control of document.querySelectorAll("#app button, #app input")) {
      if (!control.checkVisibility()) continue;
      control.scrollIntoView({ block: "nearest", inline: "nearest" });
      const rect = control.getBoundingClientRect();
      const name = control.getAttribute("aria-label") || control.textContent || control.name || control.id;
      if (rect.left < 0 || rect.right > innerWidth) outside.push(name);
      // Only an open list may lie over another control.
      const hit = document.elementFromPoint(rect.left + rect.width / 2, rect.top + rect.height / 2);
      if (!control.contains(hit) && !hit?.closest("[role=listbox]")) covered.push(name);
    }
    const spilling = [];
    for (const row of document.querySelectorAll(".setting")) {
      const around = row.getBoundingClientRect();
      for (const part of row.children) {
        const rect = part.getBoundingClientRect();
        if (rect.left < around.left || rect.right > around.right || rect.top < around.top || rect.bottom > around.bottom) {
          spilling.push(row.querySelector("h2")?.textContent);
        }
      }
    }
    window.scrollTo(0, 0);
    return { shownHidden, covered, outside, spilling };
  });
  assert.deepEqual(facts, { shownHidden: [], covered: [], outside: [], spilling: [] }, "what the screen displays");
}

describe("screens", () => {
  for (const screen of screens) {
    for (const viewport of [WIDE, NARROW]) {
      test(`${screen.name} at ${viewport.width} × ${viewport.height}`, async () => {
        const session = await openUi(screen.answers, { viewport });
        await screen.reach(session.page, session);
        await screenshot(session.page, screen.name);
        await screen.check(session.page, viewport);
        await displayed(session.page);
        // Read at rest: the pointer away from every control.
        await session.page.mouse.move(viewport.width - 1, viewport.height - 1);
        for (const [selector, property, value] of screen.styles ?? []) {
          const expected = typeof value === "object" ? value[viewport === WIDE ? "wide" : "narrow"] : value;
          assert.equal(await css(session.page, selector, property), expected, `${selector} ${property}`);
        }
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

  // The focus ring where the keyboard (or a click into a text input) puts the focus, on
  // every kind of focusable control. Without `reach`, the control is reached with the keys:
  // Shift+Tab to the control before it, then Tab.
  const byKeys = (selector) => async (page) => {
    await page.locator(selector).focus();
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Tab");
  };
  const libraryLoaded = async (page) => {
    await go(page, "Library");
    await page.getByRole("button", { name: "Refresh", exact: true }).click();
    await page.locator(".game-rows li").first().waitFor();
  };
  const focusRings = [
    {
      on: "a navigation button",
      answers: playerAnswers(),
      reach: async (page) => {
        await heading(page, "Desktop");
        await page.locator('nav [data-route="Desktop"]').focus();
        await page.keyboard.press("Tab");
      },
      target: 'nav [data-route="Library"]',
      offset: "3px",
    },
    {
      on: "an action button",
      answers: hostAnswers(),
      reach: async (page) => {
        await heading(page, "Host");
        await page.getByRole("button", { name: "Open Duo Manager", exact: true }).focus();
        await page.keyboard.press("Tab");
      },
      target: '[data-action="host-refresh"]',
      offset: "3px",
    },
    { on: "a primary button", answers: hostAnswers(), before: (page) => heading(page, "Host"), target: '[data-action="duo"]', offset: "3px" },
    { on: "the quiet Sign out", answers: playerAnswers(), before: (page) => heading(page, "Desktop"), target: '[data-action="logout"]', offset: "3px" },
    {
      on: "the search box",
      answers: playerAnswers(),
      reach: async (page) => {
        await go(page, "Library");
        await page.locator("#search").click();
      },
      target: "#search",
      offset: "3px",
    },
    { on: "Favorites", answers: playerAnswers({ check_seat: ["Hades"] }), before: libraryLoaded, target: "#favorites", offset: "3px" },
    { on: "a heart", answers: playerAnswers({ check_seat: ["Hades"] }), before: libraryLoaded, target: '[data-favorite="Hades"]', offset: "3px" },
    { on: "a Play button", answers: playerAnswers({ check_seat: ["Hades"] }), before: libraryLoaded, target: '[data-game="Hades"]', offset: "3px" },
    { on: "the select trigger", answers: playerAnswers(), before: (page) => go(page, "Settings"), target: "#resolution-trigger", offset: "3px" },
    {
      on: "a resolution option",
      answers: playerAnswers(),
      reach: async (page) => {
        await go(page, "Settings");
        await page.locator("#resolution-trigger").focus();
        await page.keyboard.press("ArrowDown");
      },
      target: '[data-resolution="1280x720"]',
      offset: "-3px",
      background: "rgb(57, 57, 57)",
    },
    { on: "a segment", answers: playerAnswers(), before: (page) => go(page, "Settings"), target: '[data-bitrate="10"]', offset: "3px" },
    { on: "a pressed segment", answers: playerAnswers(), before: (page) => go(page, "Settings"), target: '[data-limit-fps="false"]', offset: "3px" },
    { on: "a switch", answers: playerAnswers(), before: (page) => go(page, "Settings"), target: '[data-switch="stats"]', offset: "3px" },
    { on: "Save settings", answers: playerAnswers(), before: (page) => go(page, "Settings"), target: '[data-action="save"]', offset: "3px" },
    {
      on: "a sign-in field",
      answers: playerAnswers({ account_restore: null }),
      reach: async (page) => {
        await heading(page, "Sign in");
        await page.locator('input[name="username"]').click();
      },
      target: 'input[name="username"]',
      offset: "3px",
    },
    {
      on: "the sign-in code field",
      answers: playerAnswers({ account_restore: null }),
      reach: async (page) => {
        await heading(page, "Sign in");
        await page.locator('input[name="username"]').focus();
        await page.keyboard.press("Tab");
      },
      target: 'input[name="key"]',
      offset: "3px",
    },
    {
      on: "Sign in",
      answers: playerAnswers({ account_restore: null }),
      before: (page) => heading(page, "Sign in"),
      target: 'button[type="submit"]',
      offset: "3px",
    },
  ];
  for (const { on, answers, before, reach, target, offset, background } of focusRings) {
    for (const viewport of [WIDE, NARROW]) {
      test(`the focus ring on ${on} at ${viewport.width} × ${viewport.height}`, async () => {
        const { page } = await openUi(answers, { viewport });
        if (before) await before(page);
        await (reach ?? byKeys(target))(page);
        // Read once focused and once the look's transitions have ended: under reduced motion
        // every property without a transition of its own, the outline too, moves for 0.01 ms.
        await until(
          () =>
            page.locator(target).evaluate((element) => element === document.activeElement && element.getAnimations().length === 0),
          "the focused look",
        );
        const ring = await page.locator(target).evaluate((element) => {
          const style = getComputedStyle(element);
          return [element.matches(":focus-visible"), style.outlineStyle, style.outlineWidth, style.outlineColor, style.outlineOffset];
        });
        assert.deepEqual(ring, [true, "solid", "2px", "rgb(226, 226, 226)", offset]);
        if (background) assert.equal(await css(page, target, "backgroundColor"), background);
      });
    }
  }

  // The spinner turns without end, at 0.7 s a turn (0.01 ms under reduced motion), on the
  // boot screen and in the busy notice: its animation runs and its drawn angle changes.
  const spinners = [
    {
      where: "the boot screen",
      answers: () => ({ app_mode: () => new Promise(() => {}) }),
      reach: (page) => page.locator(".boot .spinner").waitFor(),
    },
    {
      where: "the busy notice",
      answers: () => playerAnswers({ play: () => new Promise(() => {}) }),
      reach: async (page) => {
        await heading(page, "Desktop");
        await page.getByRole("button", { name: "Connect", exact: true }).click();
        await page.locator(".notice .spinner").waitFor();
      },
    },
  ];
  for (const { where, answers, reach } of spinners) {
    for (const [reducedMotion, duration] of [["no-preference", 700], ["reduce", 0.01]]) {
      test(`the spinner turns on ${where} (motion: ${reducedMotion})`, async () => {
        const { page } = await openUi(answers(), { reducedMotion });
        await reach(page);
        const spinner = page.locator(".spinner");
        const animations = await spinner.evaluate((element) =>
          element.getAnimations().map((animation) => {
            const timing = animation.effect.getComputedTiming();
            return [animation.animationName, animation.playState, timing.duration, timing.iterations, timing.easing];
          }),
        );
        assert.deepEqual(animations, [["spin", "running", duration, Infinity, "linear"]]);
        const angles = new Set();
        await until(async () => {
          angles.add(await spinner.evaluate((element) => getComputedStyle(element).transform));
          return angles.size >= 3;
        }, "the spinner turning");
        assert.ok(!angles.has("none"), `angles ${[...angles]}`);
      });
    }
  }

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

// Each control at rest, under the pointer and held down, read where the user sees it: each
// look is [property, at rest, under the pointer], on the control or on its `part`; `held` is
// the control's transform while the button is down.
describe("pointer looks of every kind of control", () => {
  const CLEAR = "rgba(0, 0, 0, 0)";
  const WHITE = "rgb(255, 255, 255)";
  const BUTTON = "rgb(23, 23, 23)";
  const BUTTON_HOVER = "rgb(41, 41, 41)";
  const LOWER = "matrix(1, 0, 0, 1, 0, 1)";
  const navigation = [
    ["backgroundColor", CLEAR, "rgb(26, 26, 26)"],
    ["color", MUTED, WHITE],
    ["borderTopColor", CLEAR, CLEAR],
  ];
  const secondary = [
    ["backgroundColor", BUTTON, BUTTON_HOVER],
    ["color", TEXT, TEXT],
    ["borderTopColor", LINE, LINE],
  ];
  const primary = [
    ["backgroundColor", "rgb(240, 240, 240)", "rgb(216, 216, 216)"],
    ["color", "rgb(15, 15, 15)", "rgb(15, 15, 15)"],
  ];
  const screens = [
    {
      screen: "library",
      answers: playerAnswers({ player_status: playerStatus({ favorites: ["Celeste"] }), check_seat: ["Hades", "Celeste"] }),
      reach: async (page) => {
        await go(page, "Library");
        await page.getByRole("button", { name: "Refresh", exact: true }).click();
        await page.locator(".game-rows li").first().waitFor();
      },
      controls: [
        { name: "another page's navigation button", control: 'nav [data-route="Settings"]', looks: navigation, held: "none" },
        { name: "Refresh", control: '[data-action="library"]', looks: secondary, held: LOWER },
        { name: "Favorites, off", control: "#favorites", looks: secondary, held: LOWER },
        { name: "a Play button", control: '[data-game="Hades"]', looks: secondary, held: LOWER },
        {
          name: "an outline heart",
          control: '[data-favorite="Hades"]',
          looks: [...secondary, ["fill", "none", "none", "svg"], ["stroke", TEXT, TEXT, "svg"]],
          held: "none",
        },
        {
          name: "a filled heart",
          control: '[data-favorite="Celeste"]',
          looks: [...secondary, ["fill", "rgb(204, 204, 204)", "rgb(204, 204, 204)", "svg"], ["stroke", TEXT, TEXT, "svg"]],
          held: "none",
        },
        {
          name: "the quiet Sign out",
          control: '[data-action="logout"]',
          looks: [
            ["backgroundColor", CLEAR, BUTTON_HOVER],
            ["color", "rgb(185, 185, 185)", "rgb(185, 185, 185)"],
          ],
          held: LOWER,
        },
      ],
    },
    {
      screen: "settings",
      answers: playerAnswers({ player_status: playerStatus({ preferences: preferences({ stats: false, controllers: true }) }) }),
      reach: (page) => go(page, "Settings"),
      controls: [
        {
          name: "the current page's navigation button",
          control: 'nav [aria-current="page"]',
          looks: [
            ["backgroundColor", "rgb(35, 35, 35)", "rgb(35, 35, 35)"],
            ["color", WHITE, WHITE],
            ["borderTopColor", "rgb(46, 46, 46)", "rgb(46, 46, 46)"],
          ],
          held: "none",
        },
        {
          name: "the select trigger",
          control: "#resolution-trigger",
          looks: [
            ["backgroundColor", "rgb(21, 21, 21)", "rgb(35, 35, 35)"],
            ["color", TEXT, TEXT],
          ],
          held: "none",
        },
        {
          name: "a segment",
          control: '[data-bitrate="10"]',
          looks: [
            ["backgroundColor", CLEAR, "rgb(35, 35, 35)"],
            ["color", MUTED, WHITE],
          ],
          held: "none",
        },
        {
          name: "the pressed segment",
          control: '[data-bitrate="20"]',
          looks: [
            ["backgroundColor", "rgb(238, 238, 238)", "rgb(238, 238, 238)"],
            ["color", "rgb(18, 18, 18)", "rgb(18, 18, 18)"],
          ],
          held: "none",
        },
        {
          name: "a switch, off",
          control: '[data-switch="stats"]',
          looks: [
            ["backgroundColor", BUTTON_HOVER, BUTTON_HOVER],
            ["backgroundColor", "rgb(194, 194, 194)", "rgb(194, 194, 194)", "span"],
          ],
          held: "none",
        },
        {
          name: "a switch, on",
          control: '[data-switch="controllers"]',
          looks: [
            ["backgroundColor", "rgb(233, 233, 233)", "rgb(233, 233, 233)"],
            ["backgroundColor", BUTTON, BUTTON, "span"],
          ],
          held: "none",
        },
        { name: "Save settings", control: '[data-action="save"]', looks: primary, held: LOWER },
        {
          name: "an option of the open list",
          open: "#resolution-trigger",
          control: '[data-resolution="1280x720"]',
          looks: [
            ["backgroundColor", CLEAR, "rgb(57, 57, 57)"],
            ["color", TEXT, TEXT],
          ],
          held: "none",
        },
      ],
    },
    {
      screen: "host",
      answers: hostAnswers(),
      reach: (page) => heading(page, "Host"),
      controls: [
        { name: "another page's navigation button", control: 'nav [data-route="Account"]', looks: navigation, held: "none" },
        { name: "Refresh", control: '[data-action="host-refresh"]', looks: secondary, held: LOWER },
        { name: "Open Duo Manager", control: '[data-action="duo"]', looks: primary, held: LOWER },
      ],
    },
  ];

  // The looks once the pointer state has been reached and every transition has ended.
  async function looks(control, hovered, wanted) {
    await pointerState(control, hovered);
    return control.evaluate(
      (element, properties) =>
        Object.fromEntries(
          properties.map(([property, part]) => [
            part ? `${part} ${property}` : property,
            getComputedStyle(part ? element.querySelector(part) : element)[property],
          ]),
        ),
      wanted,
    );
  }
  const expected = (table, column) =>
    Object.fromEntries(table.map((look) => [look[3] ? `${look[3]} ${look[0]}` : look[0], look[column]]));

  for (const { screen, answers, reach, controls } of screens) {
    test(`on the ${screen} screen`, async () => {
      const { page } = await openUi(answers);
      await reach(page);
      const away = { x: WIDE.width - 1, y: WIDE.height - 1 };
      for (const { name, open, control: selector, looks: table, held } of controls) {
        if (open) await page.locator(open).click();
        const control = page.locator(selector);
        const wanted = table.map(([property, , , part]) => [property, part]);
        await page.mouse.move(away.x, away.y);
        assert.deepEqual(await looks(control, false, wanted), expected(table, 1), `${name} at rest`);
        await control.hover();
        assert.deepEqual(await looks(control, true, wanted), expected(table, 2), `${name} under the pointer`);
        await page.mouse.down();
        await until(() => control.evaluate((element) => element.matches(":active") && element.getAnimations().length === 0), "held");
        const transform = await control.evaluate((element) => getComputedStyle(element).transform);
        // Released away from the control, so that it is not clicked.
        await page.mouse.move(away.x, away.y);
        await page.mouse.up();
        assert.equal(transform, held, `${name} held down`);
      }
    });
  }
});
