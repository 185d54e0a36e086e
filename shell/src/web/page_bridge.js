window.__VELLORO_DESKTOP_SHELL__ = true;
(function () {
  function __velloroDesktopShellInit(config) {
    'use strict';
    if (window.top !== window) return;

    var loc = window.location;
    var path = loc.pathname;
    var isEmbedded = loc.protocol + '//' + loc.host === config.appOrigin &&
      (path === config.onboarding || path === config.loading);
    var isWebUi = (loc.protocol === 'http:' || loc.protocol === 'https:') &&
      (path === '/' || path === '/index.html' || path === '/extensions');
    if (!isEmbedded && !isWebUi) return;
    var isLoopbackWebUi = isWebUi && (loc.hostname === '127.0.0.1' || loc.hostname === 'localhost' || loc.hostname === '[::1]');
    var root = function () { return document.documentElement; };

    // ---- commands -------------------------------------------------------------------------------
    function invoke(command, args) {
      var fn = window.__velloroInvoke;
      if (typeof fn !== 'function') return undefined;
      return fn(command, args || {});
    }
    // A member that waits for the answer and returns `map` of it; nothing when there is no bridge.
    function awaiting(command, args, map) {
      var p = invoke(command, args);
      if (p === undefined) return undefined;
      return Promise.resolve(p).then(function (answer) { return map ? map(answer) : undefined; });
    }
    function quietly(command, args) {
      var p = invoke(command, args);
      if (p !== undefined) Promise.resolve(p).catch(function () {});
      return p;
    }
    function str(value) { return value === undefined || value === null ? '' : String(value); }
    function strOrNull(value) { return typeof value === 'string' ? value : null; }
    function finite(value) { return typeof value === 'number' && Number.isFinite(value); }
    function number(value) { var n = Number(value); return Number.isFinite(n) ? n : 0; }
    function define(name, value) {
      try {
        Object.defineProperty(window, name, { value: value, writable: false, configurable: false, enumerable: false });
      } catch (e) {}
    }
    function listenerSet() {
      var listeners = new Set();
      return {
        add: function (listener) {
          if (typeof listener !== 'function') return function () {};
          listeners.add(listener);
          return function () { listeners.delete(listener); };
        },
        size: function () { return listeners.size; },
        // Over a copy, so that a listener that unsubscribes still gets the current event.
        call: function (value) {
          Array.from(listeners).forEach(function (l) { try { l(value); } catch (e) {} });
        },
      };
    }
    function fire(name, detail) {
      try { window.dispatchEvent(new CustomEvent(name, { detail: detail })); } catch (e) {}
    }
    function whenRoot(apply) {
      if (root()) { apply(); return; }
      var observer = new MutationObserver(function () {
        if (root()) { observer.disconnect(); apply(); }
      });
      observer.observe(document, { childList: true });
      document.addEventListener('DOMContentLoaded', function () { observer.disconnect(); if (root()) apply(); }, { once: true });
    }

    // ---- zoom -----------------------------------------------------------------------------------
    var storageKey = 'velloro:desktop-shell-zoom-v1';
    var ladder = Array.isArray(config.zoomLadder) && config.zoomLadder.length ? config.zoomLadder.slice() : [100];
    var bootPrefix = typeof config.bootId === 'string' && config.bootId ? config.bootId + ':' : '';
    function onLadder(value, within) {
      var n = Number(value);
      return value !== '' && value !== null && Number.isFinite(n) && (within || ladder).indexOf(n) >= 0 ? n : null;
    }
    function initialPercent() {
      var found = null;
      if (isEmbedded) {
        found = onLadder(new URLSearchParams(loc.search).get('zoom'));
      } else if (bootPrefix) {
        try {
          var cached = window.localStorage.getItem(storageKey);
          if (typeof cached === 'string' && cached.indexOf(bootPrefix) === 0) found = onLadder(cached.slice(bootPrefix.length));
        } catch (e) {}
      }
      if (found !== null) return found;
      var configured = onLadder(config.initialZoomPercent);
      return configured !== null ? configured : 100;
    }
    var zoomState = { percent: initialPercent(), ladder: ladder };
    var zoomRevision = -1;
    var zoomListeners = listenerSet();
    function zoomSnapshot() { return { percent: zoomState.percent, ladder: zoomState.ladder.slice() }; }
    function applyZoomVariable() {
      var p = zoomState.percent;
      if (root()) root().style.setProperty('--dsh-shell-zoom', String(finite(p) && p > 0 ? p / 100 : 1));
    }
    function normalizeZoom(answer) {
      if (!answer || typeof answer !== 'object') return { state: zoomSnapshot(), revision: null };
      var nextLadder = zoomState.ladder;
      if (Array.isArray(answer.ladder) && answer.ladder.length) {
        var kept = answer.ladder.filter(finite);
        if (kept.length) nextLadder = kept;
      }
      return {
        state: { percent: finite(answer.percent) ? answer.percent : zoomState.percent, ladder: nextLadder },
        revision: finite(answer.revision) ? answer.revision : null,
      };
    }
    function commitZoom(answer, feedback) {
      var next = normalizeZoom(answer);
      if (next.revision !== null && next.revision < zoomRevision) return zoomSnapshot();
      if (next.revision !== null) zoomRevision = next.revision;
      zoomState = next.state;
      if (isWebUi && bootPrefix) {
        try { window.localStorage.setItem(storageKey, bootPrefix + zoomState.percent); } catch (e) {}
      }
      applyZoomVariable();
      if (feedback) showZoomToast();
      zoomListeners.call(zoomSnapshot());
      return zoomSnapshot();
    }
    function zoomCommand(command, args, options) {
      var p = invoke(command, args);
      if (p === undefined) return undefined;
      var silent = options && typeof options === 'object' && options.silent === true;
      return Promise.resolve(p).then(function (answer) { return commitZoom(answer, !silent); });
    }
    function refreshZoom() {
      var p = invoke('window_zoom_get', {});
      if (p === undefined) return undefined;
      return Promise.resolve(p).then(function (answer) { return commitZoom(answer, false); },
                                     function () { return zoomSnapshot(); });
    }

    // The indicator: a pill with the percent, for a moment after each change.
    var toastTimers = [];
    function isDark() {
      var r = root();
      var theme = r && r.getAttribute('data-theme');
      if (theme === 'dark') return true;
      if (theme === 'light') return false;
      var body = document.body;
      if (body && body.hasAttribute('data-ds-dark-theme')) return true;
      if (body && document.getElementById('root')) return false;
      return !!(window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches);
    }
    function showZoomToast() {
      var host = document.body || root();
      if (!host) return;
      var toast = document.getElementById('velloro-zoom-toast');
      if (!toast) {
        toast = document.createElement('div');
        toast.id = 'velloro-zoom-toast';
        toast.setAttribute('role', 'status');
        toast.setAttribute('aria-live', 'polite');
        var shadow = toast.attachShadow({ mode: 'open' });
        shadow.innerHTML = '<style>.pill{font:600 13px/1 system-ui,sans-serif;padding:8px 14px;border-radius:999px;' +
          'box-shadow:0 4px 14px rgba(0,0,0,.18);opacity:0;transform:translateY(-6px);' +
          'transition:opacity 140ms ease,transform 140ms ease}.pill.on{opacity:1;transform:none}' +
          '.pill.light{background:#fff;color:#1d2330}.pill.dark{background:#2a2f3a;color:#f2f4f8}' +
          '@media (prefers-reduced-motion: reduce){.pill{transition:none}}</style><div class="pill"></div>';
        host.appendChild(toast);
      }
      var zoom = zoomState.percent > 0 ? zoomState.percent / 100 : 1;
      toast.style.cssText = 'position:fixed;left:50%;pointer-events:none;z-index:2147483630;' +
        'top:calc((var(--dsh-frame-top-clearance, 48px) + 16px) / ' + zoom + ');' +
        'transform:translateX(-50%) scale(' + 1 / zoom + ');transform-origin:top center';
      var pill = toast.shadowRoot.querySelector('.pill');
      pill.className = 'pill ' + (isDark() ? 'dark' : 'light');
      pill.textContent = zoomState.percent + '%';
      toastTimers.forEach(clearTimeout);
      void pill.offsetWidth;
      pill.classList.add('on');
      var reduced = !!(window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches);
      toastTimers = [setTimeout(function () {
        pill.classList.remove('on');
        if (reduced) { pill.textContent = ''; return; }
        toastTimers.push(setTimeout(function () { pill.textContent = ''; }, 160));
      }, 140 + 1350)];
    }

    define('__velloroZoom', Object.freeze({
      getState: zoomSnapshot,
      refresh: refreshZoom,
      setPercent: function (percent, options) {
        return zoomCommand('window_zoom_set', { percent: Math.round(Number(percent)) }, options);
      },
      step: function (delta, options) { return zoomCommand('window_zoom_step', { delta: delta }, options); },
      subscribe: function (listener) { return zoomListeners.add(listener); },
    }));
    define('__velloroShortcutRecording', Object.freeze({
      set: function (active) { return awaiting('shortcut_recording_set', { active: Boolean(active) }); },
    }));

    // ---- hidden state ---------------------------------------------------------------------------
    var hiddenRevision = -Infinity;
    var hidden = false;
    window.__velloroWindowHidden = false;
    function applyHiddenAttribute() {
      var r = root();
      if (!r) return;
      if (hidden || document.hidden) r.setAttribute('data-velloro-window-hidden', '');
      else r.removeAttribute('data-velloro-window-hidden');
    }
    function setWindowHidden(next, revision) {
      if (finite(revision)) {
        if (revision < hiddenRevision) return;
        hiddenRevision = revision;
      }
      var flag = Boolean(next);
      var changed = flag !== hidden;
      hidden = flag;
      window.__velloroWindowHidden = flag;
      applyHiddenAttribute();
      if (changed) fire('velloro:window-hidden-change', { hidden: flag });
    }
    define('__velloroSetWindowHidden', setWindowHidden);
    if (isEmbedded) document.addEventListener('visibilitychange', applyHiddenAttribute);

    // ---- embedded pages -------------------------------------------------------------------------
    if (isEmbedded) {
      define('__velloroShell', Object.freeze({
        chooseSurface: function (surface, remember) {
          return invoke('choose_surface', { surface: surface, remember: Boolean(remember) });
        },
        retry: function () { return invoke('retry', {}); },
        openConsole: function () { return invoke('open_console', {}); },
        getState: function () { return invoke('get_state', {}); },
        ensureWebAccess: function () { return invoke('ensure_web_access', {}); },
        openWebBrowser: function () { return invoke('open_web_browser', {}); },
      }));

      // Keyboard zoom (the Web UI has its own).
      var lastKeyDead = false;
      var forgetDead = function () { lastKeyDead = false; };
      ['compositionstart', 'compositionend', 'focusin', 'focusout', 'blur'].forEach(function (name) {
        window.addEventListener(name, forgetDead, true);
      });
      window.addEventListener('pointerdown', forgetDead, true);
      window.addEventListener('keydown', function (event) {
        var dead = event.key === 'Dead';
        var previousDead = lastKeyDead;
        lastKeyDead = dead;
        if (event.defaultPrevented || event.isComposing || previousDead || dead) return;
        if (event.altKey || (event.getModifierState && event.getModifierState('AltGraph'))) return;
        // Control is the primary modifier on Linux, as on Windows; the Super key belongs to the desktop.
        var primary = event.ctrlKey && !event.metaKey;
        if (!primary) return;
        var action = null;
        if (event.key === '=' || event.key === '+') action = 1;
        else if (event.key === '-') action = -1;
        else if (event.key === '0') action = 0;
        else if (!event.shiftKey) {
          if (event.code === 'Equal' || event.code === 'NumpadAdd') action = 1;
          else if (event.code === 'Minus' || event.code === 'NumpadSubtract') action = -1;
          else if (event.code === 'Digit0' || event.code === 'Numpad0') action = 0;
        }
        if (action === null) return;
        event.preventDefault();
        if (event.repeat) return;
        var p = action === 0 ? window.__velloroZoom.setPercent(100) : window.__velloroZoom.step(action);
        if (p) p.catch(function () {});
      });
    }

    // ---- Web UI ---------------------------------------------------------------------------------
    if (isWebUi) {
      function normalizeBounds(b) {
        b = b && typeof b === 'object' ? b : {};
        return {
          x: number(b.x), y: number(b.y), width: number(b.width), height: number(b.height),
          visible: Boolean(b.visible),
          viewportWidth: finite(b.viewportWidth) ? b.viewportWidth : window.innerWidth,
          viewportHeight: finite(b.viewportHeight) ? b.viewportHeight : window.innerHeight,
        };
      }
      var sidebarListeners = listenerSet();
      define('__velloroShell', Object.freeze({
        sidebarBrowser: Object.freeze({
          version: finite(config.sidebarBrowserVersion) ? config.sidebarBrowserVersion : 1,
          ensure: function (tabId, bounds, url) {
            return awaiting('sidebar_browser_ensure', {
              tabId: str(tabId), bounds: normalizeBounds(bounds), url: typeof url === 'string' && url ? url : null,
            });
          },
          navigate: function (tabId, url) { return awaiting('sidebar_browser_navigate', { tabId: str(tabId), url: str(url) }); },
          setBounds: function (tabId, bounds) {
            return awaiting('sidebar_browser_set_bounds', { tabId: str(tabId), bounds: normalizeBounds(bounds) });
          },
          navAction: function (tabId, action) {
            return awaiting('sidebar_browser_nav_action', { tabId: str(tabId), action: str(action) });
          },
          close: function (tabId) { return awaiting('sidebar_browser_close', { tabId: str(tabId) }); },
          subscribe: function (listener) { return sidebarListeners.add(listener); },
        }),
      }));
      define('__velloroDispatchSidebarBrowserEvent', function (event) {
        if (!event || typeof event !== 'object' || typeof event.tabId !== 'string') return;
        fire('velloro:sidebar-browser-state', event);
        sidebarListeners.call(event);
      });

      // Notifications.
      function normalizePermission(p) {
        return p === 'granted' || p === 'denied' || p === 'prompt' || p === 'unsupported' ? p : 'unsupported';
      }
      function normalizeMode(m) { return m === 'badge' || m === 'both' ? m : 'banner'; }
      var clickListeners = listenerSet();
      var pendingClick = null;
      define('__velloroNotifications', Object.freeze({
        getState: function () {
          return awaiting('notification_get_state', {}, function (a) {
            a = a && typeof a === 'object' ? a : {};
            return {
              enabled: Boolean(a.enabled), permission: normalizePermission(a.permission),
              mode: normalizeMode(a.mode), badgeSupported: a.badgeSupported === true,
            };
          });
        },
        requestPermission: function () { return awaiting('notification_request_permission', {}, normalizePermission); },
        setEnabled: function (enabled) { return awaiting('notification_set_enabled', { enabled: Boolean(enabled) }, Boolean); },
        setMode: function (mode) { return awaiting('notification_set_mode', { mode: normalizeMode(mode) }, normalizeMode); },
        setBadgeCount: function (count) {
          var n = Number(count);
          return awaiting('notification_set_badge_count', { count: Number.isFinite(n) && n > 0 ? Math.floor(n) : 0 }, Boolean);
        },
        send: function (payload) {
          payload = payload && typeof payload === 'object' ? payload : {};
          return awaiting('notification_send', {
            payload: {
              title: str(payload.title), body: str(payload.body), tag: strOrNull(payload.tag),
              sessionId: strOrNull(payload.sessionId), roomId: strOrNull(payload.roomId), kind: strOrNull(payload.kind),
            },
          }, Boolean);
        },
        onClick: function (listener) {
          var unsubscribe = clickListeners.add(listener);
          if (typeof listener === 'function' && pendingClick) {
            var click = pendingClick;
            pendingClick = null;
            try { listener(click); } catch (e) {}
          }
          return unsubscribe;
        },
        openSystemSettings: function () { return awaiting('notification_open_settings', {}); },
      }));
      define('__velloroDispatchNotificationClick', function (click) {
        click = click && typeof click === 'object' ? click : {};
        var detail = {};
        if (typeof click.sessionId === 'string' && click.sessionId) detail.sessionId = click.sessionId;
        if (typeof click.roomId === 'string' && click.roomId) detail.roomId = click.roomId;
        fire('velloro://notification-click', detail);
        if (clickListeners.size()) clickListeners.call(detail);
        else pendingClick = detail;
      });

      define('__velloroCodexDesktop', Object.freeze({
        isInstalled: function () { return awaiting('codex_desktop_installed', {}, Boolean); },
        open: function () { return awaiting('open_codex_desktop', {}); },
      }));
      define('__velloroFonts', Object.freeze({
        listFamilies: function () { return invoke('list_system_fonts', {}); },
      }));

      // Downloads: events wait in a small queue until someone subscribes.
      var downloadListeners = listenerSet();
      var downloadQueue = [];
      function terminal(event) { return event.phase === 'completed' || event.phase === 'failed' || event.phase === 'cancelled'; }
      define('__velloroDispatchDownloadEvent', function (event) {
        if (!event || typeof event !== 'object' || typeof event.id !== 'string') return;
        if (downloadListeners.size()) { downloadListeners.call(event); return; }
        if (!terminal(event)) {
          var same = downloadQueue.findIndex(function (e) { return e.id === event.id && !terminal(e); });
          if (same >= 0) { downloadQueue[same] = event; return; }
        }
        downloadQueue.push(event);
        if (downloadQueue.length > 32) {
          var oldest = downloadQueue.findIndex(function (e) { return !terminal(e); });
          downloadQueue.splice(oldest >= 0 ? oldest : 0, 1);
        }
      });
      define('__velloroDownloads', Object.freeze({
        start: function (params) {
          params = params && typeof params === 'object' ? params : {};
          return awaiting('download_start', {
            id: str(params.id), sessionId: str(params.sessionId), path: str(params.path),
            suggestedName: typeof params.suggestedName === 'string' && params.suggestedName ? params.suggestedName : null,
          });
        },
        cancel: function (id) { return awaiting('download_cancel', { id: str(id) }, Boolean); },
        reveal: function (id) { return awaiting('download_reveal', { id: str(id) }); },
        subscribe: function (listener) {
          var unsubscribe = downloadListeners.add(listener);
          if (typeof listener === 'function') {
            var queued = downloadQueue;
            downloadQueue = [];
            queued.forEach(function (e) { try { listener(e); } catch (x) {} });
          }
          return unsubscribe;
        },
      }));

      define('__velloroDispatchMenuCommand', function (command) {
        if (typeof command !== 'string' || command.length < 1 || command.length > 128) return;
        fire('velloro:menu-command', { command: command });
      });

      // Dropped folders: the native side names them just before the page's drop event.
      if (isLoopbackWebUi) {
        var dropped = [];
        var dropping = false;
        define('__velloroReportDroppedPaths', function (entries) {
          if (!Array.isArray(entries)) return;
          dropped = entries.filter(function (e) {
            return e && typeof e.name === 'string' && typeof e.path === 'string' && e.path.length >= 1 &&
              e.path.length <= 4096 && !/[\u0000-\u001f\u007f]/.test(e.path);
          }).slice(0, 256).map(function (e) { return { name: e.name.normalize('NFC'), path: e.path }; });
        });
        window.addEventListener('drop', function () {
          dropping = true;
          setTimeout(function () { dropping = false; dropped = []; }, 0);
        }, true);
        define('__DSH_HOST_PATHS__', Object.freeze({
          pathFor: function () { return ''; },
          folderPath: function (file) {
            if (!dropping || typeof File === 'undefined' || !(file instanceof File)) return Promise.resolve('');
            var name = file.name.normalize('NFC');
            var matches = dropped.filter(function (e) { return e.name === name; });
            return Promise.resolve(matches.length === 1 ? matches[0].path : '');
          },
        }));
      }

      // Start-up diagnostics, until the Web UI has mounted.
      var redacted = '[redacted]';
      var reports = 0;
      var diagnosticsOn = true;
      function mounted() { var r = document.getElementById('root'); return !!(r && r.firstChild); }
      function cut(text) { return Array.from(text).slice(0, 2048).join(''); }
      function sanitizeUrl(text) {
        if (typeof text !== 'string' || text === '') return '';
        if (text.length > 16384) return redacted;
        try {
          var u = new URL(text, loc.href);
          if (u.protocol !== 'http:' && u.protocol !== 'https:') return redacted;
          return cut(u.origin + u.pathname);
        } catch (e) {
          return redacted;
        }
      }
      function sanitizeText(text) {
        text = typeof text === 'string' ? text : str(text);
        if (text.length > 16384) return redacted;
        text = text.replace(/[\u0000-\u001f\u007f-\u009f]|[\ud800-\udfff]/g, function (c, offset, whole) {
          // Keep surrogate pairs; drop lone surrogates and controls.
          var code = c.charCodeAt(0);
          if (code >= 0xd800 && code <= 0xdbff) {
            var next = whole.charCodeAt(offset + 1);
            return next >= 0xdc00 && next <= 0xdfff ? c : '';
          }
          if (code >= 0xdc00 && code <= 0xdfff) {
            var prev = whole.charCodeAt(offset - 1);
            return prev >= 0xd800 && prev <= 0xdbff ? c : '';
          }
          return /\s/.test(c) ? ' ' : '';
        });
        var words = text.split(/\s+/).filter(Boolean).map(function (word) {
          if (word.indexOf('//') >= 0) {
            var m = /^([\[{'("]*)(.*)$/.exec(word);
            if (/^https?:\/\//i.test(m[2])) return m[1] + sanitizeUrl(m[2]);
            return redacted;
          }
          var stop = word.search(/[?#]/);
          return stop >= 0 ? word.slice(0, stop) : word;
        });
        var rebuilt = words.join(' ');
        var compact = rebuilt.replace(/\s+/g, '').toLowerCase();
        if (compact.indexOf('token=') >= 0 || compact.indexOf('token%3d') >= 0 || compact.indexOf('bearer') >= 0) return redacted;
        return cut(rebuilt);
      }
      function position(value) {
        return typeof value === 'number' && Number.isInteger(value) && value >= 1 && value <= 4294967295 ? value : null;
      }
      function report(kind, source, message, stack, line, column) {
        if (!diagnosticsOn) return;
        if (mounted()) { stopDiagnostics(); return; }
        reports += 1;
        if (reports >= 10) stopDiagnostics();
        var p = invoke('startup_diagnostic_report', {
          diagnostic: {
            kind: kind, page: sanitizeUrl(loc.href), source: sanitizeUrl(source), message: sanitizeText(message),
            stack: sanitizeText(stack), line: position(line), column: position(column),
          },
        });
        var warn = function () { try { console.warn('Desktop startup diagnostic could not be reported'); } catch (e) {} };
        if (p === undefined) warn();
        else Promise.resolve(p).catch(warn);
      }
      function onError(event) {
        var target = event.target;
        if (target && target !== window && target.nodeType === 1) {
          report('resource-error', target.src || target.href || '', 'Startup resource failed to load', '', null, null);
          return;
        }
        var error = event.error;
        report('error', event.filename || '', event.message || '', error && error.stack ? String(error.stack) : '',
               event.lineno, event.colno);
      }
      function onRejection(event) {
        var reason = event.reason;
        var message = typeof reason === 'string' ? reason : reason && reason.message !== undefined ? str(reason.message) : str(reason);
        report('unhandled-rejection', '', message, reason && reason.stack ? String(reason.stack) : '', null, null);
      }
      var mountObserver = null;
      function stopDiagnostics() {
        diagnosticsOn = false;
        window.removeEventListener('error', onError, true);
        window.removeEventListener('unhandledrejection', onRejection);
        if (mountObserver) mountObserver.disconnect();
      }
      window.addEventListener('error', onError, true);
      window.addEventListener('unhandledrejection', onRejection);
      mountObserver = new MutationObserver(function () { if (mounted()) stopDiagnostics(); });
      mountObserver.observe(document, { childList: true, subtree: true });

      // Offline leftovers of earlier versions.
      try {
        if (navigator.serviceWorker && navigator.serviceWorker.getRegistrations) {
          navigator.serviceWorker.getRegistrations().then(function (regs) {
            regs.forEach(function (r) { r.unregister().catch(function () {}); });
          }).catch(function () {});
        }
        if (window.caches && window.caches.delete) window.caches.delete('velloro-shell-v1').catch(function () {});
      } catch (e) {}
    }

    // ---- both page kinds: theme, context menu, window chrome, root attributes ------------------
    var lastTheme = null;
    function syncTheme(allowFallback) {
      var r = root();
      if (!r) return;
      var source = r.getAttribute('data-ds-theme-source');
      var theme = source === 'light' || source === 'dark' || source === 'system' ? source : null;
      if (!theme) {
        var plain = r.getAttribute('data-theme');
        theme = plain === 'light' || plain === 'dark' ? plain : allowFallback ? 'system' : null;
      }
      if (!theme || theme === lastTheme) return;
      lastTheme = theme;
      var p = invoke('window_set_theme', { theme: theme });
      if (p !== undefined) Promise.resolve(p).catch(function () { lastTheme = null; });
    }

    window.addEventListener('contextmenu', function (event) {
      if (event.defaultPrevented) return;
      var target = event.target instanceof Element ? event.target : null;
      if (target && target.closest('input, textarea, [contenteditable=""], [contenteditable="true"]')) return;
      if (target && target.isContentEditable) return;
      var selection = window.getSelection && window.getSelection();
      if (selection && String(selection).length > 0) return;
      event.preventDefault();
      if (target && target.closest('a, button, select, img, video, audio, canvas, iframe, frame, object, embed')) return;
      quietly('show_page_menu', { x: event.clientX, y: event.clientY });
    });

    var interactive = 'button, a, input, select, textarea, summary, [contenteditable="true"], [tabindex], ' +
      '[role="button"], [role="link"], [role="tab"], [role="menuitem"], [role="menuitemcheckbox"], ' +
      '[role="menuitemradio"], [role="option"], [role="checkbox"], [role="radio"], [role="switch"], ' +
      '[role="slider"], [role="combobox"], [role="textbox"], [role="dialog"], [role="alertdialog"], ' +
      '[role="menu"], [role="listbox"], [data-no-window-drag], #velloro-win-caption';
    function inDragZone(target) {
      if (!(target instanceof Element) || !target.closest('[data-window-drag], .topbar')) return false;
      for (var node = target; node && node.nodeType === 1; node = node.parentElement) {
        if (!node.matches(interactive)) continue;
        // A drag header made focusable for the keyboard only is still part of the zone.
        if (node.hasAttribute('data-window-drag') && node.getAttribute('tabindex') === '-1') continue;
        return false;
      }
      return true;
    }
    var maximized = false;
    // The move starts once the pointer moves with the button held: a move grab taken at the press
    // would keep the second click of a double click from the page.
    var pressedAt = null;
    window.addEventListener('mousedown', function (event) {
      pressedAt = null;
      if (event.button !== 0 || event.detail > 1 || !inDragZone(event.target)) return;
      pressedAt = { x: event.screenX, y: event.screenY };
    });
    window.addEventListener('mousemove', function (event) {
      if (!pressedAt) return;
      if ((event.buttons & 1) === 0) { pressedAt = null; return; }
      if (Math.max(Math.abs(event.screenX - pressedAt.x), Math.abs(event.screenY - pressedAt.y)) < 4) return;
      pressedAt = null;
      quietly('window_start_dragging', {});
    });
    window.addEventListener('mouseup', function () { pressedAt = null; });
    window.addEventListener('dblclick', function (event) {
      if (event.button !== 0 || !inDragZone(event.target)) return;
      var p = invoke('window_toggle_maximize', {});
      if (p !== undefined) Promise.resolve(p).then(function (v) { if (typeof v === 'boolean') maximized = v; }, function () {});
    });
    function syncChrome() {
      var p = invoke('window_chrome_state', {});
      if (p === undefined) return;
      Promise.resolve(p).then(function (state) {
        var r = root();
        if (!r) return;
        if (state && state.fullscreen === true) r.setAttribute('data-fullscreen', '');
        else r.removeAttribute('data-fullscreen');
        if (state && typeof state.maximized === 'boolean') maximized = state.maximized;
      }, function () {});
    }
    window.addEventListener('resize', syncChrome);
    window.addEventListener('load', syncChrome);

    var rootReady = false;
    function onRootReady() {
      if (rootReady || !root()) return;
      rootReady = true;
      var r = root();
      r.setAttribute('data-velloro-shell', '');
      r.setAttribute('data-velloro-framework', '');
      r.setAttribute('data-platform', 'darwin');
      applyZoomVariable();
      applyHiddenAttribute();
      if (isEmbedded) {
        var gate = document.createElement('style');
        gate.id = 'velloro-hidden-animation-gate';
        gate.textContent = ':root[data-velloro-window-hidden] *, :root[data-velloro-window-hidden] *::before, ' +
          ':root[data-velloro-window-hidden] *::after { animation-play-state: paused !important; }';
        (document.head || r).appendChild(gate);
      }
      new MutationObserver(function () { syncTheme(isEmbedded); })
        .observe(r, { attributes: true, attributeFilter: ['data-ds-theme-source', 'data-theme'] });
      syncTheme(false);
    }
    whenRoot(onRootReady);
    if (isEmbedded) {
      var lateTheme = function () { syncTheme(true); };
      if (document.readyState === 'complete') lateTheme();
      else window.addEventListener('load', lateTheme, { once: true });
    }

    // One synchronisation with the native side.
    refreshZoom();
    var visibility = invoke('window_visibility_get', {});
    if (visibility !== undefined) {
      Promise.resolve(visibility).then(function (state) {
        if (state && typeof state === 'object') setWindowHidden(state.hidden, state.revision);
      }, function () {});
    }
  }
  __velloroDesktopShellInit(__VELLORO_CONFIG__);
})();
