// The frame: boot order and its failure screen, busy handling, the notice, the page switch
// and the host build's Host and Account pages.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import {
  account,
  deferred,
  ENTITIES,
  fail,
  failThrown,
  hostAnswers,
  hostStatus,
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
} from "./support/harness.mjs";

useBrowser();

async function settingValue(page, label) {
  return page.evaluate((wanted) => {
    for (const row of document.querySelectorAll(".setting")) {
      if (row.querySelector("h2")?.textContent === wanted) return row.lastElementChild.textContent;
    }
    return null;
  }, label);
}

async function actionLabels(page) {
  return page.locator(".page-actions button").allTextContents();
}

describe("boot", () => {
  test("shows the spinner until each boot command has answered, one after the other", async () => {
    const mode = deferred();
    const { page, bridge } = await openUi(hostAnswers({ app_mode: () => mode.promise }));
    await page.locator('main.boot .spinner[aria-label="Loading Tavrin"]').waitFor();
    await until(() => bridge.calls.length === 1, "app_mode");
    assert.deepEqual(bridge.commands(), ["app_mode"]);
    assert.deepEqual(bridge.calls[0].args, {});
    mode.resolve("host");
    await page.getByRole("heading", { name: "Host", level: 1, exact: true }).waitFor();
    assert.deepEqual(bridge.commands(), ["app_mode", "host_status"]);
    assert.equal(await page.locator("#app").getAttribute("aria-live"), "polite");
  });

  test("the player build asks app_mode, player_status, account_restore in that order", async () => {
    const { page, bridge } = await openUi(playerAnswers());
    await page.getByRole("heading", { name: "Desktop", level: 1, exact: true }).waitFor();
    assert.deepEqual(bridge.commands(), ["app_mode", "player_status", "account_restore"]);
  });

  // Makes the first render after the boot screen throw, the way a fault in a page builder
  // would; later renders work.
  const firstRenderThrows = () => {
    const { get, set } = Object.getOwnPropertyDescriptor(Element.prototype, "innerHTML");
    let writes = 0;
    Object.defineProperty(Element.prototype, "innerHTML", {
      configurable: true,
      get() {
        return get.call(this);
      },
      set(markup) {
        if (this.id === "app" && ++writes === 2) throw new Error("The page could not be drawn.");
        set.call(this, markup);
      },
    });
  };

  const failures = [
    { name: "app_mode", answers: hostAnswers({ app_mode: fail(MARKUP) }) },
    { name: "host_status", answers: hostAnswers({ host_status: fail(MARKUP) }) },
    { name: "player_status", answers: playerAnswers({ player_status: fail(MARKUP) }) },
    {
      name: "first render, during a stream,",
      answers: playerAnswers({ player_status: playerStatus({ activeGame: "Desktop" }) }),
      init: firstRenderThrows,
      text: "The page could not be drawn.",
      sent: ["app_mode", "player_status", "account_restore"],
    },
  ];
  for (const { name, answers, init, text = MARKUP, sent } of failures) {
    test(`a failing ${name} leaves only its message, as plain text`, async () => {
      const { page, bridge } = await openUi(answers, { init });
      await until(async () => (await page.locator("#app").textContent()) === text, "failure text");
      assert.equal(await page.locator("#app").evaluate((app) => app.children.length), 0);
      assert.equal(await page.locator("nav").count(), 0);
      const commands = sent ?? bridge.commands().filter((command) => command !== "account_restore");
      assert.deepEqual(bridge.commands(), commands);
      // Nothing renders afterwards: no poll starts, not even for a stream that ends now.
      bridge.set("player_status", playerStatus());
      await page.clock.runFor(5200);
      await settled(page);
      assert.deepEqual(await page.evaluate(() => window.__tavrinCalls), commands);
      assert.equal(await page.locator("#app").textContent(), text);
    });
  }

  test("a failing account_restore still boots, to the login screen with the failure", async () => {
    const { page } = await openUi(playerAnswers({ account_restore: fail("Tavrin couldn’t reach the account service.") }));
    await page.getByRole("heading", { name: "Sign in", level: 1, exact: true }).waitFor();
    assert.deepEqual(await notice(page), {
      hidden: false,
      failed: true,
      spinner: false,
      text: "Tavrin couldn’t reach the account service.",
    });
  });
});

describe("host page", () => {
  const gpuCases = [
    { gpu: null, shown: "Unavailable" },
    { gpu: "", shown: "Unavailable" },
    { gpu: "Radeon RX 7800", shown: "Radeon RX 7800" },
    { gpu: "RTX 4070, 12 %, 1200 MiB\nRTX 3060, 0 %, 10 MiB", shown: "RTX 4070" },
    { gpu: `${MARKUP}, 1 %`, shown: MARKUP },
  ];
  for (const { gpu, shown } of gpuCases) {
    test(`GPU ${JSON.stringify(gpu)} shows ${JSON.stringify(shown)}`, async () => {
      const { page } = await openUi(hostAnswers({ host_status: hostStatus({ gpu }) }));
      await page.getByRole("heading", { name: "Host", level: 1, exact: true }).waitFor();
      assert.equal(await settingValue(page, "GPU"), shown);
    });
  }

  test("shows the service text literally, the gateway state and the actions Duo Manager allows", async () => {
    const { page } = await openUi(
      hostAnswers({ host_status: hostStatus({ duoService: MARKUP, gatewayOnline: false, duoManager: false }) }),
    );
    await page.getByRole("heading", { name: "Host", level: 1, exact: true }).waitFor();
    assert.equal(await settingValue(page, "DuoStream"), MARKUP);
    assert.equal(await settingValue(page, "Tavrin connection"), "Offline");
    assert.deepEqual(await actionLabels(page), ["Refresh"]);
    assert.equal(await page.locator("header").textContent(), "Administrator");
    assert.equal(await page.locator(".brand").textContent(), "TavrinHost");
    assert.deepEqual(await page.locator("nav button").allTextContents(), ["Host", "Account"]);
    assert.equal(await page.locator('nav button[aria-current="page"]').textContent(), "Host");
  });

  test("Refresh: busy text, disabled buttons, a dropped second click, then the new status", async () => {
    const refresh = deferred();
    const { page, bridge } = await openUi(hostAnswers());
    await page.getByRole("heading", { name: "Host", level: 1, exact: true }).waitFor();
    assert.equal(await settingValue(page, "Tavrin connection"), "Online");
    bridge.set("host_status", () => refresh.promise);
    await page.getByRole("button", { name: "Refresh", exact: true }).click();
    await until(async () => (await notice(page))?.text === "Refreshing…", "busy text");
    assert.deepEqual(await notice(page), { hidden: false, failed: false, spinner: true, text: "Refreshing…" });
    assert.ok(await page.getByRole("button", { name: "Refresh", exact: true }).isDisabled());
    assert.ok(await page.getByRole("button", { name: "Open Duo Manager", exact: true }).isDisabled());
    assert.ok(await page.getByRole("button", { name: "Account", exact: true }).isEnabled());
    // A click that reaches the handler while busy is dropped, not queued.
    await page.evaluate(() => {
      const button = document.querySelector('[data-action="host-refresh"]');
      button.disabled = false;
      button.click();
    });
    assert.equal(bridge.callsOf("host_status").length, 2);
    refresh.resolve(hostStatus({ gatewayOnline: false }));
    await until(async () => (await settingValue(page, "Tavrin connection")) === "Offline", "new status");
    assert.equal((await notice(page)).hidden, true);
    assert.ok(await page.getByRole("button", { name: "Refresh", exact: true }).isEnabled());
    assert.equal(bridge.callsOf("host_status").length, 2);
  });

  test("a failed Refresh keeps the previous status and shows the message escaped, as a failure", async () => {
    const { page, bridge } = await openUi(hostAnswers());
    await page.getByRole("heading", { name: "Host", level: 1, exact: true }).waitFor();
    bridge.set("host_status", fail(MARKUP));
    await page.getByRole("button", { name: "Refresh", exact: true }).click();
    await until(async () => (await notice(page))?.failed, "failure notice");
    assert.deepEqual(await notice(page), { hidden: false, failed: true, spinner: false, text: MARKUP });
    assert.equal(await settingValue(page, "Tavrin connection"), "Online");
    // The next task replaces the failure by its busy text, then clears it.
    bridge.set("host_status", hostStatus());
    await page.getByRole("button", { name: "Refresh", exact: true }).click();
    await until(async () => (await notice(page))?.hidden, "notice hidden");
    assert.equal((await notice(page)).failed, false);
  });

  test("Open Duo Manager runs without busy text but disables the buttons", async () => {
    const open = deferred();
    const { page, bridge } = await openUi(hostAnswers({ open_duo: () => open.promise }));
    await page.getByRole("button", { name: "Open Duo Manager", exact: true }).click();
    await until(() => bridge.callsOf("open_duo").length === 1, "open_duo");
    assert.equal((await notice(page)).hidden, true);
    assert.ok(await page.getByRole("button", { name: "Refresh", exact: true }).isDisabled());
    open.resolve(null);
    await until(() => page.getByRole("button", { name: "Refresh", exact: true }).isEnabled(), "enabled again");
    assert.equal((await notice(page)).hidden, true);
  });

  test("a page switch during a task hides its busy text; its failure shows on the page now current", async () => {
    const refresh = deferred();
    const { page, bridge } = await openUi(hostAnswers());
    await page.getByRole("heading", { name: "Host", level: 1, exact: true }).waitFor();
    bridge.set("host_status", () => refresh.promise);
    await page.getByRole("button", { name: "Refresh", exact: true }).click();
    await until(async () => (await notice(page))?.text === "Refreshing…", "busy text");
    await page.getByRole("button", { name: "Account", exact: true }).click();
    await page.getByRole("heading", { name: "Account", level: 1, exact: true }).waitFor();
    assert.equal((await notice(page)).hidden, true);
    assert.ok(await page.getByRole("button", { name: "Generate code", exact: true }).isDisabled());
    refresh.resolve(fail("Host probe failed."));
    await until(async () => (await notice(page))?.text === "Host probe failed.", "failure");
    assert.equal((await notice(page)).failed, true);
    assert.ok(await page.getByRole("heading", { name: "Account", level: 1, exact: true }).isVisible());
  });
});

describe("account page", () => {
  async function openAccount(answers) {
    const session = await openUi(hostAnswers(answers));
    await session.page.getByRole("button", { name: "Account", exact: true }).click();
    await session.page.getByRole("heading", { name: "Account", level: 1, exact: true }).waitFor();
    return session;
  }

  test("shows the owner and generates a code that hides itself after five minutes", async () => {
    const { page, bridge } = await openAccount({ host_sign_in_code: "042917" });
    assert.equal(await page.locator(".heading p").textContent(), "Owner sign-in");
    assert.equal(await settingValue(page, "Username"), "rvifhobfx1");
    await page.getByRole("button", { name: "Generate code", exact: true }).click();
    await page.locator("#sign-in-code").waitFor();
    assert.equal(await page.locator("#sign-in-code").textContent(), "042917");
    assert.equal(await notice(page).then((n) => n.hidden), true);
    assert.equal(await page.getByRole("button", { name: "Generate code", exact: true }).count(), 0);
    assert.deepEqual(await actionLabels(page), ["Hide code"]);
    assert.deepEqual(bridge.callsOf("host_sign_in_code")[0].args, {});
    await page.clock.runFor(299_000);
    assert.equal(await page.locator("#sign-in-code").textContent(), "042917");
    await page.clock.runFor(1_000);
    await page.getByRole("button", { name: "Generate code", exact: true }).waitFor();
    assert.equal(await page.locator("#sign-in-code").count(), 0);
    assert.deepEqual(await actionLabels(page), []);
  });

  test("the code goes in as text, never as markup", async () => {
    const { page } = await openAccount({ host_sign_in_code: MARKUP });
    await page.getByRole("button", { name: "Generate code", exact: true }).click();
    await page.locator("#sign-in-code").waitFor();
    assert.equal(await page.locator("#sign-in-code").textContent(), MARKUP);
    assert.equal(await page.locator("#sign-in-code img").count(), 0);
  });

  test("Hide code and a page switch hide the code and cancel its timer", async () => {
    const { page, bridge } = await openAccount({ host_sign_in_code: "111111" });
    await page.getByRole("button", { name: "Generate code", exact: true }).click();
    await page.getByRole("button", { name: "Hide code", exact: true }).click();
    await page.getByRole("button", { name: "Generate code", exact: true }).waitFor();
    assert.equal(bridge.callsOf("host_sign_in_code").length, 1);

    bridge.set("host_sign_in_code", "222222");
    await page.getByRole("button", { name: "Generate code", exact: true }).click();
    await page.locator("#sign-in-code").waitFor();
    await page.getByRole("button", { name: "Host", exact: true }).click();
    await page.getByRole("button", { name: "Account", exact: true }).click();
    await page.getByRole("button", { name: "Generate code", exact: true }).waitFor();
    assert.equal(await page.locator("#sign-in-code").count(), 0);

    // A new code gets the full five minutes: the cancelled timers do not cut it short.
    bridge.set("host_sign_in_code", "333333");
    await page.clock.runFor(200_000);
    await page.getByRole("button", { name: "Generate code", exact: true }).click();
    await page.locator("#sign-in-code").waitFor();
    await page.clock.runFor(299_000);
    assert.equal(await page.locator("#sign-in-code").textContent(), "333333");
  });

  // The owner asks for a code, leaves for the Host page before it arrives, and comes back
  // `back` ms after its arrival: the code waits for the return while its five minutes last.
  const lateCodes = [
    { back: 0, shown: true },
    { back: 299_999, shown: true },
    { back: 300_000, shown: false },
  ];
  for (const { back, shown } of lateCodes) {
    test(`a code that arrived while the owner was away, back ${back} ms later: ${shown ? "shown" : "gone"}`, async () => {
      const answer = deferred();
      const { page, bridge } = await openAccount({ host_sign_in_code: () => answer.promise });
      await page.getByRole("button", { name: "Generate code", exact: true }).click();
      await until(() => bridge.callsOf("host_sign_in_code").length === 1, "host_sign_in_code");
      await page.getByRole("button", { name: "Host", exact: true }).click();
      await page.getByRole("heading", { name: "Host", level: 1, exact: true }).waitFor();
      answer.resolve("518204");
      await until(() => page.getByRole("button", { name: "Refresh", exact: true }).isEnabled(), "the answer");
      assert.equal(await page.locator("#sign-in-code").count(), 0);
      if (back > 0) await page.clock.runFor(back);
      await page.getByRole("button", { name: "Account", exact: true }).click();
      await page.getByRole("heading", { name: "Account", level: 1, exact: true }).waitFor();
      if (!shown) {
        assert.ok(await page.getByRole("button", { name: "Generate code", exact: true }).isEnabled());
        assert.equal(await page.locator("#sign-in-code").count(), 0);
        assert.deepEqual(await actionLabels(page), []);
        return;
      }
      assert.equal(await page.locator("#sign-in-code").textContent(), "518204");
      assert.deepEqual(await actionLabels(page), ["Hide code"]);
      assert.equal(await page.getByRole("button", { name: "Generate code", exact: true }).count(), 0);
      await page.clock.runFor(300_000 - back - 1);
      assert.equal(await page.locator("#sign-in-code").textContent(), "518204");
      await page.clock.runFor(1);
      await page.getByRole("button", { name: "Generate code", exact: true }).waitFor();
      assert.equal(await page.locator("#sign-in-code").count(), 0);
      assert.equal(bridge.callsOf("host_sign_in_code").length, 1);
    });
  }

  test("a code that arrived while away is shown once: leaving the Account page again hides it", async () => {
    const answer = deferred();
    const { page } = await openAccount({ host_sign_in_code: () => answer.promise });
    await page.getByRole("button", { name: "Generate code", exact: true }).click();
    await page.getByRole("button", { name: "Host", exact: true }).click();
    answer.resolve("518204");
    await until(() => page.getByRole("button", { name: "Refresh", exact: true }).isEnabled(), "the answer");
    // A switch between other pages keeps it waiting.
    await page.getByRole("button", { name: "Host", exact: true }).click();
    await page.getByRole("button", { name: "Account", exact: true }).click();
    await page.locator("#sign-in-code").waitFor();
    await page.getByRole("button", { name: "Host", exact: true }).click();
    await page.getByRole("button", { name: "Account", exact: true }).click();
    await page.getByRole("button", { name: "Generate code", exact: true }).waitFor();
    assert.equal(await page.locator("#sign-in-code").count(), 0);
  });

  test("without an owner account the message shows as a failure and Generate code stays", async () => {
    const message = "An owner account hasn’t been configured on this PC.";
    const { page } = await openAccount({ host_sign_in_code: fail(message) });
    await page.getByRole("button", { name: "Generate code", exact: true }).click();
    await until(async () => (await notice(page))?.text === message, "failure");
    assert.equal((await notice(page)).failed, true);
    assert.ok(await page.getByRole("button", { name: "Generate code", exact: true }).isEnabled());
    // A page switch empties the notice.
    await page.getByRole("button", { name: "Host", exact: true }).click();
    assert.equal((await notice(page)).hidden, true);
  });
});

// Each navigation entry shows its own picture, told apart from every other by its drawing:
// the shapes inside the entry's icon, compared with each picture below.
describe("navigation pictures", () => {
  const pictures = {
    desktop: '<rect x="3" y="4" width="18" height="13" rx="2"/><path d="M8 21h8m-4-4v4"/>',
    library: '<rect x="3" y="4" width="18" height="16" rx="2"/><path d="M9 4v16m4-11h4m-4 5h4"/>',
    activity: '<path d="M3 12h4l3-7 4 14 3-7h4"/>',
    settings:
      '<path d="M3 7h18M3 17h18"/><circle cx="8" cy="7" r="2" fill="#151515"/>' +
      '<circle cx="15" cy="17" r="2" fill="#151515"/>',
    server:
      '<rect x="3" y="3" width="18" height="8" rx="2"/><rect x="3" y="13" width="18" height="8" rx="2"/>' +
      '<path d="M7 7h.01m0 10h.01m5-10h5m-5 10h5"/>',
    account: '<circle cx="12" cy="8" r="4"/><path d="M4 21v-2a4 4 0 0 1 4-4h8a4 4 0 0 1 4 4v2"/>',
  };
  // Each entry with the names of the pictures its icons match, in the navigation's order.
  function drawn(page) {
    return page.locator("nav button").evaluateAll((buttons, known) => {
      const parse = (markup) =>
        new DOMParser().parseFromString(`<svg xmlns="http://www.w3.org/2000/svg">${markup}</svg>`, "image/svg+xml").documentElement;
      const references = Object.entries(known).map(([name, markup]) => [name, parse(markup)]);
      const sameDrawing = (a, b) =>
        a.childNodes.length === b.childNodes.length && Array.from(a.childNodes).every((shape, i) => shape.isEqualNode(b.childNodes[i]));
      return buttons.map((button) => [
        button.textContent,
        ...Array.from(button.querySelectorAll("svg"), (icon) =>
          references.filter(([, reference]) => sameDrawing(icon, reference)).map(([name]) => name).join(" and ") || "no known picture",
        ),
      ]);
    }, pictures);
  }
  const builds = [
    { build: "host", answers: hostAnswers(), entries: [["Host", "server"], ["Account", "account"]] },
    {
      build: "player",
      answers: playerAnswers(),
      entries: [["Desktop", "desktop"], ["Library", "library"], ["Activity", "activity"], ["Settings", "settings"]],
    },
  ];
  for (const { build, answers, entries } of builds) {
    test(`the ${build} build: each entry has its own picture, whichever page is current`, async () => {
      const { page } = await openUi(answers);
      await page.getByRole("heading", { name: entries[0][0], level: 1, exact: true }).waitFor();
      for (const [route] of entries) {
        await page.locator(`nav [data-route="${route}"]`).click();
        await page.getByRole("heading", { name: route, level: 1, exact: true }).waitFor();
        assert.deepEqual(await drawn(page), entries, `on ${route}`);
      }
    });
  }
});

// Every name that assistive technology reads, exactly, on each screen: [role, name]; the
// states and properties it reads beside a name: [role, name, attribute, value]; and on every
// screen the page's language, which picks the voice that reads it all.
describe("names", () => {
  const go = (route) => async (page) => {
    await page.locator(`nav [data-route="${route}"]`).click();
    await page.getByRole("heading", { name: route, level: 1, exact: true }).waitFor();
  };
  const screens = [
    {
      screen: "host",
      answers: hostAnswers(),
      reach: async (page) => page.getByRole("heading", { name: "Host", level: 1, exact: true }).waitFor(),
      names: [
        ["navigation", "Navigation"],
        ["button", "Host"],
        ["button", "Account"],
        ["region", "Host health"],
        ["heading", "DuoStream"],
        ["heading", "Tavrin connection"],
        ["heading", "GPU"],
        ["button", "Open Duo Manager"],
        ["button", "Refresh"],
      ],
    },
    {
      screen: "account",
      answers: hostAnswers({ host_sign_in_code: "042917" }),
      reach: async (page) => {
        await go("Account")(page);
        await page.getByRole("heading", { name: "Sign-in code", exact: true }).waitFor();
      },
      names: [
        ["heading", "Account"],
        ["heading", "Username"],
        ["heading", "Sign-in code"],
        ["button", "Generate code"],
      ],
    },
    {
      screen: "login",
      answers: playerAnswers({ account_restore: null }),
      reach: (page) => page.getByRole("heading", { name: "Sign in", level: 1, exact: true }).waitFor(),
      names: [
        ["heading", "Sign in"],
        ["textbox", "Username"],
        ["button", "Sign in"],
      ],
      labels: ["Username", "Sign-in code"],
    },
    {
      screen: "desktop",
      answers: playerAnswers(),
      reach: (page) => page.getByRole("heading", { name: "Desktop", level: 1, exact: true }).waitFor(),
      names: [
        ["navigation", "Navigation"],
        ["button", "Desktop"],
        ["button", "Library"],
        ["button", "Activity"],
        ["button", "Settings"],
        ["button", "Sign out"],
        ["heading", "Studio seat"],
        ["button", "Connect"],
      ],
    },
    {
      screen: "library",
      answers: playerAnswers({ check_seat: ["Hades", "Celeste"] }),
      reach: async (page) => {
        await go("Library")(page);
        await page.getByRole("button", { name: "Refresh", exact: true }).click();
        await page.locator("#game-rows li").first().waitFor();
      },
      names: [
        ["searchbox", "Search games"],
        ["button", "Favorites"],
        ["button", "Refresh"],
        ["button", "Favorite Hades"],
        ["button", "Favorite Celeste"],
      ],
      placeholders: ["Search games"],
    },
    {
      screen: "settings",
      answers: playerAnswers(),
      reach: async (page) => {
        await go("Settings")(page);
        await page.locator("#resolution-trigger").click();
      },
      properties: [
        ["button", "Resolution, 1366 × 768", "aria-haspopup", "listbox"],
        ["button", "Resolution, 1366 × 768", "aria-controls", "resolution-list"],
        ["button", "Resolution, 1366 × 768", "aria-expanded", "true"],
      ],
      names: [
        ["region", "Streaming settings"],
        ["heading", "Resolution"],
        ["button", "Resolution, 1366 × 768"],
        ["listbox", "Resolution"],
        ["option", "1280 × 720"],
        ["option", "1366 × 768"],
        ["option", "1920 × 1080"],
        ["heading", "Frame rate"],
        ["group", "Frame rate"],
        ["button", "Up to 60 FPS"],
        ["button", "Limit to 30"],
        ["heading", "Bitrate"],
        ["group", "Bitrate"],
        ["button", "10 Mb/s"],
        ["button", "15 Mb/s"],
        ["button", "20 Mb/s"],
        ["button", "25 Mb/s"],
        ["heading", "Window mode"],
        ["group", "Window mode"],
        ["button", "Fullscreen"],
        ["button", "Windowed"],
        ["switch", "Performance overlay"],
        ["switch", "Multiple controllers"],
        ["button", "Save settings"],
      ],
    },
  ];
  for (const { screen, answers, reach, names, properties = [], labels = [], placeholders = [] } of screens) {
    test(`the ${screen} screen's names`, async () => {
      const { page } = await openUi(answers);
      await reach(page);
      assert.equal(await page.locator("html").getAttribute("lang"), "en", "the page's language");
      for (const [role, name] of names) {
        assert.equal(await page.getByRole(role, { name, exact: true }).count(), 1, `${role} "${name}"`);
      }
      for (const [role, name, attribute, value] of properties) {
        assert.equal(await page.getByRole(role, { name, exact: true }).getAttribute(attribute), value, `${role} "${name}" ${attribute}`);
      }
      for (const label of labels) {
        assert.equal(await page.getByLabel(label, { exact: true }).count(), 1, `label "${label}"`);
      }
      for (const placeholder of placeholders) {
        assert.equal(await page.getByPlaceholder(placeholder, { exact: true }).count(), 1, `placeholder "${placeholder}"`);
      }
    });
  }
});

// Opens a page by its navigation button once the first page is drawn.
function goTo(route) {
  return async (page) => {
    await page.getByRole("heading", { level: 1 }).first().waitFor();
    await page.locator(`nav [data-route="${route}"]`).click();
    await page.getByRole("heading", { name: route, level: 1, exact: true }).waitFor();
  };
}

async function loadLibrary(page) {
  await goTo("Library")(page);
  await page.getByRole("button", { name: "Refresh", exact: true }).click();
  await page.locator("#game-rows li").first().waitFor();
}

// Every place where a text of the program or of the user enters the page: the text must
// show exactly as it came, attributes must carry it exactly, and what the page sends back
// from them must be that text. ENTITIES shows wrong wherever an escape is missing: its
// "&amp;" and "&lt;" would show decoded, its quote would end an attribute, its tag would
// become an element.
describe("outside text shows exactly", () => {
  const T = ENTITIES;
  const text = (selector) => (page) => page.locator(selector).first().textContent();
  const texts = (selector) => (page) => page.locator(selector).allTextContents();
  const attribute = (selector, name) => (page) => page.locator(selector).first().getAttribute(name);
  const sent = (command, key) => (_page, bridge) => bridge.callsOf(command).map((call) => call.args[key]);
  const toDesktop = (page) => page.getByRole("heading", { name: "Desktop", level: 1, exact: true }).waitFor();
  const places = [
    {
      where: "the DuoStream state",
      answers: hostAnswers({ host_status: hostStatus({ duoService: T }) }),
      act: (page) => page.getByRole("heading", { name: "Host", level: 1, exact: true }).waitFor(),
      seen: { value: text(".setting:nth-child(1) > span") },
      shows: { value: T },
    },
    {
      where: "the GPU's name",
      answers: hostAnswers({ host_status: hostStatus({ gpu: `${T}, 3 %` }) }),
      act: (page) => page.getByRole("heading", { name: "Host", level: 1, exact: true }).waitFor(),
      seen: { value: text(".setting:nth-child(3) > span") },
      shows: { value: T },
    },
    {
      where: "a failure notice",
      answers: hostAnswers(),
      act: async (page, bridge) => {
        await page.getByRole("heading", { name: "Host", level: 1, exact: true }).waitFor();
        bridge.set("host_status", fail(T));
        await page.getByRole("button", { name: "Refresh", exact: true }).click();
        await page.locator(".notice.failure").waitFor();
      },
      seen: { notice: text(".notice") },
      shows: { notice: T },
    },
    {
      where: "the owner's sign-in code",
      answers: hostAnswers({ host_sign_in_code: T }),
      act: async (page) => {
        await goTo("Account")(page);
        await page.getByRole("button", { name: "Generate code", exact: true }).click();
        await page.locator("#sign-in-code").waitFor();
      },
      seen: { code: text("#sign-in-code") },
      shows: { code: T },
    },
    {
      where: "the header's user name",
      answers: playerAnswers({ account_restore: account({ username: T }) }),
      act: toDesktop,
      seen: { name: text("header span") },
      shows: { name: T },
    },
    {
      where: "the seat's label and the resolution in the Desktop line",
      answers: playerAnswers({
        account_restore: account({ seat: seat({ label: T }) }),
        player_status: playerStatus({ preferences: preferences({ resolution: `${T}x1` }) }),
      }),
      act: toDesktop,
      seen: { label: text(".desktop-details h2"), line: text(".desktop-details p") },
      shows: { label: T, line: `${T} × 1 · 60 FPS` },
    },
    {
      where: "the recent connections",
      answers: playerAnswers({ player_status: playerStatus({ recentGames: [T, "Desktop"] }) }),
      act: goTo("Activity"),
      seen: { rows: texts(".game-rows li") },
      shows: { rows: [T, "Desktop"] },
    },
    {
      where: "the login screen's notice of a failed restore",
      answers: playerAnswers({ account_restore: fail(T) }),
      act: (page) => page.locator("form#login .notice.failure").waitFor(),
      seen: { notice: text(".notice") },
      shows: { notice: T },
    },
    {
      where: "the Username field after a refused sign-in",
      answers: playerAnswers({ account_restore: null, account_login: fail("Invalid username or sign-in code.") }),
      act: async (page) => {
        await page.getByLabel("Username", { exact: true }).fill(` ${T} `);
        await page.getByLabel("Sign-in code", { exact: true }).fill(T);
        await page.getByRole("button", { name: "Sign in", exact: true }).click();
        await page.locator("form#login .notice.failure").waitFor();
      },
      seen: {
        field: (page) => page.getByLabel("Username", { exact: true }).inputValue(),
        username: sent("account_login", "username"),
        code: sent("account_login", "accessKey"),
      },
      shows: { field: T, username: [T], code: [T] },
    },
    {
      where: "a Library row, its heart and its Play button",
      answers: playerAnswers({
        account_restore: account({ seat: seat({ games: ["Hades", T] }) }),
        player_status: playerStatus({ favorites: [T] }),
        check_seat: ["Hades", T],
        toggle_favorite: null,
        play: null,
      }),
      act: async (page) => {
        await loadLibrary(page);
        await page.getByRole("button", { name: `Favorite ${T}`, exact: true }).click();
        await until(() => page.locator("[data-game]").last().isEnabled(), "the heart's task");
        await page.locator("[data-game]").last().click();
        await settled(page);
      },
      seen: {
        rows: texts("#game-rows li > span"),
        label: attribute("[data-favorite] >> nth=1", "aria-label"),
        pressed: attribute("[data-favorite] >> nth=1", "aria-pressed"),
        favorite: sent("toggle_favorite", "game"),
        played: sent("play", "game"),
      },
      shows: { rows: ["Hades", T], label: `Favorite ${T}`, pressed: "true", favorite: [T], played: [T] },
    },
    {
      where: "the search box, also after a render",
      answers: playerAnswers({
        account_restore: account({ seat: seat({ games: ["Hades", T] }) }),
        player_status: playerStatus({ favorites: [T] }),
        check_seat: ["Hades", T],
      }),
      act: async (page) => {
        await loadLibrary(page);
        await page.locator("#search").fill(T);
        // The favourites filter renders the page anew: the box is drawn from the stored text.
        await page.locator("#favorites").click();
        await page.locator('#favorites[aria-pressed="true"]').waitFor();
      },
      seen: { box: (page) => page.locator("#search").inputValue(), rows: texts("#game-rows li > span") },
      shows: { box: T, rows: [T] },
    },
  ];
  for (const { where, answers, act, seen, shows } of places) {
    test(`in ${where}`, async () => {
      const { page, bridge } = await openUi(answers);
      await act(page, bridge);
      const shown = {};
      for (const [name, read] of Object.entries(seen)) shown[name] = await read(page, bridge);
      assert.deepEqual(shown, shows);
      assert.equal(await page.locator("#app b").count(), 0, "no element made of the text");
    });
  }
});

// A rejection that is not a message text still shows, as text, where a message would: in
// the notice of a task, in the login screen's notice, and in place of the page at boot. An
// Error shows its message; any other value its JSON text, so nothing of it is lost.
describe("error values", () => {
  const values = [
    { error: fail("Access is denied."), shown: "Access is denied." },
    { error: fail({ message: "Access is denied.", code: 5 }), shown: '{"message":"Access is denied.","code":5}' },
    { error: fail(["Access", "denied"]), shown: '["Access","denied"]' },
    { error: fail(404), shown: "404" },
    { error: failThrown("The bridge is gone."), shown: "The bridge is gone." },
  ];
  const describeError = (error) => (error.thrown ? `an Error("${error.error}")` : JSON.stringify(error.error));

  test("in the notice of a failed task, as a failure", async () => {
    const { page, bridge } = await openUi(hostAnswers());
    await page.getByRole("heading", { name: "Host", level: 1, exact: true }).waitFor();
    for (const { error, shown } of values) {
      bridge.set("host_status", error);
      await page.getByRole("button", { name: "Refresh", exact: true }).click();
      await until(async () => (await notice(page))?.text !== "Refreshing…" && !(await notice(page)).spinner, "the task's end");
      assert.deepEqual(await notice(page), { hidden: false, failed: true, spinner: false, text: shown }, describeError(error));
      assert.ok(await page.getByRole("button", { name: "Refresh", exact: true }).isEnabled());
    }
  });

  const boots = [
    {
      where: "on the login screen after a failed restore",
      answers: (error) => playerAnswers({ account_restore: error }),
      shown: async (page) => {
        await page.getByRole("heading", { name: "Sign in", level: 1, exact: true }).waitFor();
        return notice(page);
      },
      as: (text) => ({ hidden: false, failed: true, spinner: false, text }),
    },
    {
      where: "in place of the page when the boot fails",
      answers: (error) => hostAnswers({ app_mode: error }),
      shown: async (page) => {
        await until(() => page.evaluate(() => window.__tavrinAnswered === 1), "app_mode's answer");
        return page.locator("#app").evaluate((app) => ({ text: app.textContent, children: app.children.length }));
      },
      as: (text) => ({ text, children: 0 }),
    },
  ];
  for (const { where, answers, shown, as } of boots) {
    test(where, async () => {
      for (const { error, shown: text } of values) {
        const { page } = await openUi(answers(error));
        assert.deepEqual(await shown(page), as(text), describeError(error));
      }
    });
  }
});

// What one user action sends, call by call: once for a double click (the second click
// meets a disabled button while the first runs), and nothing after a first command that
// fails. The first command's answer is held until both clicks are in.
describe("what a click sends", () => {
  const onDesktop = (page) => page.getByRole("heading", { name: "Desktop", level: 1, exact: true }).waitFor();
  const onHost = (page) => page.getByRole("heading", { name: "Host", level: 1, exact: true }).waitFor();
  const library = { check_seat: ["Hades", "Celeste"], toggle_favorite: null, play: null };
  const actions = [
    { control: "Connect", answers: playerAnswers({ play: null }), reach: onDesktop, sends: [["play", { game: null }], ["player_status", {}]] },
    {
      control: "Disconnect",
      answers: playerAnswers({ player_status: playerStatus({ activeGame: "Desktop" }), disconnect: null }),
      reach: onDesktop,
      sends: [["disconnect", {}], ["player_status", {}]],
    },
    { control: "Check again", answers: playerAnswers({ account_restore: account({ seat: null }) }), reach: onDesktop, sends: [["account_restore", {}]] },
    { control: "Refresh", answers: playerAnswers(library), reach: goTo("Library"), sends: [["check_seat", {}]] },
    { control: "Play", answers: playerAnswers(library), reach: loadLibrary, sends: [["play", { game: "Hades" }], ["player_status", {}]] },
    {
      control: "Favorite Celeste",
      answers: playerAnswers(library),
      reach: loadLibrary,
      sends: [["toggle_favorite", { game: "Celeste" }], ["player_status", {}]],
    },
    {
      control: "Save settings",
      answers: playerAnswers({ set_preferences: null }),
      reach: goTo("Settings"),
      sends: [["set_preferences", { preferences: preferences() }], ["player_status", {}]],
    },
    { control: "Sign out", answers: playerAnswers({ account_logout: null }), reach: onDesktop, sends: [["account_logout", {}]] },
    {
      control: "Sign out",
      during: "a stream",
      answers: playerAnswers({ player_status: playerStatus({ activeGame: "Hades" }), disconnect: null, account_logout: null }),
      reach: onDesktop,
      sends: [["disconnect", {}], ["account_logout", {}]],
    },
    {
      control: "Sign in",
      answers: playerAnswers({ account_restore: null, account_login: account() }),
      reach: (page) => page.getByRole("heading", { name: "Sign in", level: 1, exact: true }).waitFor(),
      prepare: async (page) => {
        await page.getByLabel("Username", { exact: true }).fill("mara");
        await page.getByLabel("Sign-in code", { exact: true }).fill("4821");
      },
      sends: [["account_login", { username: "mara", accessKey: "4821" }], ["player_status", {}]],
    },
    { control: "Refresh", answers: hostAnswers(), reach: onHost, sends: [["host_status", {}]] },
    { control: "Open Duo Manager", answers: hostAnswers({ open_duo: null }), reach: onHost, sends: [["open_duo", {}]] },
    { control: "Generate code", answers: hostAnswers({ host_sign_in_code: "042917" }), reach: goTo("Account"), sends: [["host_sign_in_code", {}]] },
  ];
  const message = "The account service rejected the request.";
  for (const { control, during, answers, reach, prepare, sends } of actions) {
    const first = sends[0][0];
    test(`${control}${during ? ` during ${during}` : ""} (${answers.app_mode}) sends ${sends.map(([c]) => c).join(", ")}`, async () => {
      const { page, bridge } = await openUi(answers);
      await reach(page);
      const answer = bridge.answers[first];
      for (const failing of [true, false]) {
        if (prepare) await prepare(page);
        await settled(page);
        const from = bridge.calls.length;
        const hold = deferred();
        bridge.set(first, () => hold.promise);
        await page.getByRole("button", { name: control, exact: true }).first().dblclick();
        await until(() => bridge.calls.length > from, first);
        hold.resolve(failing ? fail(message) : answer);
        await settled(page);
        bridge.set(first, answer);
        const mode = failing ? "when the first command fails" : "when all succeed";
        assert.deepEqual(sentSince(bridge, from), failing ? sends.slice(0, 1) : sends, mode);
        if (failing) assert.deepEqual(await notice(page), { hidden: false, failed: true, spinner: false, text: message });
      }
    });
  }
});
