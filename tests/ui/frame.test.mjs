// The frame: boot order and its failure screen, busy handling, the notice, the page switch
// and the host build's Host and Account pages.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import {
  deferred,
  fail,
  hostAnswers,
  hostStatus,
  MARKUP,
  notice,
  openUi,
  playerAnswers,
  playerStatus,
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

// Every name that assistive technology reads, exactly, on each screen: [role, name].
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
  for (const { screen, answers, reach, names, labels = [], placeholders = [] } of screens) {
    test(`the ${screen} screen's names`, async () => {
      const { page } = await openUi(answers);
      await reach(page);
      for (const [role, name] of names) {
        assert.equal(await page.getByRole(role, { name, exact: true }).count(), 1, `${role} "${name}"`);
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
