// The kernel prelude: a small Node-like runtime over the bare engine. It takes the host
// natives and path strings off the global object, keeps them private, and defines what
// scripts see: console, timers, nodeRepl, global and tmpDir, plus the two hooks the
// kernel takes away again at once (__orvoRunTimer, __orvoSetRequestMeta).
(function () {
  "use strict";
  const g = globalThis;
  const take = (name) => {
    const value = g[name];
    delete g[name];
    return value;
  };
  take("__orvoSkyCall");
  const write = take("__orvoWrite");
  const emitImageNative = take("__orvoEmitImage");
  const setResponseMetaNative = take("__orvoSetResponseMeta");
  const scheduleTimer = take("__orvoScheduleTimer");
  const clearTimer = take("__orvoClearTimer");
  const refreshTimer = take("__orvoRefreshTimer");
  const cwd = take("__orvoCwd");
  const homeDir = take("__orvoHomeDir");
  const tmpDir = take("__orvoTmpDir");

  // ---------------------------------------------------------------- formatting

  const format = (value, path) => {
    if (typeof value === "string") return value;
    if (typeof value === "bigint") return String(value) + "n";
    if (value === undefined) return "undefined";
    if (typeof value === "function") return value.name ? "[Function: " + value.name + "]" : "[Function]";
    if (value === null || typeof value !== "object") return String(value);
    if (path.has(value)) return "[Circular]";
    path.add(value);
    try {
      if (value instanceof Error) return value.stack ? value.stack : value.name + ": " + value.message;
      if (Array.isArray(value)) {
        const items = [];
        for (let i = 0; i < value.length; i++) items.push(format(value[i], path));
        return "[ " + items.join(", ") + " ]";
      }
      const entries = [];
      for (const key of Object.keys(value)) entries.push(key + ": " + format(value[key], path));
      return "{ " + entries.join(", ") + " }";
    } finally {
      path.delete(value);
    }
  };
  const formatOne = (value) => format(value, new Set());

  const log = function (...args) {
    write(args.map(formatOne).join(" "), true);
  };
  g.console = Object.freeze({ log, info: log, warn: log, error: log });

  // ---------------------------------------------------------------- timers

  const timerId = Symbol("orvo.timerId");
  const timerRefed = Symbol("orvo.timerRefed");
  const registry = new Map();
  const callbackError = () => new TypeError('The "callback" argument must be of type function');

  const normalizeDelay = (delay) => {
    const n = Number(delay);
    if (!Number.isFinite(n) || n < 1 || n > 2147483647) return 1;
    return Math.trunc(n);
  };

  const cancel = (value) => {
    let id;
    if (value instanceof Timeout) {
      id = value[timerId];
    } else {
      const n = Number(value);
      if (!Number.isSafeInteger(n) || n <= 0) return;
      id = n;
    }
    registry.delete(id);
    clearTimer(id);
  };

  class Timeout {
    constructor(id) {
      Object.defineProperty(this, timerId, { value: id });
      this[timerRefed] = true;
    }
    ref() {
      this[timerRefed] = true;
      return this;
    }
    unref() {
      this[timerRefed] = false;
      return this;
    }
    hasRef() {
      return this[timerRefed];
    }
    refresh() {
      refreshTimer(this[timerId]);
      return this;
    }
    close() {
      cancel(this);
      return this;
    }
    [Symbol.toPrimitive]() {
      return this[timerId];
    }
  }
  if (typeof Symbol.dispose === "symbol") {
    Object.defineProperty(Timeout.prototype, Symbol.dispose, {
      value: function () {
        cancel(this);
      },
      writable: true,
      configurable: true,
    });
  }

  const schedule = (callback, delay, args, repeat) => {
    if (typeof callback !== "function") throw callbackError();
    const id = scheduleTimer(normalizeDelay(delay), repeat);
    const handle = new Timeout(id);
    registry.set(id, { callback, args, repeat, handle });
    return handle;
  };

  g.setTimeout = function setTimeout(callback, delay = 1, ...args) {
    return schedule(callback, delay, args, false);
  };
  g.setInterval = function setInterval(callback, delay = 1, ...args) {
    return schedule(callback, delay, args, true);
  };
  g.setImmediate = function setImmediate(callback, ...args) {
    return schedule(callback, 1, args, false);
  };
  const clearTimeout = function clearTimeout(value) {
    cancel(value);
  };
  g.clearTimeout = clearTimeout;
  g.clearInterval = clearTimeout;
  g.clearImmediate = clearTimeout;

  if (typeof g.queueMicrotask !== "function") {
    g.queueMicrotask = function queueMicrotask(callback) {
      if (typeof callback !== "function") throw callbackError();
      Promise.resolve().then(() => callback());
    };
  }

  g.__orvoRunTimer = function (id) {
    const record = registry.get(id);
    if (!record) return;
    if (!record.repeat) registry.delete(id);
    Reflect.apply(record.callback, undefined, record.args);
  };

  // ---------------------------------------------------------------- nodeRepl

  const emptyFrozen = () => Object.freeze({});
  let requestMeta = emptyFrozen();
  g.__orvoSetRequestMeta = function (meta) {
    requestMeta = meta === null || meta === undefined ? emptyFrozen() : Object.freeze(meta);
  };

  const setResponseMeta = function setResponseMeta(meta) {
    const text = JSON.stringify(meta === null || meta === undefined ? {} : meta);
    const envelope = JSON.parse(setResponseMetaNative(String(text)));
    if (!envelope.ok) throw new TypeError(envelope.error || "response metadata must be an object");
  };

  const emitImage = async function emitImage(imageLike) {
    const candidate = typeof imageLike === "string" ? imageLike : imageLike == null ? undefined : imageLike.url;
    if (typeof candidate !== "string") {
      throw new TypeError("emitImage expects a data URL, file URL, or { url } object");
    }
    const envelope = JSON.parse(emitImageNative(candidate));
    if (!envelope.ok) throw new Error(envelope.error || "could not emit image");
  };

  g.global = g;
  g.tmpDir = tmpDir;
  g.nodeRepl = Object.freeze({
    cwd,
    env: emptyFrozen(),
    homeDir,
    tmpDir,
    get requestMeta() {
      return requestMeta;
    },
    write(value) {
      write(formatOne(value), false);
    },
    setResponseMeta,
    emitImage,
  });
})();
