// Shared script of the embedded pages: query parameters, locale, theme, the native bridge, page state,
// error texts and the issue-report link. Defines window.VelloroShellUI.
(function () {
  "use strict";

  var ISSUE_URL = "@VELLORO_ISSUE_URL@";
  var STATUSES = ["starting", "reconnecting", "error"];
  var TEXT_FIELDS = ["locale", "version", "platform", "message", "webUrl", "webLoginUrl"];

  function getSearchParams() {
    try {
      return new URLSearchParams(window.location.search || "");
    } catch (_) {
      return new URLSearchParams();
    }
  }

  function normalizeLocale(value) {
    if (typeof value !== "string") return "en";
    var v = value.trim().toLowerCase();
    if (v === "zh" || v.indexOf("zh-") === 0 || v.indexOf("zh_") === 0) return "zh-CN";
    return "en";
  }

  function getQueryLocale() {
    var lang = getSearchParams().get("lang");
    return lang === null ? null : normalizeLocale(lang);
  }

  function detectInitialLocale() {
    var query = getQueryLocale();
    if (query) return query;
    try {
      var langs = navigator.languages;
      if (langs && langs.length && typeof langs[0] === "string" && langs[0]) return normalizeLocale(langs[0]);
      if (typeof navigator.language === "string" && navigator.language) return normalizeLocale(navigator.language);
    } catch (_) {}
    return "zh-CN";
  }

  function setThemeOverride(theme) {
    var root = document.documentElement;
    if (theme === "light" || theme === "dark") {
      root.setAttribute("data-theme", theme);
      return theme;
    }
    root.removeAttribute("data-theme");
    return "system";
  }

  function applyThemeFromQuery() {
    return setThemeOverride(getSearchParams().get("theme"));
  }

  function getNativeBridge() {
    var bridge = window.__velloroShell;
    return bridge !== null && typeof bridge === "object" ? bridge : null;
  }

  function hasNativeBridge() {
    return getNativeBridge() !== null;
  }

  function pickText(raw, defaults, key, fallback) {
    var sources = [raw, defaults];
    for (var i = 0; i < sources.length; i++) {
      var s = sources[i];
      if (s && typeof s[key] === "string" && s[key].trim() !== "") return s[key].trim();
    }
    return fallback;
  }

  function pickBool(raw, defaults, key, fallback) {
    if (raw && typeof raw[key] === "boolean") return raw[key];
    if (defaults && typeof defaults[key] === "boolean") return defaults[key];
    return fallback;
  }

  function pickStatus(raw, defaults) {
    var sources = [raw, defaults];
    for (var i = 0; i < sources.length; i++) {
      var s = sources[i];
      if (s && typeof s.status === "string" && STATUSES.indexOf(s.status.trim()) >= 0) return s.status.trim();
    }
    return "starting";
  }

  function normalizeState(raw, defaults) {
    if (raw === null || typeof raw !== "object") raw = null;
    if (defaults === null || typeof defaults !== "object") defaults = null;
    var state = {
      codexDesktopInstalled: pickBool(raw, defaults, "codexDesktopInstalled", true),
      status: pickStatus(raw, defaults),
      webRunning: pickBool(raw, defaults, "webRunning", false)
    };
    for (var i = 0; i < TEXT_FIELDS.length; i++) {
      var key = TEXT_FIELDS[i];
      state[key] = pickText(raw, defaults, key, key === "locale" ? detectInitialLocale() : "");
    }
    return state;
  }

  function readShellState(fallback) {
    var bridge = getNativeBridge();
    if (!bridge) return Promise.resolve({ native: false, state: normalizeState(fallback, null), bridgeError: null });
    var call;
    try {
      call = Promise.resolve(bridge.getState());
    } catch (error) {
      call = Promise.reject(error);
    }
    return call.then(
      function (raw) { return { native: true, state: normalizeState(raw, fallback), bridgeError: null }; },
      function (error) { return { native: true, state: normalizeState(fallback, null), bridgeError: error }; }
    );
  }

  function formatError(error, fallback) {
    if (error !== null && typeof error === "object" && typeof error.message === "string" && error.message.trim())
      return error.message.trim();
    if (typeof error === "string" && error.trim()) return error.trim();
    return fallback;
  }

  function cut(text, limit) {
    return text.length > limit ? text.slice(0, limit - 1) + "\u2026" : text;
  }

  function redactTokens(text) {
    return text.replace(/(token=)[^\s&#"')]*/gi, "$1[redacted]");
  }

  function buildIssueUrl(context) {
    context = context || {};
    var raw = typeof context.error === "string" ? context.error : "";
    var error = cut(redactTokens(raw).trim(), 500);
    var firstLine = error.split("\n")[0].trim();
    var title = "[Bug] " + (firstLine ? cut(firstLine, 80) : "Velloro launch error");
    var platform = typeof context.platform === "string" && context.platform.trim() ? context.platform.trim() : "";
    if (!platform) {
      try { platform = navigator.platform || ""; } catch (_) { platform = ""; }
    }
    if (!platform) platform = "unknown";
    var rawVersion = typeof context.version === "string" ? context.version.trim().replace(/^v/, "") : "";
    var version = rawVersion ? "v" + rawVersion : "unknown";
    var diagnostics = /win/i.test(platform)
      ? "%USERPROFILE%\\.velloro\\diagnostics\\launcher-startup-v1.json"
      : "~/.velloro/diagnostics/launcher-startup-v1.json";
    var lines = [
      "### 问题描述 / Description",
      "<!-- 请补充触发步骤或截图 / Please describe what you clicked or attach screenshots -->",
      "",
      "### 错误信息 / Error",
      "```text",
      error || "(none)",
      "```",
      "",
      "### 环境信息 / Environment",
      "- Velloro: " + version,
      "- Platform: " + platform
    ];
    if (typeof context.surface === "string" && context.surface) lines.push("- Entry: " + context.surface);
    lines.push("- Diagnostics file: `" + diagnostics + "`");
    var query = new URLSearchParams();
    query.set("title", title);
    query.set("body", lines.join("\n"));
    return ISSUE_URL + "?" + query.toString();
  }

  function setHidden(element, hidden) {
    if (!element) return;
    if (hidden) element.setAttribute("hidden", "");
    else element.removeAttribute("hidden");
  }

  function updateLocaleToggle(toggle, locale) {
    document.documentElement.setAttribute("lang", locale === "zh-CN" ? "zh-CN" : "en");
    if (!toggle) return;
    var options = toggle.querySelectorAll("[data-lang]");
    for (var i = 0; i < options.length; i++) {
      if (options[i].getAttribute("data-lang") === locale) options[i].setAttribute("data-active", "");
      else options[i].removeAttribute("data-active");
    }
    toggle.setAttribute("aria-label",
      locale === "zh-CN" ? "切换界面语言为英文" : "Switch interface language to Chinese");
  }

  function bindLocaleToggle(toggle, getLocale, onChange) {
    if (!toggle) return;
    toggle.addEventListener("click", function () {
      onChange(getLocale() === "zh-CN" ? "en" : "zh-CN");
    });
  }

  function shouldShowPreviewBar() {
    return !hasNativeBridge() && getSearchParams().get("preview") !== "0";
  }

  window.VelloroShellUI = Object.freeze({
    getSearchParams: getSearchParams,
    normalizeLocale: normalizeLocale,
    getQueryLocale: getQueryLocale,
    detectInitialLocale: detectInitialLocale,
    applyThemeFromQuery: applyThemeFromQuery,
    setThemeOverride: setThemeOverride,
    getNativeBridge: getNativeBridge,
    hasNativeBridge: hasNativeBridge,
    normalizeState: normalizeState,
    readShellState: readShellState,
    formatError: formatError,
    buildIssueUrl: buildIssueUrl,
    setHidden: setHidden,
    updateLocaleToggle: updateLocaleToggle,
    bindLocaleToggle: bindLocaleToggle,
    shouldShowPreviewBar: shouldShowPreviewBar
  });
})();
