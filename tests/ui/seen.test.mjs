// What the user's eye meets: the Library for seats with no game, one and many; how a
// disabled control looks while a task runs; a long notice in the smallest window; the
// spinner's drawn shape (read from the screen's pixels).
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import {
  NARROW,
  WIDE,
  account,
  deferred,
  fail,
  hostAnswers,
  notice,
  openUi,
  playerAnswers,
  screenshot,
  seat,
  until,
  useBrowser,
  heading,
  openPage,
} from "./support/harness.mjs";

useBrowser();

// Under reduced motion every change of look still runs for 0.01 ms: read once it has run.
async function atRest(page) {
  await until(() => page.evaluate(() => document.getAnimations().every((animation) => animation.playState === "finished")), "the page at rest");
}

// The Library as displayed: its texts, the controls the user can see, the game rows.
function library(page) {
  return page.evaluate(() => {
    const visible = (selector) =>
      Array.from(document.querySelectorAll(`.workspace ${selector}`))
        .filter((element) => element.checkVisibility())
        .map((element) => element.getAttribute("aria-label") ?? element.textContent.trim());
    return {
      empty: visible(".empty"),
      controls: visible(".filters > *"),
      rows: visible("#game-rows li > span"),
    };
  });
}

describe("the Library for a seat's games", () => {
  const filters = ["Search games", "Favorites", "Refresh"];
  const seats = [
    { games: "none", seat: seat({ games: [] }), before: { empty: ["No games assigned."], controls: [], rows: [] } },
    { games: "no seat", seat: null, before: { empty: ["No games assigned."], controls: [], rows: [] } },
    {
      games: "one",
      seat: seat({ games: ["Hades"] }),
      before: { empty: ["Refresh to load games from your host."], controls: filters, rows: [] },
      after: { empty: [], controls: filters, rows: ["Hades"] },
    },
    {
      games: "many",
      seat: seat({ games: ["Hades", "Celeste", "Outer Wilds", "Tunic"] }),
      before: { empty: ["Refresh to load games from your host."], controls: filters, rows: [] },
      after: { empty: [], controls: filters, rows: ["Hades", "Celeste", "Outer Wilds", "Tunic"] },
    },
  ];
  for (const { games, seat: assigned, before, after } of seats) {
    test(`a seat with ${games}`, async () => {
      const { page } = await openPage("Library", { account_restore: account({ seat: assigned }), check_seat: assigned?.games ?? [] });
      assert.deepEqual(await library(page), before, "before Refresh");
      if (!after) return;
      await page.getByRole("button", { name: "Refresh", exact: true }).click();
      await page.locator("#game-rows li").first().waitFor();
      assert.deepEqual(await library(page), after, "after Refresh");
    });
  }
});

describe("disabled while a task runs", () => {
  // The look of each control, read where the user sees it: [opacity, cursor].
  const look = (locator) =>
    locator.evaluateAll((elements) => elements.map((element) => [getComputedStyle(element).opacity, getComputedStyle(element).cursor]));
  const DIMMED = ["0.55", "default"];
  const ENABLED = ["1", "pointer"];
  const controls = [
    ["the hearts", (page) => page.locator("[data-favorite]"), 3],
    ["the Play buttons", (page) => page.locator("[data-game]"), 3],
    ["Refresh", (page) => page.getByRole("button", { name: "Refresh", exact: true }), 1],
    ["Sign out", (page) => page.getByRole("button", { name: "Sign out", exact: true }), 1],
  ];
  // Dimmed with the default cursor, and the pointer changes nothing on them.
  test("the Library's hearts, Play buttons and actions are dimmed, then come back", async () => {
    const held = deferred();
    const { page } = await openPage("Library", { check_seat: ["Hades", "Celeste", "Outer Wilds"], toggle_favorite: () => held.promise });
    await page.getByRole("button", { name: "Refresh", exact: true }).click();
    await page.locator("#game-rows li").first().waitFor();
    await page.getByRole("button", { name: "Favorite Celeste", exact: true }).click();
    await until(() => page.locator("[data-favorite]").first().isDisabled(), "the task running");
    await atRest(page);
    for (const [what, locate, count] of controls) {
      assert.deepEqual(await look(locate(page)), Array(count).fill(DIMMED), `${what} while the task runs`);
    }
    const heart = page.getByRole("button", { name: "Favorite Hades", exact: true });
    const resting = await heart.evaluate((element) => getComputedStyle(element).backgroundColor);
    await heart.hover({ force: true });
    await atRest(page);
    assert.equal(await heart.evaluate((element) => getComputedStyle(element).backgroundColor), resting, "under the pointer");
    await screenshot(page, "library-busy");
    held.resolve(null);
    await until(() => page.locator("[data-favorite]").first().isEnabled(), "the task's end");
    await page.mouse.move(1, 1);
    await atRest(page);
    for (const [what, locate, count] of controls) {
      assert.deepEqual(await look(locate(page)), Array(count).fill(ENABLED), `${what} after the task`);
    }
  });
});

describe("a long notice in the smallest window", () => {
  const message =
    "Tavrin could not reach the gaming PC. Check that the gaming PC is switched on, that its Tavrin host " +
    "is running and that both PCs are online, then try again.";
  const screens = [
    {
      where: "the Desktop page",
      open: () => openUi(playerAnswers({ play: fail(message) }), { viewport: NARROW }),
      act: async (page) => {
        await heading(page, "Desktop");
        await page.getByRole("button", { name: "Connect", exact: true }).click();
      },
    },
    {
      where: "the login form",
      open: () => openUi(playerAnswers({ account_restore: fail(message) }), { viewport: NARROW }),
      act: (page) => heading(page, "Sign in"),
    },
    {
      where: "the Host page",
      open: () => openUi(hostAnswers(), { viewport: NARROW }),
      act: async (page, bridge) => {
        await heading(page, "Host");
        bridge.set("host_status", fail(message));
        await page.getByRole("button", { name: "Refresh", exact: true }).click();
      },
    },
  ];
  for (const { where, open, act } of screens) {
    test(`shows whole on ${where} at ${NARROW.width} × ${NARROW.height}`, async () => {
      const { page, bridge } = await open();
      await act(page, bridge);
      await until(async () => (await notice(page))?.failed, "the failure");
      await atRest(page);
      assert.equal((await notice(page)).text, message);
      // Every line of the text inside the notice's box, and the box inside the window.
      const drawn = await page.evaluate(() => {
        const element = document.querySelector(".notice");
        const box = element.getBoundingClientRect();
        const range = document.createRange();
        range.selectNodeContents(element);
        const lines = Array.from(range.getClientRects()).filter((rect) => rect.width > 0);
        return {
          lines: new Set(lines.map((rect) => Math.round(rect.top))).size,
          inside: lines.every(
            (rect) => rect.left >= box.left && rect.right <= box.right + 0.5 && rect.top >= box.top && rect.bottom <= box.bottom + 0.5,
          ),
          inWindow: box.left >= 0 && box.right <= window.innerWidth,
          clipped: element.scrollWidth > element.clientWidth || element.scrollHeight > element.clientHeight,
        };
      });
      assert.ok(drawn.lines > 1, `${drawn.lines} line(s)`);
      assert.deepEqual({ inside: drawn.inside, inWindow: drawn.inWindow, clipped: drawn.clipped }, { inside: true, inWindow: true, clipped: false });
      await screenshot(page, `notice-long-${where.replaceAll(" ", "-")}`);
    });
  }
});

// The spinner's pixels, frozen at its first frame: a ring (14 px across, its border lit all
// round) with nothing drawn outside its circle, where a square's corners would show.
async function spinnerPixels(page, context) {
  const box = await page.locator(".spinner").boundingBox();
  const centre = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  const clip = { x: Math.floor(centre.x) - 12, y: Math.floor(centre.y) - 12, width: 24, height: 24 };
  const png = await page.screenshot({ clip, animations: "disabled" });
  // Decoded in a blank page of its own: the UI's policy lets no data image in.
  const blank = await context.newPage();
  const rgba = await blank.evaluate(async (base64) => {
    const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    const bitmap = await createImageBitmap(new Blob([bytes], { type: "image/png" }));
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const context2d = canvas.getContext("2d");
    context2d.drawImage(bitmap, 0, 0);
    return Array.from(context2d.getImageData(0, 0, bitmap.width, bitmap.height).data);
  }, png.toString("base64"));
  await blank.close();
  const light = (x, y) => {
    const at = (y * clip.width + x) * 4;
    return (rgba[at] + rgba[at + 1] + rgba[at + 2]) / 3;
  };
  const background = light(0, 0);
  const outside = [];
  for (let y = 0; y < clip.height; y += 1) {
    for (let x = 0; x < clip.width; x += 1) {
      const distance = Math.hypot(clip.x + x + 0.5 - centre.x, clip.y + y + 0.5 - centre.y);
      if (distance >= 8.5 && Math.abs(light(x, y) - background) > 8) outside.push([x, y, light(x, y)]);
    }
  }
  const unlit = [];
  for (let step = 0; step < 16; step += 1) {
    const angle = (step / 16) * 2 * Math.PI;
    // The brightest point of the ray across the ring's border (drawn to whole pixels).
    let lit = 0;
    for (let radius = 4.5; radius <= 7.5; radius += 0.25) {
      const x = Math.floor(centre.x + radius * Math.cos(angle)) - clip.x;
      const y = Math.floor(centre.y + radius * Math.sin(angle)) - clip.y;
      lit = Math.max(lit, Math.abs(light(x, y) - background));
    }
    if (lit < 20) unlit.push(step);
  }
  return { outside, unlit };
}

describe("the spinner is drawn as a ring", () => {
  const spinners = [
    {
      where: "the boot screen",
      answers: { app_mode: () => new Promise(() => {}) },
      reach: (page) => page.locator(".boot .spinner").waitFor(),
    },
    {
      where: "the busy notice",
      answers: playerAnswers({ play: () => new Promise(() => {}) }),
      reach: async (page) => {
        await heading(page, "Desktop");
        await page.getByRole("button", { name: "Connect", exact: true }).click();
        await page.locator(".notice .spinner").waitFor();
      },
    },
  ];
  for (const { where, answers, reach } of spinners) {
    for (const viewport of [WIDE, NARROW]) {
      test(`on ${where} at ${viewport.width} × ${viewport.height}`, async () => {
        const { page, context } = await openUi(answers, { viewport });
        await reach(page);
        assert.deepEqual(await spinnerPixels(page, context), { outside: [], unlit: [] });
      });
    }
  }
});
