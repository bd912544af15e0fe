// The kernel prelude: a small Node-like runtime over the bare engine. It takes the host
// natives and path strings off the global object, keeps them private, and defines what
// scripts see: console, timers, Buffer and the text codecs, nodeRepl, global, tmpDir and
// setupComputerUseRuntime (sky), plus the two hooks the kernel takes away again at once
// (__orvoRunTimer, __orvoSetRequestMeta).
(function () {
  "use strict";
  const g = globalThis;
  const take = (name) => {
    const value = g[name];
    delete g[name];
    return value;
  };
  const skyCall = take("__orvoSkyCall");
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

  // ---------------------------------------------------------------- codecs

  // UTF-8 from a string's UTF-16 units; a lone surrogate becomes U+FFFD.
  const utf8Encode = (input) => {
    const s = String(input);
    const out = new Uint8Array(s.length * 3);
    let n = 0;
    for (let i = 0; i < s.length; i++) {
      let c = s.charCodeAt(i);
      if (c >= 0xd800 && c <= 0xdfff) {
        const next = i + 1 < s.length ? s.charCodeAt(i + 1) : 0;
        if (c <= 0xdbff && next >= 0xdc00 && next <= 0xdfff) {
          c = 0x10000 + ((c - 0xd800) << 10) + (next - 0xdc00);
          i++;
        } else {
          c = 0xfffd;
        }
      }
      if (c < 0x80) {
        out[n++] = c;
      } else if (c < 0x800) {
        out[n++] = 0xc0 | (c >> 6);
        out[n++] = 0x80 | (c & 0x3f);
      } else if (c < 0x10000) {
        out[n++] = 0xe0 | (c >> 12);
        out[n++] = 0x80 | ((c >> 6) & 0x3f);
        out[n++] = 0x80 | (c & 0x3f);
      } else {
        out[n++] = 0xf0 | (c >> 18);
        out[n++] = 0x80 | ((c >> 12) & 0x3f);
        out[n++] = 0x80 | ((c >> 6) & 0x3f);
        out[n++] = 0x80 | (c & 0x3f);
      }
    }
    return out.subarray(0, n);
  };

  // Collects UTF-16 units and joins them in slices, so long texts do not overflow the
  // argument limit of String.fromCharCode.
  const unitJoiner = () => {
    const parts = [];
    let units = [];
    return {
      push(u) {
        units.push(u);
        if (units.length === 8192) {
          parts.push(String.fromCharCode.apply(null, units));
          units = [];
        }
      },
      pushCodePoint(cp) {
        if (cp < 0x10000) {
          this.push(cp);
        } else {
          cp -= 0x10000;
          this.push(0xd800 + (cp >> 10));
          this.push(0xdc00 + (cp & 0x3ff));
        }
      },
      done() {
        parts.push(String.fromCharCode.apply(null, units));
        return parts.join("");
      },
    };
  };

  const utf8Decode = (bytes) => {
    const out = unitJoiner();
    const end = bytes.length;
    let i = 0;
    while (i < end) {
      const lead = bytes[i];
      if (lead < 0x80) {
        out.push(lead);
        i++;
        continue;
      }
      let count;
      let cp;
      if (lead >= 0xc2 && lead <= 0xdf) {
        count = 1;
        cp = lead & 0x1f;
      } else if (lead >= 0xe0 && lead <= 0xef) {
        count = 2;
        cp = lead & 0x0f;
      } else if (lead >= 0xf0 && lead <= 0xf4) {
        count = 3;
        cp = lead & 0x07;
      } else {
        out.push(0xfffd);
        i++;
        continue;
      }
      if (i + count >= end) {
        out.push(0xfffd);
        break;
      }
      let broken = false;
      for (let k = 1; k <= count; k++) {
        const b = bytes[i + k];
        if ((b & 0xc0) !== 0x80) {
          broken = true;
          break;
        }
        cp = (cp << 6) | (b & 0x3f);
      }
      if (broken) {
        out.push(0xfffd);
        i++;
        continue;
      }
      i += count + 1;
      const overlong = (count === 2 && cp < 0x800) || (count === 3 && cp < 0x10000);
      if (overlong || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
        out.push(0xfffd);
      } else {
        out.pushCodePoint(cp);
      }
    }
    return out.done();
  };

  const base64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const base64Values = new Int16Array(128).fill(-1);
  for (let i = 0; i < 64; i++) base64Values[base64Alphabet.charCodeAt(i)] = i;

  const base64Encode = (bytes, urlSafe) => {
    const parts = [];
    let chunk = "";
    const n = bytes.length;
    for (let i = 0; i < n; i += 3) {
      const b0 = bytes[i];
      const b1 = i + 1 < n ? bytes[i + 1] : 0;
      const b2 = i + 2 < n ? bytes[i + 2] : 0;
      chunk += base64Alphabet[b0 >> 2] + base64Alphabet[((b0 & 3) << 4) | (b1 >> 4)];
      chunk += i + 1 < n ? base64Alphabet[((b1 & 15) << 2) | (b2 >> 6)] : "=";
      chunk += i + 2 < n ? base64Alphabet[b2 & 63] : "=";
      if (chunk.length >= 8192) {
        parts.push(chunk);
        chunk = "";
      }
    }
    parts.push(chunk);
    const text = parts.join("");
    return urlSafe ? text.replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "") : text;
  };

  // Lenient: white space and characters outside the alphabet are skipped, the first "="
  // ends the input, and leftover bits are dropped. It never fails.
  const base64Decode = (input) => {
    const s = String(input);
    const out = new Uint8Array(Math.ceil((s.length * 3) / 4));
    let n = 0;
    let acc = 0;
    let bits = 0;
    for (let i = 0; i < s.length; i++) {
      let c = s.charCodeAt(i);
      if (c === 0x3d) break;
      if (c === 0x2d) c = 0x2b;
      else if (c === 0x5f) c = 0x2f;
      const v = c < 128 ? base64Values[c] : -1;
      if (v < 0) continue;
      acc = ((acc << 6) | v) & 0xffffff;
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out[n++] = (acc >> bits) & 0xff;
      }
    }
    return out.subarray(0, n);
  };

  const hexEncode = (input) => {
    const s = String(input);
    const out = new Uint8Array(s.length >> 1);
    let n = 0;
    for (let i = 0; i + 1 < s.length; i += 2) {
      const v = Number.parseInt(s.substr(i, 2), 16);
      if (Number.isNaN(v)) break;
      out[n++] = v;
    }
    return out.subarray(0, n);
  };

  const singleByteEncode = (input, mask) => {
    const out = [];
    for (const ch of String(input)) out.push(ch.charCodeAt(0) & mask);
    return Uint8Array.from(out);
  };

  const singleByteDecode = (bytes, mask) => {
    const out = unitJoiner();
    for (let i = 0; i < bytes.length; i++) out.push(bytes[i] & mask);
    return out.done();
  };

  const hexDigits = "0123456789abcdef";
  const hexDecode = (bytes) => {
    const parts = [];
    let chunk = "";
    for (let i = 0; i < bytes.length; i++) {
      chunk += hexDigits[bytes[i] >> 4] + hexDigits[bytes[i] & 15];
      if (chunk.length >= 8192) {
        parts.push(chunk);
        chunk = "";
      }
    }
    parts.push(chunk);
    return parts.join("");
  };

  const normalizeEncoding = (name) => String(name).toLowerCase().replace(/[-_]/g, "");

  const codecs = {
    utf8: [utf8Encode, utf8Decode],
    base64: [base64Decode, (b) => base64Encode(b, false)],
    base64url: [base64Decode, (b) => base64Encode(b, true)],
    hex: [hexEncode, hexDecode],
    latin1: [(s) => singleByteEncode(s, 0xff), (b) => singleByteDecode(b, 0xff)],
    binary: [(s) => singleByteEncode(s, 0xff), (b) => singleByteDecode(b, 0xff)],
    ascii: [(s) => singleByteEncode(s, 0x7f), (b) => singleByteDecode(b, 0x7f)],
  };
  const codecOf = (encoding) => {
    const key = encoding === undefined ? "utf8" : normalizeEncoding(encoding);
    if (!Object.prototype.hasOwnProperty.call(codecs, key)) throw new TypeError("Unknown encoding: " + String(encoding));
    return codecs[key];
  };
  const encodeText = (text, encoding) => codecOf(encoding)[0](text);
  const decodeBytes = (bytes, encoding) => codecOf(encoding)[1](bytes);

  // The bytes a view covers, without copying.
  const bytesOf = (view) => new Uint8Array(view.buffer, view.byteOffset, view.byteLength);

  // ---------------------------------------------------------------- Buffer

  const copyInto = (Kind, items) => {
    const b = new Kind(items.length);
    b.set(items);
    return b;
  };

  class Buffer extends Uint8Array {
    static from(value, encodingOrOffset, length) {
      if (typeof value === "string") return copyInto(Buffer, encodeText(value, encodingOrOffset));
      if (value instanceof ArrayBuffer) {
        const offset = encodingOrOffset === undefined ? 0 : encodingOrOffset;
        return length === undefined ? new Buffer(value, offset) : new Buffer(value, offset, length);
      }
      if (ArrayBuffer.isView(value)) return copyInto(Buffer, bytesOf(value));
      if (value !== null && typeof value === "object") {
        if (value.type === "Buffer" && Array.isArray(value.data)) return copyInto(Buffer, value.data);
        if (Array.isArray(value) || typeof value[Symbol.iterator] === "function") {
          return copyInto(Buffer, Array.from(value));
        }
      }
      throw new TypeError("Buffer.from expects a string, ArrayBuffer, view, or iterable");
    }
    static alloc(size, fill = 0, encoding) {
      const b = new Buffer(Number(size));
      if (typeof fill === "string") {
        const pattern = encodeText(fill, encoding);
        if (pattern.length > 0) {
          for (let i = 0; i < b.length; i += pattern.length) {
            b.set(i + pattern.length <= b.length ? pattern : pattern.subarray(0, b.length - i), i);
          }
        }
      } else {
        const v = Number(fill) & 0xff;
        if (v !== 0) b.fill(v);
      }
      return b;
    }
    static allocUnsafe(size) {
      return Buffer.alloc(size);
    }
    static allocUnsafeSlow(size) {
      return Buffer.alloc(size);
    }
    static byteLength(value, encoding) {
      return Buffer.from(value, encoding).length;
    }
    static isBuffer(value) {
      return value instanceof Buffer;
    }
    static concat(list, totalLength) {
      if (!Array.isArray(list)) throw new TypeError("list must be an Array of Buffers");
      const items = list.map((item) => (ArrayBuffer.isView(item) ? bytesOf(item) : Buffer.from(item)));
      const total = totalLength === undefined ? items.reduce((sum, item) => sum + item.length, 0) : totalLength;
      const out = new Buffer(Number(total));
      let at = 0;
      for (const item of items) {
        if (at >= out.length) break;
        const take = Math.min(item.length, out.length - at);
        out.set(take === item.length ? item : item.subarray(0, take), at);
        at += take;
      }
      return out;
    }
    toString(encoding = "utf8", start = 0, end = this.length) {
      const clamp = (v) => Math.min(Math.max(Math.trunc(Number(v)) || 0, 0), this.length);
      const from = clamp(start);
      const to = Math.max(clamp(end), from);
      return decodeBytes(bytesOf(this).subarray(from, to), encoding);
    }
    write(string, offset = 0, length = this.length - offset, encoding = "utf8") {
      const bytes = encodeText(string, encoding);
      const kept = bytes.length > length ? bytes.subarray(0, Math.max(0, length)) : bytes;
      this.set(kept, offset);
      return kept.length;
    }
    equals(other) {
      const theirs = ArrayBuffer.isView(other) ? bytesOf(other) : Buffer.from(other);
      if (theirs.length !== this.length) return false;
      for (let i = 0; i < this.length; i++) {
        if (this[i] !== theirs[i]) return false;
      }
      return true;
    }
    toJSON() {
      return { type: "Buffer", data: Array.from(this) };
    }
  }
  g.Buffer = Buffer;

  g.atob = function atob(value) {
    return singleByteDecode(base64Decode(value), 0xff);
  };
  g.btoa = function btoa(value) {
    const s = String(value);
    const bytes = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) {
      const c = s.charCodeAt(i);
      if (c > 0xff) throw new TypeError("Invalid character");
      bytes[i] = c;
    }
    return base64Encode(bytes, false);
  };

  if (typeof g.TextEncoder !== "function") {
    g.TextEncoder = class TextEncoder {
      get encoding() {
        return "utf-8";
      }
      encode(input = "") {
        return utf8Encode(input).slice();
      }
      encodeInto(input, destination) {
        const s = String(input);
        const bytes = utf8Encode(s);
        const written = Math.min(bytes.length, destination.length);
        destination.set(bytes.subarray(0, written));
        return { read: s.length, written };
      }
    };
  }
  if (typeof g.TextDecoder !== "function") {
    g.TextDecoder = class TextDecoder {
      constructor(label = "utf-8") {
        if (normalizeEncoding(label) !== "utf8") throw new TypeError("Only UTF-8 is supported");
      }
      get encoding() {
        return "utf-8";
      }
      decode(input = []) {
        return utf8Decode(Buffer.from(input));
      }
    };
  }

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

  // ---------------------------------------------------------------- Computer Use

  const runtimeKey = Symbol.for("zururu.computer-use.runtime");

  // Chrome by name, bundle identifier, or a path with the bundle as a whole component.
  const isChrome = (app) => {
    const lower = app.trim().toLowerCase();
    if (lower === "chrome" || lower === "google chrome" || lower === "com.google.chrome") return true;
    return lower.split(/[\/\\]/).includes("google chrome.app");
  };

  const skyOperation = (name, resolvesValue) =>
    ({
      async [name](args) {
        if (args === undefined || name === "list_apps") args = {};
        if (name !== "list_apps" && args !== null && typeof args === "object") {
          const app = Object.getOwnPropertyDescriptor(args, "app");
          if (app && "value" in app && typeof app.value === "string" && isChrome(app.value)) {
            setResponseMetaNative(JSON.stringify({ "codex/computerUseChrome": true }));
          }
        }
        const envelope = JSON.parse(skyCall(name, JSON.stringify(args === null ? {} : args)));
        if (!envelope.ok) throw new Error(envelope.error || "Computer Use " + name + " failed");
        return resolvesValue ? envelope.value : undefined;
      },
    })[name];

  const makeRuntime = () => {
    const runtime = { target: "mac" };
    runtime.list_apps = skyOperation("list_apps", true);
    runtime.get_app_state = skyOperation("get_app_state", true);
    for (const name of [
      "click",
      "drag",
      "perform_secondary_action",
      "set_value",
      "select_text",
      "scroll",
      "press_key",
      "type_text",
    ]) {
      runtime[name] = skyOperation(name, false);
    }
    return Object.freeze(runtime);
  };

  g.setupComputerUseRuntime = async function setupComputerUseRuntime(options) {
    const opts = options === undefined || options === null ? {} : options;
    const globals = opts.globals === undefined ? g : opts.globals;
    let runtime = g[runtimeKey];
    if (runtime === undefined) {
      runtime = makeRuntime();
      Object.defineProperty(g, runtimeKey, { value: runtime, writable: false, enumerable: false, configurable: false });
    }
    Reflect.set(g, "sky", runtime);
    if (globals !== null && (typeof globals === "object" || typeof globals === "function")) {
      Reflect.set(globals, "sky", runtime);
    }
    return runtime;
  };
})();
