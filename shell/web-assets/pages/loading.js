// The loading page: shown while the Web service starts, reconnects or has failed.
(function () {
  "use strict";
  var ui = window.VelloroShellUI;

  var TEXTS = {
    "zh-CN": {
      title: { starting: "Velloro — 正在启动", reconnecting: "Velloro — 正在重连", error: "Velloro — 连接失败" },
      heading: { starting: "正在启动 Velloro", reconnecting: "正在重新连接 Host", error: "无法连接到 Host" },
      description: {
        starting: "正在连接 Host 服务并准备窗口，请稍候…",
        reconnecting: "Host 服务正在重启，正在等待恢复，请稍候…",
        error: "启动或连接过程中遇到问题。你可以尝试重试，或打开诊断控制台查看详情。"
      },
      errorLabel: "错误摘要",
      errorFallback: "Host 服务未能在预期时间内就绪，请检查日志或重试。",
      retry: "重试", retrying: "正在重试…",
      console: "打开诊断控制台", consoleOpening: "正在打开…",
      report: "提交 Issue",
      previewError: "Host 服务在 15 秒内未就绪：端口 4400 已被其他进程占用 (EADDRINUSE)。",
      retryFailed: "重试失败：",
      consoleFailed: "无法打开诊断控制台：",
      noResponse: "桌面壳未能响应请求。",
      previewConsole: "离线预览模式：已模拟触发打开诊断控制台（未连接桌面壳）。",
      preview: "离线预览",
      chips: { starting: "启动中", reconnecting: "重连中", error: "错误", system: "跟随系统", light: "浅色", dark: "深色" }
    },
    en: {
      title: { starting: "Velloro — Starting", reconnecting: "Velloro — Reconnecting", error: "Velloro — Connection Error" },
      heading: { starting: "Starting Velloro", reconnecting: "Reconnecting to Host", error: "Unable to connect to Host" },
      description: {
        starting: "Connecting to Host and preparing your window…",
        reconnecting: "Host is restarting. Waiting for recovery…",
        error: "Something went wrong while starting or reconnecting. Retry or open the diagnostic console for details."
      },
      errorLabel: "Error summary",
      errorFallback: "Host did not become ready in time. Check logs or try again.",
      retry: "Retry", retrying: "Retrying…",
      console: "Open Diagnostic Console", consoleOpening: "Opening…",
      report: "Report Issue",
      previewError: "Host failed to become ready within 15s: port 4400 is already in use (EADDRINUSE).",
      retryFailed: "Retry failed: ",
      consoleFailed: "Could not open diagnostic console: ",
      noResponse: "The desktop shell did not respond.",
      previewConsole: "Offline preview: simulated opening the diagnostic console (desktop shell bridge not connected).",
      preview: "Offline preview",
      chips: { starting: "Starting", reconnecting: "Reconnecting", error: "Error", system: "System", light: "Light", dark: "Dark" }
    }
  };

  var STATUSES = ["starting", "reconnecting", "error"];
  var POLL_MS = 1200;
  var POLL_ERROR_MS = 3000;

  function parseStatus(value) {
    return STATUSES.indexOf(value) >= 0 ? value : "starting";
  }

  var params = ui.getSearchParams();
  var queryLocale = ui.getQueryLocale();
  var page = {
    status: parseStatus(params.get("state") !== null ? params.get("state") : params.get("status")),
    message: params.get("message") || "",
    locale: ui.detectInitialLocale(),
    localeLocked: queryLocale !== null,
    theme: ui.applyThemeFromQuery(),
    version: "",
    platform: "",
    feedback: null,
    busy: null,
    polling: false,
    pollTimer: 0
  };

  function texts() {
    return TEXTS[page.locale] || TEXTS["zh-CN"];
  }

  function $(id) {
    return document.getElementById(id);
  }

  function shownError(t) {
    if (page.message) return page.message;
    return ui.hasNativeBridge() ? t.errorFallback : t.previewError;
  }

  function render() {
    var t = texts();
    var status = page.status;
    var isError = status === "error";
    document.title = t.title[status];
    document.body.setAttribute("data-status", status);
    $("loading-card").setAttribute("data-status", status);
    $("heading").textContent = t.heading[status];
    $("description").textContent = t.description[status];

    var hint = $("hint");
    hint.textContent = !isError ? page.message : "";
    ui.setHidden(hint, isError || !page.message);
    ui.setHidden($("progress"), isError);
    ui.setHidden($("error-panel"), !isError);

    $("error-label").textContent = t.errorLabel;
    var summary = shownError(t);
    $("error-summary").textContent = summary;

    var feedback = $("feedback");
    var showFeedback = isError && page.feedback !== null;
    ui.setHidden(feedback, !showFeedback);
    if (showFeedback) {
      feedback.textContent = page.feedback.text;
      feedback.setAttribute("data-kind", page.feedback.kind);
      feedback.setAttribute("role", page.feedback.kind === "error" ? "alert" : "status");
    }

    var retry = $("retry");
    retry.textContent = page.busy === "retry" ? t.retrying : t.retry;
    retry.disabled = page.busy !== null;
    var consoleButton = $("console");
    consoleButton.textContent = page.busy === "console" ? t.consoleOpening : t.console;
    consoleButton.disabled = page.busy !== null;

    var report = $("report");
    report.textContent = t.report;
    report.href = ui.buildIssueUrl({
      error: page.feedback && page.feedback.kind === "error" ? page.feedback.text : summary,
      version: page.version,
      platform: page.platform,
      surface: "native-shell"
    });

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
      var status = chip.getAttribute("data-preview-status");
      var theme = chip.getAttribute("data-preview-theme");
      var key = status || theme;
      chip.textContent = t.chips[key];
      var active = status ? status === page.status : theme === page.theme;
      chip.setAttribute("aria-pressed", active ? "true" : "false");
    }
  }

  function schedulePoll(delay) {
    window.clearTimeout(page.pollTimer);
    page.pollTimer = window.setTimeout(poll, delay);
  }

  function poll() {
    if (!ui.hasNativeBridge() || page.polling) return;
    window.clearTimeout(page.pollTimer);
    page.polling = true;
    // The message is not carried over: an answer without one means the shell has none any more.
    ui.readShellState({ locale: page.locale, status: page.status, message: "" }).then(function (result) {
      var state = result.state;
      if (!page.localeLocked) page.locale = ui.normalizeLocale(state.locale);
      page.version = state.version;
      page.platform = state.platform;
      if (!result.bridgeError) {
        if (page.status === "error" && state.status !== "error") page.feedback = null;
        page.status = state.status;
        page.message = state.message;
      }
      page.polling = false;
      render();
      schedulePoll(page.status === "error" ? POLL_ERROR_MS : POLL_MS);
    });
  }

  function runAction(kind, call, failurePrefix, onSuccess) {
    if (page.busy !== null) return;
    page.busy = kind;
    page.feedback = null;
    render();
    var bridge = ui.getNativeBridge();
    var promise;
    try {
      promise = Promise.resolve(bridge[call]());
    } catch (error) {
      promise = Promise.reject(error);
    }
    promise.then(function () {
      page.busy = null;
      onSuccess();
      render();
    }, function (error) {
      page.busy = null;
      page.feedback = { kind: "error", text: failurePrefix(texts()) + ui.formatError(error, texts().noResponse) };
      render();
    });
  }

  function retry() {
    if (page.busy !== null) return;
    if (!ui.hasNativeBridge()) {
      page.busy = "retry";
      page.feedback = null;
      render();
      window.setTimeout(function () {
        page.busy = null;
        page.status = "starting";
        page.message = "";
        render();
      }, 420);
      return;
    }
    runAction("retry", "retry", function (t) { return t.retryFailed; }, function () {
      page.status = "starting";
      page.message = "";
      window.setTimeout(poll, 0);
    });
  }

  function openConsole() {
    if (page.busy !== null) return;
    if (!ui.hasNativeBridge()) {
      page.busy = "console";
      page.feedback = null;
      render();
      window.setTimeout(function () {
        page.busy = null;
        page.feedback = { kind: "info", text: texts().previewConsole };
        render();
      }, 360);
      return;
    }
    runAction("console", "openConsole", function (t) { return t.consoleFailed; }, function () {});
  }

  function bindPreviewBar() {
    var bar = $("preview-bar");
    bar.addEventListener("click", function (event) {
      var chip = event.target.closest(".chip");
      if (!chip) return;
      var status = chip.getAttribute("data-preview-status");
      var theme = chip.getAttribute("data-preview-theme");
      if (status) {
        page.status = status;
        page.feedback = null;
        if (status !== "error") page.message = "";
      }
      if (theme) page.theme = ui.setThemeOverride(theme);
      render();
    });
  }

  function start() {
    $("retry").addEventListener("click", retry);
    $("console").addEventListener("click", openConsole);
    ui.bindLocaleToggle($("locale-toggle"), function () { return page.locale; }, function (locale) {
      page.locale = locale;
      page.localeLocked = true;
      render();
    });
    bindPreviewBar();
    document.addEventListener("visibilitychange", function () {
      if (document.visibilityState === "visible") poll();
    });
    render();
    poll();
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
