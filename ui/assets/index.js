// Tavrin's window. One module keeps the UI state, rebuilds #app from it as markup text,
// binds one handler per element, and reaches the program only through the invoke
// function that the desktop shell injects as window.__TAVRIN__.
//
// The page runs under a content security policy without 'unsafe-inline': the markup built
// here carries no style attribute, no inline handler and no script. Every text that comes
// from the program or from the user goes through escapeHtml before it enters markup.

const app = document.getElementById("app");

// ---- State ----------------------------------------------------------------------------

let appMode;
let currentPage = "Desktop";
let busy = false;
let noticeFailed = false;
let noticeText = "";
let hostStatus;
let signInCode = "";
let codeTimer;
let signedInAccount = null;
let playerStatus;
let editPreferences;
let lastUsername = "";
let libraryGames = [];
let libraryLoaded = false;
let searchText = "";
let favoritesOnly = false;
let resolutionListOpen = false;

const STATUS_POLL_MS = 1300;
const CODE_SHOWN_MS = 300000;
const OWNER_USERNAME = "rvifhobfx1";

const icons = {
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
  heart: '<path d="M20 8.5c0 4.3-8 9.5-8 9.5S4 12.8 4 8.5C4 4 9 4 12 7c3-3 8-3 8 1.5Z"/>',
  arrow: '<path d="M4 12h15m-6-6 6 6-6 6"/>',
  chevron: '<path d="m7 10 5 5 5-5"/>',
  check: '<path d="m5 12 4 4L19 6"/>',
};

const hostPages = [
  { name: "Host", icon: "server" },
  { name: "Account", icon: "account" },
];
const playerPages = [
  { name: "Desktop", icon: "desktop" },
  { name: "Library", icon: "library" },
  { name: "Activity", icon: "activity" },
  { name: "Settings", icon: "settings" },
];

const resolutions = [
  { value: "1280x720", label: "1280 × 720" },
  { value: "1366x768", label: "1366 × 768" },
  { value: "1920x1080", label: "1920 × 1080" },
];
const bitrates = [10, 15, 20, 25];

// ---- Shared machinery -----------------------------------------------------------------

// The bridge's promise: the command's JSON answer, or rejected with its error value. A
// missing bridge or a throwing one rejects the same way instead of throwing here.
function invokeCommand(command, args = {}) {
  return Promise.resolve().then(() => window.__TAVRIN__.invoke(command, args));
}

function escapeHtml(value) {
  return String(value ?? "")
    .replaceAll("&", "&amp;")
    .replaceAll("<", "&lt;")
    .replaceAll(">", "&gt;")
    .replaceAll('"', "&quot;")
    .replaceAll("'", "&#39;");
}

// The program's errors are message texts; anything else still becomes readable text.
function errorText(error) {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error !== null && typeof error === "object") {
    try {
      return JSON.stringify(error);
    } catch {
      return String(error);
    }
  }
  return String(error);
}

function renderIcon(name) {
  return (
    '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.7" ' +
    `stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${icons[name]}</svg>`
  );
}

function disabledWhenBusy() {
  return busy ? " disabled" : "";
}

function renderButton(action, label, variant = "secondary", icon) {
  return (
    `<button type="button" class="button ${variant}" data-action="${action}"${disabledWhenBusy()}>` +
    `${escapeHtml(label)}${icon ? renderIcon(icon) : ""}</button>`
  );
}

function renderNotice() {
  return (
    `<div class="notice${noticeFailed ? " failure" : ""}" role="status"${noticeText ? "" : " hidden"}>` +
    `${busy ? '<span class="spinner"></span>' : ""}${escapeHtml(noticeText)}</div>`
  );
}

function pageHeading(title, subtitle) {
  return `<div class="heading"><h1>${title}</h1>${subtitle ? `<p>${subtitle}</p>` : ""}</div>`;
}

function bootScreen() {
  return '<main class="boot"><span class="spinner" aria-label="Loading Tavrin"></span></main>';
}

function isHost() {
  return appMode === "host";
}

function currentSeat() {
  return signedInAccount?.seat ?? null;
}

function streamActive() {
  return playerStatus?.activeGame != null;
}

async function refreshPlayerStatus() {
  playerStatus = await invokeCommand("player_status");
}

function copyPreferences() {
  editPreferences = { ...playerStatus.preferences };
}

// ---- Focus across a render --------------------------------------------------------------

// The attributes that name a control the same way in every render, so that the control
// drawn anew stands in for the one replaced (the `id`s, the form fields' `name`s, and the
// data attributes the handlers read).
const focusKeys = [
  "id",
  "name",
  "data-route",
  "data-action",
  "data-bitrate",
  "data-windowed",
  "data-limit-fps",
  "data-switch",
  "data-favorite",
  "data-game",
  "data-resolution",
];

// The focus to give back after a render whose twin was disabled (a busy task's first
// render): the task's closing render returns it, unless something else took the focus.
let focusToReturn = null;

function focusedControl() {
  const element = document.activeElement;
  if (!(element instanceof HTMLElement) || element === document.body || !app.contains(element)) return null;
  const key = focusKeys.find((attribute) => element.hasAttribute(attribute));
  if (!key) return null;
  const control = { key, value: element.getAttribute(key), tag: element.tagName };
  // Two rows may carry the same name (a seat can list a game twice): the control's place
  // among its namesakes tells them apart.
  control.place = namesakes(control).indexOf(element);
  // A text field keeps its caret, where its text survives the render.
  if (element instanceof HTMLInputElement) control.caret = [element.selectionStart, element.selectionEnd, element.selectionDirection];
  return control;
}

// The controls of the view that carry the same name as `control`, in document order.
function namesakes(control) {
  return Array.from(app.querySelectorAll(`[${control.key}]`)).filter(
    (element) => element.tagName === control.tag && element.getAttribute(control.key) === control.value,
  );
}

// The redrawn control at the same place as `control`: the first namesake for the first, the
// second for the second, and none when that place is gone.
function twinOf(control) {
  if (!control) return null;
  return namesakes(control)[control.place] ?? null;
}

// Puts the keyboard focus back on the redrawn twin of the control that held it, so that a
// key pressed on a control that redraws the page leaves the user where they were. Focus
// moved by script keeps the focus ring only when the replaced control showed it.
function restoreFocus(control) {
  const twin = twinOf(control);
  if (!twin) return;
  twin.focus({ preventScroll: true });
  if (document.activeElement !== twin && twin.matches(":disabled")) focusToReturn = control;
  if (document.activeElement === twin && control.caret && control.caret[0] !== null && control.caret[1] <= twin.value.length) {
    twin.setSelectionRange(...control.caret);
  }
}

// ---- Rendering ------------------------------------------------------------------------

function render() {
  const focused = focusedControl() ?? (document.activeElement === document.body ? focusToReturn : null);
  focusToReturn = null;
  paint();
  restoreFocus(focused);
}

function paint() {
  if (!isHost() && signedInAccount === null) {
    app.innerHTML = renderLogin();
    bindHandlers();
    return;
  }
  const pages = isHost() ? hostPages : playerPages;
  const navigation = pages
    .map(
      (page) =>
        `<button type="button" data-route="${page.name}"` +
        `${page.name === currentPage ? ' aria-current="page"' : ""}>` +
        `${renderIcon(page.icon)}${page.name}</button>`,
    )
    .join("");
  const who = isHost()
    ? "<span>Administrator</span>"
    : `<span>${escapeHtml(signedInAccount.username)}</span>${renderButton("logout", "Sign out", "quiet")}`;
  app.innerHTML =
    '<div class="layout"><aside>' +
    `<div class="brand">Tavrin${isHost() ? "<small>Host</small>" : ""}</div>` +
    `<nav aria-label="Navigation">${navigation}</nav></aside>` +
    `<div class="surface"><header>${who}</header>` +
    `<main class="workspace">${renderNotice()}${renderPage()}</main></div></div>`;
  const code = document.getElementById("sign-in-code");
  if (code) code.textContent = signInCode;
  bindHandlers();
}

function renderPage() {
  if (isHost()) return currentPage === "Account" ? renderAccountPage() : renderHostPage();
  switch (currentPage) {
    case "Settings":
      return renderSettingsPage();
    case "Library":
      return renderLibraryPage();
    case "Activity":
      return renderActivityPage();
    default:
      return renderDesktopPage();
  }
}

function settingRow(title, value) {
  return `<div class="setting"><h2>${title}</h2>${value}</div>`;
}

// ---- Host pages -----------------------------------------------------------------------

function gpuName(gpu) {
  if (typeof gpu !== "string" || gpu === "") return "Unavailable";
  const comma = gpu.indexOf(",");
  return escapeHtml(comma < 0 ? gpu : gpu.slice(0, comma));
}

function renderHostPage() {
  const status = hostStatus ?? {};
  const rows =
    settingRow("DuoStream", `<span>${escapeHtml(status.duoService)}</span>`) +
    settingRow("Tavrin connection", `<span>${status.gatewayOnline === true ? "Online" : "Offline"}</span>`) +
    settingRow("GPU", `<span>${gpuName(status.gpu)}</span>`);
  const open = status.duoManager === true ? renderButton("duo", "Open Duo Manager", "primary", "arrow") : "";
  return (
    pageHeading("Host") +
    `<section class="settings" aria-label="Host health">${rows}</section>` +
    `<div class="page-actions">${open}${renderButton("host-refresh", "Refresh", "secondary")}</div>`
  );
}

function renderAccountPage() {
  // The code goes in as text after the render (see render), never as markup.
  const code = signInCode ? '<code id="sign-in-code"></code>' : renderButton("reveal", "Generate code", "secondary");
  return (
    pageHeading("Account", "Owner sign-in") +
    '<section class="settings">' +
    settingRow("Username", `<span>${OWNER_USERNAME}</span>`) +
    settingRow("Sign-in code", code) +
    "</section>" +
    (signInCode ? `<div class="page-actions">${renderButton("hide", "Hide code", "secondary")}</div>` : "")
  );
}

function hideCode() {
  signInCode = "";
  clearTimeout(codeTimer);
  codeTimer = undefined;
}

// ---- Player pages ---------------------------------------------------------------------

function renderLogin() {
  return (
    '<main class="login-shell"><div class="login-brand">Tavrin</div>' +
    '<section class="login-panel"><h1>Sign in</h1><form id="login" class="login-form">' +
    '<label>Username<input type="text" name="username" autocomplete="username" maxlength="32" ' +
    `required spellcheck="false" value="${escapeHtml(lastUsername)}"></label>` +
    '<label>Sign-in code<input type="password" name="key" autocomplete="one-time-code" ' +
    'maxlength="32" required></label>' +
    renderNotice() +
    `<button type="submit" class="button primary"${disabledWhenBusy()}>Sign in${renderIcon("arrow")}</button>` +
    "</form></section></main>"
  );
}

function resolutionText(resolution) {
  return String(resolution ?? "").replace("x", " × ");
}

function renderDesktopPage() {
  const seat = currentSeat();
  const hasDesktop = seat !== null && seat.desktop != null;
  let detail = "Waiting for host setup";
  let button = renderButton("refresh-account", "Check again", "secondary");
  if (streamActive()) {
    detail = "Stream window open";
    button = renderButton("disconnect", "Disconnect", "secondary");
  } else if (hasDesktop) {
    detail = `${escapeHtml(resolutionText(editPreferences?.resolution))} · ${escapeHtml(seat.maxFps)} FPS`;
    button = renderButton("connect", "Connect", "primary", "arrow");
  }
  return (
    pageHeading("Desktop", seat ? "Your assigned Windows workspace" : "No desktop assigned") +
    '<section class="desktop-panel">' +
    `<div class="monitor" aria-hidden="true"><div class="monitor-face">${renderIcon("desktop")}</div>` +
    '<div class="monitor-stand"></div></div>' +
    `<div class="desktop-details"><div><h2>${seat ? escapeHtml(seat.label) : "Windows desktop"}</h2>` +
    `<p>${detail}</p></div>${button}</div></section>`
  );
}

function seatGames() {
  const games = currentSeat()?.games;
  return Array.isArray(games) ? games : [];
}

function favoriteGames() {
  const favorites = playerStatus?.favorites;
  return Array.isArray(favorites) ? favorites : [];
}

function renderLibraryPage() {
  if (seatGames().length === 0) return pageHeading("Library") + '<p class="empty">No games assigned.</p>';
  const rows = libraryLoaded ? renderGameList() : '<p class="empty">Refresh to load games from your host.</p>';
  return (
    pageHeading("Library") +
    '<div class="filters">' +
    '<input type="search" id="search" placeholder="Search games" aria-label="Search games" ' +
    `value="${escapeHtml(searchText)}">` +
    `<button type="button" id="favorites" class="button secondary" aria-pressed="${favoritesOnly}">Favorites</button>` +
    renderButton("library", "Refresh", "secondary") +
    `</div><div id="game-rows">${rows}</div>`
  );
}

function renderGameList() {
  const favorites = favoriteGames();
  const needle = searchText.toLowerCase();
  const shown = libraryGames.filter(
    (name) => String(name).toLowerCase().includes(needle) && (!favoritesOnly || favorites.includes(name)),
  );
  if (shown.length === 0) {
    return `<p class="empty">${libraryGames.length > 0 ? "No matching games." : "No games available."}</p>`;
  }
  const playDisabled = busy || streamActive() ? " disabled" : "";
  const items = shown.map((name) => {
    const text = escapeHtml(name);
    return (
      `<li><span>${text}</span><div class="row-actions">` +
      `<button type="button" class="icon-button" aria-label="Favorite ${text}" ` +
      `aria-pressed="${favorites.includes(name)}" data-favorite="${text}"${disabledWhenBusy()}>` +
      `${renderIcon("heart")}</button>` +
      `<button type="button" class="button secondary" data-game="${text}"${playDisabled}>Play</button>` +
      "</div></li>"
    );
  });
  return `<ul class="game-rows">${items.join("")}</ul>`;
}

function renderActivityPage() {
  const recent = Array.isArray(playerStatus?.recentGames) ? playerStatus.recentGames : [];
  const list =
    recent.length > 0
      ? `<ul class="game-rows">${recent.map((name) => `<li>${escapeHtml(name)}</li>`).join("")}</ul>`
      : '<p class="empty">No recent connections.</p>';
  return pageHeading("Activity") + list;
}

function segment(attribute, value, selected, content) {
  return `<button type="button" ${attribute}="${value}" aria-pressed="${selected}">${content}</button>`;
}

function segmented(label, buttons) {
  return `<div class="segmented" role="group" aria-label="${label}">${buttons}</div>`;
}

function renderSwitch(key, title) {
  return (
    `<button type="button" class="switch" role="switch" data-switch="${key}" aria-label="${title}" ` +
    `aria-checked="${editPreferences[key] === true}"><span></span></button>`
  );
}

function renderResolutionSelect() {
  const current = editPreferences.resolution;
  const label = resolutions.find((option) => option.value === current)?.label ?? "";
  const options = resolutions
    .map((option) => {
      const chosen = option.value === current;
      return (
        `<button type="button" role="option" tabindex="-1" aria-selected="${chosen}" ` +
        `data-resolution="${option.value}">${option.label}${chosen ? renderIcon("check") : ""}</button>`
      );
    })
    .join("");
  return (
    '<div class="select" id="resolution-select">' +
    `<button type="button" id="resolution-trigger" class="select-trigger" aria-label="Resolution, ${label}" ` +
    `aria-haspopup="listbox" aria-expanded="${resolutionListOpen}" aria-controls="resolution-list">` +
    `${label}${renderIcon("chevron")}</button>` +
    '<div id="resolution-list" class="select-list" role="listbox" aria-label="Resolution"' +
    `${resolutionListOpen ? "" : " hidden"}>${options}</div></div>`
  );
}

function renderSettingsPage() {
  const prefs = editPreferences;
  const seat = currentSeat();
  const fps = seat ? escapeHtml(seat.maxFps) : "30";
  const titled = (title, control) => `<div class="setting"><div><h2>${title}</h2></div>${control}</div>`;
  const rows =
    titled("Resolution", renderResolutionSelect()) +
    settingRow(
      "Frame rate",
      segmented(
        "Frame rate",
        segment("data-limit-fps", "false", prefs.limitFps === false, `Up to ${fps} FPS`) +
          segment("data-limit-fps", "true", prefs.limitFps === true, "Limit to 30"),
      ),
    ) +
    titled(
      "Bitrate",
      segmented(
        "Bitrate",
        bitrates.map((n) => segment("data-bitrate", n, prefs.bitrate === n * 1000, `${n}<span> Mb/s</span>`)).join(""),
      ),
    ) +
    titled(
      "Window mode",
      segmented(
        "Window mode",
        segment("data-windowed", "false", prefs.windowed === false, "Fullscreen") +
          segment("data-windowed", "true", prefs.windowed === true, "Windowed"),
      ),
    ) +
    titled("Performance overlay", renderSwitch("stats", "Performance overlay")) +
    titled("Multiple controllers", renderSwitch("controllers", "Multiple controllers"));
  return (
    pageHeading("Settings") +
    `<section class="settings" aria-label="Streaming settings">${rows}</section>` +
    `<div class="page-actions">${renderButton("save", "Save settings", "primary")}</div>`
  );
}

// ---- Busy tasks and actions -----------------------------------------------------------

// One task at a time: a second call while one runs is dropped, not queued.
async function runBusy(task, busyText = "") {
  if (busy) return;
  busy = true;
  noticeFailed = false;
  noticeText = busyText;
  render();
  try {
    await task();
    if (noticeText === busyText) noticeText = "";
  } catch (error) {
    noticeFailed = true;
    noticeText = errorText(error);
  } finally {
    busy = false;
    render();
  }
}

const actions = {
  "host-refresh": () =>
    runBusy(async () => {
      hostStatus = await invokeCommand("host_status");
    }, "Refreshing…"),
  duo: () =>
    runBusy(async () => {
      await invokeCommand("open_duo");
    }),
  reveal: () =>
    runBusy(async () => {
      const code = await invokeCommand("host_sign_in_code");
      signInCode = String(code ?? "");
      clearTimeout(codeTimer);
      codeTimer = setTimeout(() => {
        codeTimer = undefined;
        signInCode = "";
        render();
      }, CODE_SHOWN_MS);
    }),
  hide: () => {
    hideCode();
    render();
  },
  connect: () =>
    runBusy(async () => {
      await invokeCommand("play", { game: null });
      await refreshPlayerStatus();
    }, "Connecting…"),
  disconnect: () =>
    runBusy(async () => {
      await invokeCommand("disconnect");
      await refreshPlayerStatus();
    }, "Disconnecting…"),
  "refresh-account": () =>
    runBusy(async () => {
      signedInAccount = (await invokeCommand("account_restore")) ?? null;
    }, "Checking assignment…"),
  library: () =>
    runBusy(async () => {
      const games = await invokeCommand("check_seat");
      libraryGames = Array.isArray(games) ? games : [];
      libraryLoaded = true;
    }, "Loading games…"),
  logout: () =>
    runBusy(async () => {
      if (streamActive()) await invokeCommand("disconnect");
      await invokeCommand("account_logout");
      signedInAccount = null;
      libraryGames = [];
      libraryLoaded = false;
    }, "Signing out…"),
  save: () =>
    runBusy(async () => {
      await invokeCommand("set_preferences", { preferences: editPreferences });
      await refreshPlayerStatus();
      noticeText = "Settings saved.";
    }),
};

function signIn(event) {
  event.preventDefault();
  if (busy) return;
  const form = event.currentTarget;
  lastUsername = form.elements.username.value.trim();
  const accessKey = form.elements.key.value;
  runBusy(async () => {
    signedInAccount = (await invokeCommand("account_login", { username: lastUsername, accessKey })) ?? null;
    await refreshPlayerStatus();
    copyPreferences();
    currentPage = "Desktop";
  }, "Signing in…");
}

function play(game) {
  runBusy(async () => {
    await invokeCommand("play", { game });
    await refreshPlayerStatus();
  }, "Connecting…");
}

function toggleFavorite(game) {
  runBusy(async () => {
    await invokeCommand("toggle_favorite", { game });
    await refreshPlayerStatus();
  });
}

// Leaving the Account page hides the code it shows. A code that arrives while another page
// is shown was never seen: it stays for the owner's return, until its own timer ends.
function switchPage(route) {
  if (isHost() && currentPage === "Account") hideCode();
  currentPage = route;
  noticeText = "";
  resolutionListOpen = false;
  render();
}

// ---- The resolution list: opened and closed in place, without a render ----------------

function setResolutionList(open) {
  resolutionListOpen = open;
  const list = document.getElementById("resolution-list");
  const trigger = document.getElementById("resolution-trigger");
  if (list) list.hidden = !open;
  if (trigger) trigger.setAttribute("aria-expanded", String(open));
}

function resolutionOptions() {
  return Array.from(document.querySelectorAll("#resolution-list [data-resolution]"));
}

function focusOption(index) {
  const options = resolutionOptions();
  if (options.length === 0) return;
  options[((index % options.length) + options.length) % options.length].focus();
}

function openResolutionList(focusIndex) {
  setResolutionList(true);
  focusOption(focusIndex);
}

function currentOptionIndex() {
  return Math.max(0, resolutions.findIndex((option) => option.value === editPreferences.resolution));
}

function onTriggerKey(event) {
  if (event.key !== "ArrowDown" && event.key !== "ArrowUp") return;
  event.preventDefault();
  openResolutionList(event.key === "ArrowDown" ? 0 : resolutions.length - 1);
}

function onListKey(event) {
  const options = resolutionOptions();
  const at = options.indexOf(document.activeElement);
  switch (event.key) {
    case "Escape":
      setResolutionList(false);
      document.getElementById("resolution-trigger")?.focus();
      return;
    case "Tab":
      setResolutionList(false);
      return;
    case "ArrowDown":
      event.preventDefault();
      focusOption(at + 1);
      return;
    case "ArrowUp":
      event.preventDefault();
      focusOption(at < 0 ? -1 : at - 1);
      return;
    case "Home":
      event.preventDefault();
      focusOption(0);
      return;
    case "End":
      event.preventDefault();
      focusOption(options.length - 1);
      return;
    default:
  }
}

function chooseResolution(value) {
  editPreferences.resolution = value;
  resolutionListOpen = false;
  render();
  document.getElementById("resolution-trigger")?.focus();
}

// Installed once at start: a click outside the select closes its list.
function closeResolutionListOnOutsideClick(event) {
  if (!resolutionListOpen) return;
  const select = document.getElementById("resolution-select");
  if (select && event.target instanceof Node && select.contains(event.target)) return;
  setResolutionList(false);
}

// ---- Handler binding: one handler per element and event, never added to a list ---------

function each(selector, bind) {
  for (const element of app.querySelectorAll(selector)) bind(element);
}

function bindGameRows() {
  each("[data-favorite]", (button) => {
    button.onclick = () => toggleFavorite(button.dataset.favorite);
  });
  each("[data-game]", (button) => {
    button.onclick = () => play(button.dataset.game);
  });
}

function bindHandlers() {
  const login = document.getElementById("login");
  if (login) login.onsubmit = signIn;

  each("[data-action]", (element) => {
    const action = actions[element.dataset.action];
    element.onclick = action ? () => action() : null;
  });
  each("[data-route]", (element) => {
    element.onclick = () => switchPage(element.dataset.route);
  });

  each("[data-bitrate]", (button) => {
    button.onclick = () => {
      editPreferences.bitrate = Number(button.dataset.bitrate) * 1000;
      render();
    };
  });
  each("[data-windowed]", (button) => {
    button.onclick = () => {
      editPreferences.windowed = button.dataset.windowed === "true";
      render();
    };
  });
  each("[data-limit-fps]", (button) => {
    button.onclick = () => {
      editPreferences.limitFps = button.dataset.limitFps === "true";
      render();
    };
  });
  each("[data-switch]", (button) => {
    button.onclick = () => {
      const key = button.dataset.switch;
      editPreferences[key] = !editPreferences[key];
      render();
    };
  });

  const search = document.getElementById("search");
  if (search) {
    search.oninput = () => {
      searchText = search.value;
      if (!libraryLoaded) return;
      const rows = document.getElementById("game-rows");
      if (rows) rows.innerHTML = renderGameList();
      bindGameRows();
    };
  }
  const favorites = document.getElementById("favorites");
  if (favorites) {
    favorites.onclick = () => {
      favoritesOnly = !favoritesOnly;
      render();
    };
  }

  bindGameRows();
  const trigger = document.getElementById("resolution-trigger");
  if (trigger) {
    trigger.onclick = () => {
      if (resolutionListOpen) setResolutionList(false);
      else openResolutionList(currentOptionIndex());
    };
    trigger.onkeydown = onTriggerKey;
  }
  const list = document.getElementById("resolution-list");
  if (list) list.onkeydown = onListKey;
  each("[data-resolution]", (option) => {
    option.onclick = () => chooseResolution(option.dataset.resolution);
  });
}

// ---- Status poll: the one way the page learns that a stream ended outside it -----------

function pollStatus() {
  if (!streamActive() || busy) return;
  invokeCommand("player_status").then(
    (status) => {
      if (status?.activeGame != null) return;
      playerStatus = status;
      render();
    },
    () => {},
  );
}

// ---- Boot -----------------------------------------------------------------------------

async function boot() {
  app.innerHTML = bootScreen();
  document.addEventListener("click", closeResolutionListOnOutsideClick);
  try {
    appMode = await invokeCommand("app_mode");
    if (isHost()) {
      currentPage = "Host";
      hostStatus = await invokeCommand("host_status");
    } else {
      await refreshPlayerStatus();
      copyPreferences();
      try {
        signedInAccount = (await invokeCommand("account_restore")) ?? null;
      } catch (error) {
        noticeFailed = true;
        noticeText = errorText(error);
        signedInAccount = null;
      }
    }
    render();
    if (!isHost()) setInterval(pollStatus, STATUS_POLL_MS);
  } catch (error) {
    // Shown as plain text, never as markup; nothing renders after this.
    app.textContent = errorText(error);
  }
}

await boot();
