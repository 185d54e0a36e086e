// The onboarding page: the user chooses how to open the product.
(function () {
  "use strict";
  var ui = window.VelloroShellUI;

  var TEXTS = {
    "zh-CN": {
      title: "Velloro — 选择打开方式",
      heading: "选择打开方式",
      nativeTitle: "Velloro 桌面端", nativeBadge: "轻量", nativeDesc: "独立低内存窗口，支持多 Agent 与扩展",
      codexTitle: "Codex Desktop", codexBadge: "官方", codexDesc: "官方桌面界面，自动接入外部 Agent",
      codexUnavailable: "未在本机检测到 Codex Desktop",
      webTitle: "Web 浏览器", webRunning: "运行中", webAnyDevice: "任意设备",
      webDesc: "免装客户端，任意设备浏览器随时即用",
      copy: "复制链接", copyStarting: "准备中…", copied: "已复制",
      hubLabel: "Host", hubCaption: "三端会话实时同步",
      remember: "记住本次选择",
      footnote: "系统托盘可随时切换窗口或完全退出",
      footnoteRemembered: "下次将直接打开，随时可在系统托盘切换",
      chooseFailed: "无法打开所选方式：",
      chooseFallback: "请重试，或从系统托盘打开诊断控制台。",
      webFailed: "无法启动或打开 Web：",
      webFallback: "请重试，或从系统托盘打开诊断。",
      webOpened: "已在系统默认浏览器中打开本机 Web。",
      report: "提交 Issue",
      previewError: "示例错误：启动所选方式失败（离线预览）。",
      previewChosen: function (title) { return "离线预览模式：已模拟选择“" + title + "”（未连接桌面壳）。"; },
      preview: "离线预览",
      chips: { installed: "已安装 Desktop", missing: "未安装 Desktop", error: "模拟错误", system: "跟随系统", light: "浅色", dark: "深色" }
    },
    en: {
      title: "Velloro — Choose how to open",
      heading: "Choose how to open",
      nativeTitle: "Velloro Desktop", nativeBadge: "Lightweight", nativeDesc: "Low-memory native window for all Agents",
      codexTitle: "Codex Desktop", codexBadge: "Official", codexDesc: "Official desktop UI with external Agents",
      codexUnavailable: "Codex Desktop was not detected on this device",
      webTitle: "Web Browser", webRunning: "Running", webAnyDevice: "Any Device",
      webDesc: "Zero install, open in any browser anywhere",
      copy: "Copy URL", copyStarting: "Starting…", copied: "Copied",
      hubLabel: "Host", hubCaption: "Live 3-client session sync",
      remember: "Remember this choice",
      footnote: "Switch windows or quit anytime from the system tray",
      footnoteRemembered: "Opens directly next time; switch anytime from the system tray",
      chooseFailed: "Could not open selection: ",
      chooseFallback: "Please try again or open the diagnostic console from the system tray.",
      webFailed: "Could not open Web: ",
      webFallback: "Please try again or open diagnostics from the system tray.",
      webOpened: "Opened local Web in your default browser.",
      report: "Report Issue",
      previewError: "Sample error: failed to launch surface (offline preview).",
      previewChosen: function (title) {
        return "Offline preview: simulated selecting \u201c" + title + "\u201d (desktop shell bridge not connected).";
      },
      preview: "Offline preview",
      chips: { installed: "Desktop installed", missing: "Desktop missing", error: "Simulate error", system: "System", light: "Light", dark: "Dark" }
    }
  };

  var CARD_TITLE_KEY = { "native-shell": "nativeTitle", "codex-desktop": "codexTitle", web: "webTitle" };
  var PREVIEW_WEB_URL = "http://127.0.0.1:4400/";
  var COPIED_MS = 2000;

  function isTrue(value) {
    return value === "1" || value === "true";
  }

  var params = ui.getSearchParams();
  var page = {
    locale: ui.detectInitialLocale(),
    localeLocked: ui.getQueryLocale() !== null,
    theme: ui.applyThemeFromQuery(),
    installed: params.get("installed") !== "false",
    remember: isTrue(params.get("remember")),
    previewError: isTrue(params.get("error")),
    version: "",
    platform: "",
    webRunning: false,
    webUrl: "",
    webLoginUrl: "",
    choosing: null,
    attempted: null,
    webBusy: null,
    copyState: "idle",
    copyTimer: 0,
    banner: null
  };

  function texts() {
    return TEXTS[page.locale] || TEXTS["zh-CN"];
  }

  function $(id) {
    return document.getElementById(id);
  }

  function cards() {
    return document.querySelectorAll(".card[data-surface]");
  }

  function render() {
    var t = texts();
    document.title = t.title;
    $("heading").textContent = t.heading;
    var labelled = document.querySelectorAll("[data-text]");
    for (var i = 0; i < labelled.length; i++) labelled[i].textContent = t[labelled[i].getAttribute("data-text")];
    $("hub-label").textContent = t.hubLabel;
    $("hub-caption").textContent = t.hubCaption;

    var list = cards();
    for (var j = 0; j < list.length; j++) {
      var card = list[j];
      var surface = card.getAttribute("data-surface");
      var unavailable = surface === "codex-desktop" && !page.installed;
      card.classList.toggle("is-unavailable", unavailable);
      card.setAttribute("aria-disabled", unavailable || page.choosing !== null ? "true" : "false");
      card.classList.toggle("is-pending", page.choosing === surface);
      card.classList.toggle("is-dimmed", page.choosing !== null && page.choosing !== surface);
    }
    ui.setHidden($("codex-unavailable"), page.installed);
    $("stage").classList.toggle("is-choosing", page.choosing !== null);

    var webStatus = $("web-status");
    webStatus.textContent = page.webRunning ? t.webRunning : t.webAnyDevice;
    webStatus.classList.toggle("is-running", page.webRunning);

    var copy = $("copy-link");
    $("copy-label").textContent =
      page.copyState === "starting" ? t.copyStarting : page.copyState === "copied" ? t.copied : t.copy;
    copy.classList.toggle("is-copied", page.copyState === "copied");
    copy.disabled = page.webBusy !== null || page.choosing !== null;

    var remember = $("remember");
    remember.checked = page.remember;
    remember.disabled = page.choosing !== null;
    $("footnote").textContent = page.remember ? t.footnoteRemembered : t.footnote;

    var banner = $("banner");
    ui.setHidden(banner, page.banner === null);
    if (page.banner !== null) {
      banner.setAttribute("data-kind", page.banner.kind);
      banner.setAttribute("role", page.banner.kind === "error" ? "alert" : "status");
      $("banner-text").textContent = page.banner.text;
      var report = $("banner-report");
      ui.setHidden(report, page.banner.kind !== "error");
      report.textContent = t.report;
      report.href = ui.buildIssueUrl({
        error: page.banner.text, version: page.version, platform: page.platform, surface: page.banner.surface
      });
    }

    ui.updateLocaleToggle($("locale-toggle"), page.locale);
    renderPreviewBar(t);
  }

  function renderPreviewBar(t) {
    var bar = $("preview-bar");
    var show = ui.shouldShowPreviewBar();
    ui.setHidden(bar, !show);
    document.body.classList.toggle("has-preview-bar", show);
    if (!show) return;
    $("preview-title").textContent = t.preview;
    var chips = bar.querySelectorAll(".chip");
    for (var i = 0; i < chips.length; i++) {
      var chip = chips[i];
      var kind = chip.getAttribute("data-preview");
      var theme = chip.getAttribute("data-preview-theme");
      chip.textContent = t.chips[kind || theme];
      var active = kind === "installed" ? page.installed
        : kind === "missing" ? !page.installed
        : kind === "error" ? page.previewError
        : theme === page.theme;
      chip.setAttribute("aria-pressed", active ? "true" : "false");
    }
  }

  function showError(prefix, error, fallback, surface) {
    page.banner = { kind: "error", text: prefix + ui.formatError(error, fallback), surface: surface };
  }

  function call(name, args) {
    try {
      var bridge = ui.getNativeBridge();
      return Promise.resolve(bridge[name].apply(bridge, args || []));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  function choose(surface) {
    if (page.choosing !== null) return;
    if (surface === "codex-desktop" && !page.installed) return;
    page.attempted = surface;
    page.banner = null;
    page.choosing = surface;
    render();
    if (!ui.hasNativeBridge()) {
      window.setTimeout(function () {
        var t = texts();
        page.choosing = null;
        if (page.previewError) page.banner = { kind: "error", text: t.chooseFailed + t.previewError, surface: surface };
        else page.banner = { kind: "info", text: t.previewChosen(t[CARD_TITLE_KEY[surface]]), surface: surface };
        render();
      }, 420);
      return;
    }
    // On success the native side replaces this page; the cards stay busy until then.
    call("chooseSurface", [surface, page.remember]).catch(function (error) {
      var t = texts();
      page.choosing = null;
      showError(t.chooseFailed, error, t.chooseFallback, page.attempted || "onboarding");
      render();
    });
  }

  function takeWebAccess(info) {
    if (info && typeof info === "object") {
      if (typeof info.webUrl === "string" && info.webUrl) {
        page.webUrl = info.webUrl;
        page.webRunning = true;
      }
      if (typeof info.webLoginUrl === "string" && info.webLoginUrl) page.webLoginUrl = info.webLoginUrl;
    }
  }

  function webAccess(name) {
    if (ui.hasNativeBridge()) return call(name).then(function (info) { takeWebAccess(info); return info; });
    return new Promise(function (resolve) {
      window.setTimeout(function () {
        var info = { webUrl: PREVIEW_WEB_URL, webLoginUrl: PREVIEW_WEB_URL };
        takeWebAccess(info);
        resolve(info);
      }, 360);
    });
  }

  function openWeb() {
    if (page.choosing !== null || page.webBusy !== null) return;
    page.webBusy = "open";
    page.banner = null;
    render();
    webAccess("openWebBrowser").then(function () {
      page.webBusy = null;
      page.banner = { kind: "info", text: texts().webOpened, surface: "web-open" };
      render();
    }, function (error) {
      var t = texts();
      page.webBusy = null;
      showError(t.webFailed, error, t.webFallback, "web-open");
      render();
    });
  }

  function writeClipboard(text) {
    function fallback() {
      var area = document.createElement("textarea");
      area.value = text;
      area.setAttribute("readonly", "");
      area.className = "clipboard-buffer";
      document.body.appendChild(area);
      area.select();
      var ok = false;
      try { ok = document.execCommand("copy"); } catch (_) { ok = false; }
      document.body.removeChild(area);
      return ok ? Promise.resolve() : Promise.reject(new Error("copy failed"));
    }
    try {
      if (navigator.clipboard && typeof navigator.clipboard.writeText === "function")
        return navigator.clipboard.writeText(text).catch(fallback);
    } catch (_) {}
    return fallback();
  }

  function copyLink() {
    if (page.choosing !== null || page.webBusy !== null) return;
    page.banner = null;
    var known = page.webLoginUrl || page.webUrl;
    var source;
    if (known) {
      source = Promise.resolve(known);
    } else {
      page.copyState = "starting";
      source = webAccess("ensureWebAccess").then(function () { return page.webLoginUrl || page.webUrl; });
    }
    page.webBusy = "copy";
    render();
    source.then(function (url) {
      if (!url) throw new Error("");
      return writeClipboard(url);
    }).then(function () {
      page.webBusy = null;
      page.copyState = "copied";
      window.clearTimeout(page.copyTimer);
      page.copyTimer = window.setTimeout(function () {
        page.copyState = "idle";
        render();
      }, COPIED_MS);
      render();
    }, function (error) {
      var t = texts();
      page.webBusy = null;
      page.copyState = "idle";
      showError(t.webFailed, error, t.webFallback, "web-copy");
      render();
    });
  }

  // ---- the hub animation ------------------------------------------------------------------------

  var SURFACES = ["native-shell", "codex-desktop", "web"];
  var motion = window.matchMedia ? window.matchMedia("(prefers-reduced-motion: reduce)") : null;
  var hub = {
    timer: 0,
    frame: 0,
    next: "broadcast",
    relaySource: 0,
    geometry: null,
    running: []
  };

  function pageHidden() {
    return document.hidden === true || window.__velloroWindowHidden === true ||
      document.documentElement.hasAttribute("data-velloro-window-hidden");
  }

  function animationAllowed() {
    return !(motion && motion.matches) && !pageHidden();
  }

  function cardFor(surface) {
    return document.querySelector('.card[data-surface="' + surface + '"]');
  }

  function measure() {
    var stage = $("stage");
    var box = stage.getBoundingClientRect();
    var core = $("hub").querySelector(".hub-core").getBoundingClientRect();
    var svg = $("links");
    svg.setAttribute("viewBox", "0 0 " + box.width + " " + box.height);
    var geometry = { hub: { x: core.left + core.width / 2 - box.left, y: core.top + core.height / 2 - box.top }, cards: {} };
    for (var i = 0; i < SURFACES.length; i++) {
      var r = cardFor(SURFACES[i]).getBoundingClientRect();
      var point = { x: r.left + r.width / 2 - box.left, y: r.top - box.top + 1 };
      geometry.cards[SURFACES[i]] = point;
      var line = svg.querySelector('[data-link="' + SURFACES[i] + '"]');
      line.setAttribute("x1", geometry.hub.x);
      line.setAttribute("y1", geometry.hub.y);
      line.setAttribute("x2", point.x);
      line.setAttribute("y2", point.y);
    }
    hub.geometry = geometry;
  }

  function flash(element, className, ms) {
    element.classList.remove(className);
    void element.offsetWidth;
    element.classList.add(className);
    window.setTimeout(function () { element.classList.remove(className); }, ms);
  }

  function pulseHub() {
    flash($("hub"), "is-pulsing", 360);
  }

  function flashCard(surface) {
    flash(cardFor(surface), "is-flashing", 420);
  }

  // One travelling dot along a segment from `from` to `to` between the times (ms after the wave's start).
  function segment(from, to, begin, end, onArrive) {
    var dot = document.createElementNS("http://www.w3.org/2000/svg", "circle");
    dot.setAttribute("class", "pulse-dot");
    dot.setAttribute("r", "4.5");
    dot.style.opacity = "0";
    $("pulses").appendChild(dot);
    return { from: from, to: to, begin: begin, end: end, dot: dot, arrived: false, onArrive: onArrive };
  }

  function ease(x) {
    return x < 0.5 ? 2 * x * x : 1 - Math.pow(-2 * x + 2, 2) / 2;
  }

  function stopWaves() {
    window.cancelAnimationFrame(hub.frame);
    hub.frame = 0;
    hub.running = [];
    var dots = $("pulses");
    while (dots.firstChild) dots.removeChild(dots.firstChild);
  }

  function runWave(kind, source) {
    stopWaves();
    measure();
    var g = hub.geometry;
    var segments = [];
    if (kind === "broadcast") {
      pulseHub();
      SURFACES.forEach(function (s) {
        segments.push(segment(g.hub, g.cards[s], 0, 1030, function () { flashCard(s); }));
      });
    } else {
      var from = SURFACES[source];
      flashCard(from);
      segments.push(segment(g.cards[from], g.hub, 0, 600, pulseHub));
      SURFACES.forEach(function (s) {
        if (s !== from) segments.push(segment(g.hub, g.cards[s], 600, 1230, function () { flashCard(s); }));
      });
    }
    hub.running = segments;
    var start = performance.now();
    function step(now) {
      var t = now - start;
      var active = false;
      segments.forEach(function (seg) {
        if (t < seg.begin) { active = true; return; }
        var p = Math.min(1, (t - seg.begin) / (seg.end - seg.begin));
        var e = ease(p);
        seg.dot.setAttribute("cx", seg.from.x + (seg.to.x - seg.from.x) * e);
        seg.dot.setAttribute("cy", seg.from.y + (seg.to.y - seg.from.y) * e);
        seg.dot.style.opacity = p < 1 ? String(Math.min(1, p * 6, (1 - p) * 6 + 0.2)) : "0";
        if (p >= 1 && !seg.arrived) {
          seg.arrived = true;
          seg.onArrive();
        }
        if (p < 1) active = true;
      });
      if (active) hub.frame = window.requestAnimationFrame(step);
      else stopWaves();
    }
    hub.frame = window.requestAnimationFrame(step);
  }

  function scheduleWave(delay) {
    window.clearTimeout(hub.timer);
    hub.timer = window.setTimeout(nextWave, delay);
  }

  function startRelay(source) {
    runWave("relay", source);
    hub.relaySource = (source + 1) % SURFACES.length;
    hub.next = "broadcast";
    scheduleWave(2700);
  }

  function nextWave() {
    if (!animationAllowed()) {
      pauseHub();
      return;
    }
    if (hub.next === "broadcast") {
      runWave("broadcast");
      hub.next = "relay";
      scheduleWave(2500);
    } else {
      startRelay(hub.relaySource);
    }
  }

  function pauseHub() {
    window.clearTimeout(hub.timer);
    hub.timer = 0;
    stopWaves();
  }

  function resumeHub() {
    if (!animationAllowed()) {
      pauseHub();
      return;
    }
    if (!hub.timer && !hub.frame) scheduleWave(250);
  }

  function bindHub() {
    var list = cards();
    for (var i = 0; i < list.length; i++) {
      (function (index, card) {
        card.addEventListener("pointerenter", function () {
          if (animationAllowed()) startRelay(index);
        });
      })(SURFACES.indexOf(list[i].getAttribute("data-surface")), list[i]);
    }
    document.addEventListener("visibilitychange", resumeHub);
    window.addEventListener("velloro:window-hidden-change", resumeHub);
    if (motion && motion.addEventListener) motion.addEventListener("change", resumeHub);
    window.addEventListener("resize", function () { if (hub.geometry) measure(); });
    measure();
    if (animationAllowed()) scheduleWave(900);
  }

  // ---- start ------------------------------------------------------------------------------------

  function bind() {
    var list = cards();
    for (var i = 0; i < list.length; i++) {
      (function (card) {
        var surface = card.getAttribute("data-surface");
        var activate = surface === "web" ? openWeb : function () { choose(surface); };
        card.addEventListener("click", function (event) {
          if (event.target.closest("#copy-link")) return;
          activate();
        });
        card.addEventListener("keydown", function (event) {
          if (event.target !== card) return;
          if (event.key === "Enter" || event.key === " ") {
            event.preventDefault();
            activate();
          }
        });
      })(list[i]);
    }
    $("copy-link").addEventListener("click", function (event) {
      event.stopPropagation();
      copyLink();
    });
    $("remember").addEventListener("change", function () {
      if (page.choosing === null) page.remember = $("remember").checked;
      render();
    });
    ui.bindLocaleToggle($("locale-toggle"), function () { return page.locale; }, function (locale) {
      page.locale = locale;
      page.localeLocked = true;
      render();
      measure();
    });
    $("preview-bar").addEventListener("click", function (event) {
      var chip = event.target.closest(".chip");
      if (!chip) return;
      var kind = chip.getAttribute("data-preview");
      var theme = chip.getAttribute("data-preview-theme");
      if (kind === "installed") page.installed = true;
      if (kind === "missing") page.installed = false;
      if (kind === "error") page.previewError = !page.previewError;
      if (theme) page.theme = ui.setThemeOverride(theme);
      render();
    });
  }

  function loadState() {
    ui.readShellState({ locale: page.locale, codexDesktopInstalled: page.installed }).then(function (result) {
      if (!result.native) return;
      var state = result.state;
      if (!page.localeLocked) page.locale = ui.normalizeLocale(state.locale);
      page.version = state.version;
      page.platform = state.platform;
      if (!result.bridgeError) {
        page.installed = state.codexDesktopInstalled;
        page.webRunning = state.webRunning;
        page.webUrl = state.webUrl;
        page.webLoginUrl = state.webLoginUrl;
        if (state.status === "error" && state.message)
          page.banner = { kind: "error", text: state.message, surface: "onboarding" };
      }
      render();
      measure();
    });
  }

  function start() {
    bind();
    render();
    bindHub();
    loadState();
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
