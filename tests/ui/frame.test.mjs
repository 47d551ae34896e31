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
    await page.getByRole("heading", { name: "Host", level: 1 }).waitFor();
    assert.deepEqual(bridge.commands(), ["app_mode", "host_status"]);
    assert.equal(await page.locator("#app").getAttribute("aria-live"), "polite");
  });

  test("the player build asks app_mode, player_status, account_restore in that order", async () => {
    const { page, bridge } = await openUi(playerAnswers());
    await page.getByRole("heading", { name: "Desktop", level: 1 }).waitFor();
    assert.deepEqual(bridge.commands(), ["app_mode", "player_status", "account_restore"]);
  });

  const failures = [
    { name: "app_mode", answers: hostAnswers({ app_mode: fail(MARKUP) }) },
    { name: "host_status", answers: hostAnswers({ host_status: fail(MARKUP) }) },
    { name: "player_status", answers: playerAnswers({ player_status: fail(MARKUP) }) },
  ];
  for (const { name, answers } of failures) {
    test(`a failing ${name} leaves only its message, as plain text`, async () => {
      const { page, bridge } = await openUi(answers);
      await until(async () => (await page.locator("#app").textContent()) === MARKUP, "failure text");
      assert.equal(await page.locator("#app").evaluate((app) => app.children.length), 0);
      assert.equal(await page.locator("nav").count(), 0);
      assert.ok(!bridge.commands().includes("account_restore"));
      // Nothing renders afterwards: no poll starts.
      await page.clock.runFor(5000);
      assert.equal(await page.locator("#app").textContent(), MARKUP);
    });
  }

  test("a failing account_restore still boots, to the login screen with the failure", async () => {
    const { page } = await openUi(playerAnswers({ account_restore: fail("Tavrin couldn’t reach the account service.") }));
    await page.getByRole("heading", { name: "Sign in", level: 1 }).waitFor();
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
      await page.getByRole("heading", { name: "Host", level: 1 }).waitFor();
      assert.equal(await settingValue(page, "GPU"), shown);
    });
  }

  test("shows the service text literally, the gateway state and the actions Duo Manager allows", async () => {
    const { page } = await openUi(
      hostAnswers({ host_status: hostStatus({ duoService: MARKUP, gatewayOnline: false, duoManager: false }) }),
    );
    await page.getByRole("heading", { name: "Host", level: 1 }).waitFor();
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
    await page.getByRole("heading", { name: "Host", level: 1 }).waitFor();
    assert.equal(await settingValue(page, "Tavrin connection"), "Online");
    bridge.set("host_status", () => refresh.promise);
    await page.getByRole("button", { name: "Refresh" }).click();
    await until(async () => (await notice(page))?.text === "Refreshing…", "busy text");
    assert.deepEqual(await notice(page), { hidden: false, failed: false, spinner: true, text: "Refreshing…" });
    assert.ok(await page.getByRole("button", { name: "Refresh" }).isDisabled());
    assert.ok(await page.getByRole("button", { name: "Open Duo Manager" }).isDisabled());
    assert.ok(await page.getByRole("button", { name: "Account" }).isEnabled());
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
    assert.ok(await page.getByRole("button", { name: "Refresh" }).isEnabled());
    assert.equal(bridge.callsOf("host_status").length, 2);
  });

  test("a failed Refresh keeps the previous status and shows the message escaped, as a failure", async () => {
    const { page, bridge } = await openUi(hostAnswers());
    await page.getByRole("heading", { name: "Host", level: 1 }).waitFor();
    bridge.set("host_status", fail(MARKUP));
    await page.getByRole("button", { name: "Refresh" }).click();
    await until(async () => (await notice(page))?.failed, "failure notice");
    assert.deepEqual(await notice(page), { hidden: false, failed: true, spinner: false, text: MARKUP });
    assert.equal(await settingValue(page, "Tavrin connection"), "Online");
    // The next task replaces the failure by its busy text, then clears it.
    bridge.set("host_status", hostStatus());
    await page.getByRole("button", { name: "Refresh" }).click();
    await until(async () => (await notice(page))?.hidden, "notice hidden");
    assert.equal((await notice(page)).failed, false);
  });

  test("Open Duo Manager runs without busy text but disables the buttons", async () => {
    const open = deferred();
    const { page, bridge } = await openUi(hostAnswers({ open_duo: () => open.promise }));
    await page.getByRole("button", { name: "Open Duo Manager" }).click();
    await until(() => bridge.callsOf("open_duo").length === 1, "open_duo");
    assert.equal((await notice(page)).hidden, true);
    assert.ok(await page.getByRole("button", { name: "Refresh" }).isDisabled());
    open.resolve(null);
    await until(() => page.getByRole("button", { name: "Refresh" }).isEnabled(), "enabled again");
    assert.equal((await notice(page)).hidden, true);
  });

  test("a page switch during a task hides its busy text; its failure shows on the page now current", async () => {
    const refresh = deferred();
    const { page, bridge } = await openUi(hostAnswers());
    await page.getByRole("heading", { name: "Host", level: 1 }).waitFor();
    bridge.set("host_status", () => refresh.promise);
    await page.getByRole("button", { name: "Refresh" }).click();
    await until(async () => (await notice(page))?.text === "Refreshing…", "busy text");
    await page.getByRole("button", { name: "Account" }).click();
    await page.getByRole("heading", { name: "Account", level: 1 }).waitFor();
    assert.equal((await notice(page)).hidden, true);
    assert.ok(await page.getByRole("button", { name: "Generate code" }).isDisabled());
    refresh.resolve(fail("Host probe failed."));
    await until(async () => (await notice(page))?.text === "Host probe failed.", "failure");
    assert.equal((await notice(page)).failed, true);
    assert.ok(await page.getByRole("heading", { name: "Account", level: 1 }).isVisible());
  });
});

describe("account page", () => {
  async function openAccount(answers) {
    const session = await openUi(hostAnswers(answers));
    await session.page.getByRole("button", { name: "Account" }).click();
    await session.page.getByRole("heading", { name: "Account", level: 1 }).waitFor();
    return session;
  }

  test("shows the owner and generates a code that hides itself after five minutes", async () => {
    const { page, bridge } = await openAccount({ host_sign_in_code: "042917" });
    assert.equal(await page.locator(".heading p").textContent(), "Owner sign-in");
    assert.equal(await settingValue(page, "Username"), "rvifhobfx1");
    await page.getByRole("button", { name: "Generate code" }).click();
    await page.locator("#sign-in-code").waitFor();
    assert.equal(await page.locator("#sign-in-code").textContent(), "042917");
    assert.equal(await notice(page).then((n) => n.hidden), true);
    assert.equal(await page.getByRole("button", { name: "Generate code" }).count(), 0);
    assert.deepEqual(await actionLabels(page), ["Hide code"]);
    assert.deepEqual(bridge.callsOf("host_sign_in_code")[0].args, {});
    await page.clock.runFor(299_000);
    assert.equal(await page.locator("#sign-in-code").textContent(), "042917");
    await page.clock.runFor(1_000);
    await page.getByRole("button", { name: "Generate code" }).waitFor();
    assert.equal(await page.locator("#sign-in-code").count(), 0);
    assert.deepEqual(await actionLabels(page), []);
  });

  test("the code goes in as text, never as markup", async () => {
    const { page } = await openAccount({ host_sign_in_code: MARKUP });
    await page.getByRole("button", { name: "Generate code" }).click();
    await page.locator("#sign-in-code").waitFor();
    assert.equal(await page.locator("#sign-in-code").textContent(), MARKUP);
    assert.equal(await page.locator("#sign-in-code img").count(), 0);
  });

  test("Hide code and a page switch hide the code and cancel its timer", async () => {
    const { page, bridge } = await openAccount({ host_sign_in_code: "111111" });
    await page.getByRole("button", { name: "Generate code" }).click();
    await page.getByRole("button", { name: "Hide code" }).click();
    await page.getByRole("button", { name: "Generate code" }).waitFor();
    assert.equal(bridge.callsOf("host_sign_in_code").length, 1);

    bridge.set("host_sign_in_code", "222222");
    await page.getByRole("button", { name: "Generate code" }).click();
    await page.locator("#sign-in-code").waitFor();
    await page.getByRole("button", { name: "Host" }).click();
    await page.getByRole("button", { name: "Account" }).click();
    await page.getByRole("button", { name: "Generate code" }).waitFor();
    assert.equal(await page.locator("#sign-in-code").count(), 0);

    // A new code gets the full five minutes: the cancelled timers do not cut it short.
    bridge.set("host_sign_in_code", "333333");
    await page.clock.runFor(200_000);
    await page.getByRole("button", { name: "Generate code" }).click();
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
    await page.getByRole("button", { name: "Generate code" }).click();
    await until(async () => (await notice(page))?.text === message, "failure");
    assert.equal((await notice(page)).failed, true);
    assert.ok(await page.getByRole("button", { name: "Generate code" }).isEnabled());
    // A page switch empties the notice.
    await page.getByRole("button", { name: "Host" }).click();
    assert.equal((await notice(page)).hidden, true);
  });
});
