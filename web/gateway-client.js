// Browser client of the HTTP gateway: uploads by one multipart POST (or over
// the gateway's WebSocket), downloads over plain HTTP. One ES module, no
// dependencies; see README.md.

const API_PATH = '/orvane/http-gwy';
const END_UPLOAD = 'end upload';
const NORMAL_CLOSURE = 1000;

/**
 * A failure as the gateway words it (or as the browser saw it), with a
 * short plain-language `userMessage` for people beside the gateway's own
 * text (`message`) and codes.
 */
export class GatewayError extends Error {
  constructor(message, {status = 0, code = '', closeCode, cause, kind, userMessage} = {}) {
    super(message, cause === undefined ? undefined : {cause});
    this.name = 'GatewayError';
    this.status = status;      // HTTP status, or the upload error's "_statusCode_"
    this.code = code;          // the body's "code" / "_messageCode_", as text
    this.closeCode = closeCode;  // uploads: the WebSocket close code, when one came
    const plain = kind ? {kind, userMessage: userMessage ?? message} : describe(message, status);
    this.kind = plain.kind;
    this.userMessage = userMessage ?? plain.userMessage;
  }
}

// What a failure means for the person at the page, from the gateway's texts
// (the operation named in "Error occured in service request. Operation :
// ...") and, where the text says nothing known, its status. First match wins.
const MEANINGS = [
  [/Initiate WISP transfer|Possibly due to incorrect transfer spec/, 'not-found',
   'The file was not found on the node, or it cannot be read there.'],
  [/Authentication (token|mechanism) missing/, 'permission',
   'Permission denied: the sign-in details for the node are missing.'],
  [/Download Invalidated/, 'expired',
   'This download link was used already or has expired; start the download again.'],
  [/Too many transfers at once|places for concurrent transfers/, 'busy',
   'The gateway is busy with other transfers; try again in a moment.'],
  [/inbound data timeout/, 'timeout',
   'The upload stalled: the gateway heard nothing from this page for too long.'],
  [/browser closed the connection/, 'interrupted',
   'The upload was interrupted before every file was sent.'],
  [/Check Permission of the path|Build VEXA command - User String|Internal Error in (setting|constructing) Transfer Tags/i,
   'gateway', 'The gateway could not prepare the transfer (a problem on the gateway).'],
  [/Build VEXA command|Invalid|Marshalling|Slice|File data short/, 'invalid',
   'The gateway refused the request: part of it is missing or malformed.'],
  [/WISP|VEXA command|Execute file transfer|downloading content|reading file|[Ss]tdio-tar|management port/,
   'client-failed', 'The transfer client failed: the node did not complete the transfer.'],
  [/^path .* was not found$/, 'unsupported',
   'This gateway does not offer that operation; check the gateway address.'],
];
const BY_STATUS = [
  [(s) => s === 401 || s === 403, 'permission', 'Permission denied by the gateway.'],
  [(s) => s === 404, 'not-found', 'Not found on the gateway.'],
  [(s) => s === 408, 'timeout', 'The gateway waited too long for this page.'],
  [(s) => s === 503, 'busy', 'The gateway is busy; try again in a moment.'],
  [(s) => s >= 400 && s < 500, 'invalid', 'The gateway refused the request.'],
  [(s) => s >= 500, 'gateway', 'The gateway failed to carry out the request.'],
];

function describe(message, status) {
  for (const [pattern, kind, userMessage] of MEANINGS) {
    if (pattern.test(message)) return {kind, userMessage};
  }
  for (const [test, kind, userMessage] of BY_STATUS) {
    if (test(status)) return {kind, userMessage};
  }
  return {kind: 'unknown', userMessage: 'The transfer failed.'};
}

const unreachable = (message, cause) => new GatewayError(message, {
  cause, kind: 'unreachable',
  userMessage: 'The gateway cannot be reached: check its address and the network ' +
               '(or it does not accept requests from this page).'});

const refused = (message, userMessage) => new GatewayError(message, {kind: 'invalid', userMessage});

// ---- tasks ---------------------------------------------------------------------

// A cancel's reason, as AbortController.abort() takes it: a text becomes the
// message of a DOMException named "AbortError"; anything else is kept.
function abortReason(reason, what) {
  if (reason === undefined) return new DOMException(`The ${what} was cancelled.`, 'AbortError');
  return typeof reason === 'string' ? new DOMException(reason, 'AbortError') : reason;
}

/**
 * Runs `run(signal)` as a task: a real Promise with a `cancel(reason)`
 * method, also cancelled by `outer` (an AbortSignal). An already aborted
 * `outer` rejects at once with its reason, and `run` is not called.
 */
function startTask(outer, what, run) {
  const controller = new AbortController();
  let promise;
  if (outer?.aborted) {
    promise = Promise.reject(outer.reason);
  } else {
    const forward = () => controller.abort(outer.reason);
    outer?.addEventListener('abort', forward, {once: true});
    promise = (async () => {
      try {
        return await run(controller.signal);
      } finally {
        outer?.removeEventListener('abort', forward);
      }
    })();
  }
  promise.cancel = (reason) => { controller.abort(abortReason(reason, what)); };
  return promise;
}

// A promise that rejects with the signal's reason once it aborts.
function whenAborted(signal) {
  return new Promise((_, reject) => {
    if (signal.aborted) reject(signal.reason);
    else signal.addEventListener('abort', () => reject(signal.reason), {once: true});
  });
}

/**
 * Transfer rate and time left from (time, bytes) samples over the last few
 * seconds: bytes per second, and seconds (null while unknown).
 */
class Meter {
  constructor(total, windowMs = 3000) {
    this.total = total;
    this.windowMs = windowMs;
    this.samples = [[performance.now(), 0]];
  }

  sample(bytes) {
    const now = performance.now();
    const samples = this.samples;
    samples.push([now, bytes]);
    while (samples.length > 2 && now - samples[1][0] >= this.windowMs) samples.shift();
    const [t0, b0] = samples[0];
    const rate = now > t0 ? ((bytes - b0) * 1000) / (now - t0) : 0;
    const remaining = this.total == null ? null
        : rate > 0 ? Math.max(0, this.total - bytes) / rate : bytes >= this.total ? 0 : null;
    return {rate, remaining};
  }
}

// ---- Base64 ------------------------------------------------------------------

const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';

// The Base64 text of `bytes` written as ASCII into `out` at `at`; returns the
// end. Two characters per 12 bits through one table lookup each keeps the
// encoder near memory speed where the browser has no native one.
function makeEncoder() {
  const pairs = new Uint16Array(4096);
  const little = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;
  for (let i = 0; i < 4096; i++) {
    const hi = ALPHABET.charCodeAt(i >> 6);
    const lo = ALPHABET.charCodeAt(i & 63);
    pairs[i] = little ? hi | (lo << 8) : (hi << 8) | lo;
  }
  return function encodeInto(bytes, out, at) {
    const n = bytes.length;
    const whole = n - (n % 3);
    let i = 0;
    let o = at;
    if ((o & 1) === 0) {
      // Aligned: one 16-bit store per pair of characters.
      const out16 = new Uint16Array(out.buffer, out.byteOffset + o, (out.length - o) >> 1);
      let k = 0;
      for (; i < whole; i += 3) {
        const v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out16[k++] = pairs[v >> 12];
        out16[k++] = pairs[v & 4095];
      }
      o += k * 2;
    } else {
      for (; i < whole; i += 3) {
        const v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out[o++] = ALPHABET.charCodeAt(v >> 18);
        out[o++] = ALPHABET.charCodeAt((v >> 12) & 63);
        out[o++] = ALPHABET.charCodeAt((v >> 6) & 63);
        out[o++] = ALPHABET.charCodeAt(v & 63);
      }
    }
    const rest = n - whole;
    if (rest) {
      const v = (bytes[whole] << 16) | (rest === 2 ? bytes[whole + 1] << 8 : 0);
      out[o++] = ALPHABET.charCodeAt(v >> 18);
      out[o++] = ALPHABET.charCodeAt((v >> 12) & 63);
      out[o++] = rest === 2 ? ALPHABET.charCodeAt((v >> 6) & 63) : 61;
      out[o++] = 61;
    }
    return o;
  };
}

const encodeInto = makeEncoder();
const hasNativeBase64 = typeof Uint8Array.prototype.toBase64 === 'function';

/** Standard Base64 (with padding) of a Uint8Array. */
export function toBase64(bytes) {
  if (hasNativeBase64) return bytes.toBase64();
  const out = new Uint8Array(Math.ceil(bytes.length / 3) * 4);
  encodeInto(bytes, out, 0);
  return new TextDecoder('latin1').decode(out);
}

// ---- slice messages -----------------------------------------------------------

function slicePrefix(name, type, size, index, total) {
  return '{"slice_upload":{"name":' + JSON.stringify(name) + ',"type":' + JSON.stringify(type) +
      ',"size":' + size + ',"slice":' + index + ',"total_slices":' + total + ',"data":"';
}
const SLICE_SUFFIX = '"}}';

// One slice message as bytes (the gateway takes text and binary messages
// alike): the Base64 text is written straight into the message.
function sliceMessageBytes(prefix, bytes) {
  const head = new TextEncoder().encode(prefix);
  const out = new Uint8Array(head.length + Math.ceil(bytes.length / 3) * 4 + SLICE_SUFFIX.length);
  out.set(head, 0);
  let o = encodeInto(bytes, out, head.length);
  for (let i = 0; i < SLICE_SUFFIX.length; i++) out[o++] = SLICE_SUFFIX.charCodeAt(i);
  return out;
}

// The same with the browser's own encoder. Messages go out as bytes either
// way: a browser sends a large text message several times slower than the
// same bytes as a binary one.
function nativeSliceMessageBytes(prefix, bytes) {
  const text = bytes.toBase64();
  const encoder = new TextEncoder();
  const head = encoder.encode(prefix);
  const out = new Uint8Array(head.length + text.length + SLICE_SUFFIX.length);
  out.set(head, 0);
  encoder.encodeInto(text, out.subarray(head.length));
  encoder.encodeInto(SLICE_SUFFIX, out.subarray(head.length + text.length));
  return out;
}

// Encoding off the main thread: a small pool of workers made from this
// module's own encoder, so the page needs no second file.
class EncoderPool {
  static create(size) {
    if (typeof Worker !== 'function' || typeof Blob !== 'function' || size < 1) return null;
    const source = `const ALPHABET = ${JSON.stringify(ALPHABET)};
const SLICE_SUFFIX = ${JSON.stringify(SLICE_SUFFIX)};
const encodeInto = (${makeEncoder.toString()})();
${sliceMessageBytes.toString()}
onmessage = (e) => {
  const {id, bytes, prefix} = e.data;
  try {
    const out = sliceMessageBytes(prefix, bytes);
    postMessage({id, out}, [out.buffer]);
  } catch (err) {
    postMessage({id, error: String(err && err.message || err)});
  }
};`;
    let url;
    try {
      url = URL.createObjectURL(new Blob([source], {type: 'text/javascript'}));
      const workers = [];
      for (let i = 0; i < size; i++) workers.push(new Worker(url));
      return new EncoderPool(workers, url);
    } catch {
      if (url) URL.revokeObjectURL(url);
      return null;  // e.g. a content security policy without blob: workers
    }
  }

  constructor(workers, url) {
    this.workers = workers;
    this.url = url;
    this.next = 0;
    this.seq = 0;
    this.waiting = new Map();
    for (const w of workers) {
      w.onmessage = (e) => {
        const job = this.waiting.get(e.data.id);
        this.waiting.delete(e.data.id);
        if (!job) return;
        if (e.data.error !== undefined) job.reject(new Error(e.data.error));
        else job.resolve(e.data.out);
      };
      w.onerror = (e) => this.failAll(new Error(e.message || 'encoder worker failed'));
    }
  }

  // `bytes` must own its buffer: it moves to the worker.
  encode(bytes, prefix) {
    const id = ++this.seq;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, {resolve, reject});
      this.workers[this.next++ % this.workers.length].postMessage({id, bytes, prefix},
                                                                  [bytes.buffer]);
    });
  }

  failAll(error) {
    for (const job of this.waiting.values()) job.reject(error);
    this.waiting.clear();
  }

  close() {
    for (const w of this.workers) w.terminate();
    URL.revokeObjectURL(this.url);
    this.failAll(new Error('encoder closed'));
  }
}

// The bytes of `blob` in slices of `size` (the last one shorter; an empty
// blob gives one empty slice). A stream reads a large Blob several times
// faster than one slice().arrayBuffer() per slice. Each slice owns its
// buffer.
async function* slicesOf(blob, size) {
  if (blob.size === 0) {
    yield new Uint8Array(0);
    return;
  }
  const reader = blob.stream().getReader();
  let left = blob.size;
  let slice = new Uint8Array(Math.min(size, left));
  let filled = 0;
  try {
    for (;;) {
      const {done, value} = await reader.read();
      if (done) break;
      for (let at = 0; at < value.length;) {
        if (slice.length === 0) throw new Error('the file grew while it was read');
        const n = Math.min(slice.length - filled, value.length - at);
        slice.set(value.subarray(at, at + n), filled);
        filled += n;
        at += n;
        if (filled === slice.length) {
          left -= filled;
          yield slice;
          slice = new Uint8Array(Math.min(size, left));
          filled = 0;
        }
      }
    }
  } finally {
    reader.cancel().catch(() => {});
  }
  if (left !== 0) throw new Error('the file shrank while it was read');
}

// ---- the upload error message -------------------------------------------------

/**
 * The error record inside the gateway's upload error message (a JSON string
 * holding Base64 of the JSON record, then a line feed), or null when `text`
 * is not one.
 */
export function decodeUploadError(text) {
  try {
    const inner = JSON.parse(text);
    if (typeof inner !== 'string') return null;
    const binary = atob(inner);
    const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
    const record = JSON.parse(new TextDecoder().decode(bytes));
    return record && typeof record === 'object' ? record : null;
  } catch {
    return null;
  }
}

// ---- uploads ------------------------------------------------------------------

// Measured in Chromium against the gateway: many small messages in a deep
// window keep both ends busy; a few large ones leave each side waiting for
// the other's whole message.
const DEFAULT_SLICE_SIZE = 512 * 1024;
const DEFAULT_IN_FLIGHT = 32;

// The entries of an upload, refused before anything is sent when the
// gateway could not store them as asked: it tracks files by their source
// name, so a second file of the same name would be silently lost, and two
// files stored under one path would overwrite each other.
function uploadEntries(files) {
  const entries = Array.from(files ?? [], (item) => {
    const blob = item instanceof Blob ? item : item?.file;
    if (!(blob instanceof Blob)) throw refused('each upload needs a File or Blob', 'A chosen item is not a file.');
    const source = item instanceof Blob ? item.name : (item.source ?? blob.name);
    if (typeof source !== 'string' || source.trim() === '') {
      throw refused('each upload needs a non-empty source name', 'Every file needs a name.');
    }
    return {blob, source, destination: item.destination, type: blob.type || 'application/octet-stream'};
  });
  if (!entries.length) throw refused('no files to upload', 'Choose at least one file to upload.');
  const seen = new Set();
  const stored = new Set();
  for (const {source, destination} of entries) {
    if (seen.has(source)) {
      throw refused(`two files are named "${source}"`,
                    `Two of the chosen files are named "${source}": rename one, or upload them separately.`);
    }
    seen.add(source);
    const path = destination ? String(destination) : source;
    if (stored.has(path)) {
      throw refused(`two files would be stored as "${path}"`,
                    `Two of the chosen files would be stored as "${path}".`);
    }
    stored.add(path);
  }
  return entries;
}

// The gateway reads a spec's member names in any letter case.
function member(spec, name) {
  let value;
  for (const [key, v] of Object.entries(spec ?? {})) {
    if (key.toLowerCase() === name && v != null) value = v;
  }
  return value;
}

function requireHost(host, what) {
  if (typeof host !== 'string' || host.trim() === '') {
    throw refused(`no node given (${what})`, 'Say which node to transfer with.');
  }
}

// A GatewayError from a failed answer: the message of its JSON error body
// ({"message"} with "code" or "_messageCode_"), else its status line.
function errorOfText(status, statusText, text) {
  let message = `${status} ${statusText}`.trim();
  let code = '';
  try {
    const body = JSON.parse(text);
    if (body && typeof body.message === 'string') message = body.message;
    code = String(body.code ?? body._messageCode_ ?? '');
  } catch { /* not JSON */ }
  return new GatewayError(message, {status, code});
}

/** The client of one gateway. */
export class GatewayClient {
  /**
   * @param {string} base the gateway's origin, e.g. "https://gw.example:8443"
   *   (default: the page's own origin)
   */
  constructor(base = globalThis.location?.origin) {
    if (!base) throw new TypeError('the gateway address is needed');
    this.base = new URL(base);
    this.api = new URL(API_PATH + '/', this.base).href;
  }

  url(path) { return new URL(path, this.api).href; }

  async request(path, init) {
    let response;
    try {
      response = await fetch(this.url(path), init);
    } catch (cause) {
      if (init?.signal?.aborted) throw init.signal.reason;
      throw unreachable(`the gateway cannot be reached: ${cause.message}`, cause);
    }
    if (!response.ok) throw await GatewayClient.errorOf(response);
    return response;
  }

  /** A GatewayError with the message of a failed response's JSON body. */
  static async errorOf(response) {
    let text = '';
    try { text = await response.text(); } catch { /* the status alone */ }
    return errorOfText(response.status, response.statusText, text);
  }

  /** The gateway's info record (name, version, endpoints). */
  async info() {
    return (await this.request('v1/info')).json();
  }

  /**
   * Submits a download transfer spec ("direction": "recv", "remote_host",
   * "paths" with "source" each, ...); resolves to {transfer_spec_id, url}.
   * The url answers the files as one ZIP archive, once. A spec without a
   * node is refused before anything is sent.
   */
  async submitDownload(transferSpec, {signal} = {}) {
    requireHost(member(transferSpec, 'remote_host'), 'the transfer spec\'s remote_host');
    const response = await this.request('v1/download', {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({transfer_spec: transferSpec}),
      signal,
    });
    return response.json();
  }

  /** The URL of one file's raw download: {node, user, path}. */
  rawFileUrl({node, user, path}) {
    requireHost(node, 'node');
    const url = new URL(this.url('v1/file/download'));
    url.search = new URLSearchParams({node, user, path}).toString();
    return url.href;
  }

  /**
   * Lets the browser download `url` itself (its download bar, no memory
   * held by the page), through a hidden frame, so that an error answer
   * never replaces the page. A raw file's URL can be asked twice, so it is
   * checked first: the task rejects with the gateway's error. A ZIP's URL
   * serves one download and goes to the frame unchecked; should the gateway
   * answer it with an error page, `onError(GatewayError)` is called. The
   * task resolves once the browser was handed the URL.
   */
  startDownload(url, {signal, onError} = {}) {
    return startTask(signal, 'download', async (signal) => {
      if (new URL(url).pathname.endsWith('/v1/file/download')) {
        const response = await Promise.race([this.fetchHead(url, signal), whenAborted(signal)]);
        if (!response.ok) throw await GatewayClient.errorOf(response);
      }
      if (signal.aborted) throw signal.reason;
      const frame = document.createElement('iframe');
      frame.hidden = true;
      frame.title = 'download';
      // No load event comes for a download; one comes for a page (the
      // gateway's JSON error), which cannot be read across origins.
      const done = () => frame.remove();
      const timer = setTimeout(done, 10 * 60_000);
      frame.addEventListener('load', () => {
        clearTimeout(timer);
        done();
        onError?.(new GatewayError('the gateway answered the download with a page instead of a file', {
          kind: 'unknown', userMessage: 'The download failed on the gateway.'}));
      }, {once: true});
      frame.src = url;
      document.body.append(frame);
    });
  }

  // The response head of `url`; the body is not read (the transfer behind
  // it ends when the page has the head).
  async fetchHead(url, signal) {
    const check = new AbortController();
    const stop = () => check.abort(signal.reason);
    signal.addEventListener('abort', stop, {once: true});
    try {
      const response = await fetch(url, {signal: check.signal});
      if (response.ok) check.abort();
      return response;
    } catch (cause) {
      if (signal.aborted) throw signal.reason;
      throw unreachable(`the gateway cannot be reached: ${cause.message}`, cause);
    } finally {
      signal.removeEventListener('abort', stop);
    }
  }

  /**
   * Fetches `url` into a Blob, reporting progress as {bytes, total, rate,
   * remaining} (total: the declared length, else `expectedBytes` when
   * given, else null; rate in bytes per second; remaining in seconds, or
   * null). Rejects with the gateway's message when it answers an error, and
   * when the body ends early. The task's cancel() and `signal` stop it.
   */
  fetchBlob(url, {onProgress, signal, expectedBytes} = {}) {
    return startTask(signal, 'download', async (signal) => {
      let response;
      try {
        response = await fetch(url, {signal});
      } catch (cause) {
        if (signal.aborted) throw signal.reason;
        throw unreachable(`the download failed: ${cause.message}`, cause);
      }
      if (!response.ok) throw await GatewayClient.errorOf(response);
      const declared = response.headers.get('Content-Length');
      const length = declared === null ? null : Number(declared);
      const total = length ?? expectedBytes ?? null;
      const meter = new Meter(total);
      const reader = response.body.getReader();
      const stop = () => reader.cancel(signal.reason).catch(() => {});
      signal.addEventListener('abort', stop, {once: true});
      const parts = [];
      let bytes = 0;
      try {
        for (;;) {
          const {done, value} = await reader.read();
          if (signal.aborted) throw signal.reason;
          if (done) break;
          parts.push(value);
          bytes += value.length;
          onProgress?.({bytes, total, ...meter.sample(bytes)});
        }
      } catch (cause) {
        if (signal.aborted) throw signal.reason;
        throw new GatewayError(`the download broke off after ${bytes} bytes`, {
          cause, kind: 'interrupted', userMessage: 'The download broke off before it was complete.'});
      } finally {
        signal.removeEventListener('abort', stop);
      }
      if (length !== null && bytes !== length) {
        throw new GatewayError(`the download broke off after ${bytes} of ${length} bytes`, {
          kind: 'interrupted', userMessage: 'The download broke off before it was complete.'});
      }
      return new Blob(parts, {type: response.headers.get('Content-Type') || ''});
    });
  }

  /**
   * Uploads `files` (File/Blob objects, or {file, source, destination})
   * with `transferSpec` (everything but "direction" defaults and "paths",
   * which are made from the files). Returns a task: a Promise with
   * cancel(reason). Options:
   *   transport: "auto" (default: one multipart POST where the gateway
   *     offers it, else the WebSocket), "multipart" or "websocket";
   *   onProgress({file, fileBytes, fileSize, bytes, total, rate, remaining})
   *     as the browser sends the body (multipart), or after every
   *     acknowledged slice (WebSocket); file: the index of the file; rate in
   *     bytes per second, remaining in seconds or null;
   *   onFileComplete({file, source, size}) once the gateway has the whole
   *     file: its last slice acknowledged (WebSocket), its answer of
   *     success (multipart, which tells nothing per file before);
   *   WebSocket only: sliceSize (bytes per slice, default 512 KiB),
   *     inFlight (slices sent and not yet acknowledged, default 32),
   *     encoder ("auto", "native", "workers" or "main");
   *   signal (an AbortSignal).
   * The task resolves once the gateway reports the transfer complete (its
   * 200 answer; on the WebSocket every message acknowledged and close
   * 1000); otherwise it rejects with a GatewayError carrying the gateway's
   * message. A cancel rejects it with an AbortError, except once the last
   * byte is out: the gateway then finishes on its own, and its verdict
   * stands (a success resolves the task).
   */
  upload(files, transferSpec = {}, options = {}) {
    return startTask(options.signal, 'upload', async (signal) => {
      const entries = uploadEntries(files);
      requireHost(member(transferSpec, 'remote_host'), 'the transfer spec\'s remote_host');
      const transport = options.transport ?? 'auto';
      if (!['auto', 'multipart', 'websocket'].includes(transport)) {
        throw refused(`unknown transport "${transport}"`, 'The upload was asked for in a way this page does not know.');
      }
      const spec = {
        direction: 'send',
        ...transferSpec,
        paths: entries.map((e) => ({
          source: e.source,
          ...(e.destination ? {destination: e.destination} : {}),
          file_size: e.blob.size,
        })),
      };
      const multipart = transport === 'multipart' ||
          (transport === 'auto' && await Promise.race([this.offersMultipart(signal), whenAborted(signal)]));
      if (multipart) return this.runFormUpload(entries, spec, options, signal);
      return this.runUpload(entries, spec, options, signal);
    });
  }

  /**
   * Whether the gateway takes uploads by POST (asked once per client): a
   * POST without a body, which such a gateway refuses as a body that is no
   * multipart session before it takes anything, and a gateway without the
   * upload by POST answers 404 or 405 (no file byte goes to either). An
   * answer that cannot be read (a network failure) leaves the question
   * open and rejects as unreachable.
   */
  async offersMultipart(signal) {
    if (this.multipart === undefined) {
      this.multipart = (async () => {
        let response;
        try {
          response = await fetch(this.url('v1/upload'), {method: 'POST', signal});
        } catch (cause) {
          if (signal.aborted) throw signal.reason;
          throw unreachable(`the gateway cannot be reached: ${cause.message}`, cause);
        }
        response.body?.cancel().catch(() => {});
        return response.status !== 404 && response.status !== 405;
      })();
      this.multipart.catch(() => { this.multipart = undefined; });
    }
    return this.multipart;
  }

  // The upload by one multipart/form-data POST: the spec part, then one part
  // per file made by the browser from the File itself (the page never reads
  // the bytes). XMLHttpRequest for its upload progress events.
  runFormUpload(entries, spec, options, signal) {
    const total = entries.reduce((sum, e) => sum + e.blob.size, 0);
    const specText = JSON.stringify({transfer_spec: spec});
    const form = new FormData();
    form.append('spec', specText);
    for (const {blob, source} of entries) form.append('file', blob, source);
    // Where each file's bytes begin in the body as the browser frames it
    // (a boundary of 38 characters, as Chromium's, and a part head each):
    // upload progress counts body bytes, and the library tells file bytes.
    const encoder = new TextEncoder();
    const quoted = (name) => name.replace(/"/g, '%22').replace(/\r/g, '%0D').replace(/\n/g, '%0A');
    const boundary = 2 + 38 + 2;
    let at = boundary + encoder.encode('Content-Disposition: form-data; name="spec"\r\n\r\n').length +
        encoder.encode(specText).length + 2;
    const starts = entries.map(({blob, source}) => {
      at += boundary + encoder.encode(`Content-Disposition: form-data; name="file"; filename="${
        quoted(source)}"\r\nContent-Type: ${blob.type || 'application/octet-stream'}\r\n\r\n`).length;
      const start = at;
      at += blob.size + 2;
      return start;
    });
    const meter = new Meter(total);
    const fileBytes = entries.map(() => -1);  // -1: nothing reported yet
    let sent = 0;

    return new Promise((resolve, reject) => {
      const xhr = new XMLHttpRequest();
      let allSent = false;  // from here on only the gateway's verdict tells
      let cancelled = null;  // the reason of a cancel that came too late to stop it
      const finish = (settle, value) => {
        signal.removeEventListener('abort', onAbort);
        settle(value);
      };
      // A cancel before the body is out aborts the request: the browser
      // closes the connection (resets the stream) and the gateway discards
      // the file it was receiving. After the last byte the gateway
      // finishes on its own.
      const onAbort = () => {
        if (allSent) {
          cancelled = signal.reason;
          return;
        }
        xhr.abort();
        finish(reject, signal.reason);
      };
      signal.addEventListener('abort', onAbort, {once: true});
      // Bytes the browser has sent of each file; a file is reported once
      // its part has begun, and again as its count grows.
      const progress = (loaded) => {
        for (let f = 0; f < entries.length && loaded >= starts[f]; f++) {
          const size = entries[f].blob.size;
          const now = Math.min(size, loaded - starts[f]);
          if (now === fileBytes[f]) continue;
          sent += now - Math.max(0, fileBytes[f]);
          fileBytes[f] = now;
          options.onProgress?.({file: f, fileBytes: now, fileSize: size, bytes: sent, total,
                                ...meter.sample(sent)});
        }
      };
      xhr.upload.onprogress = (e) => { if (!allSent) progress(e.loaded); };
      xhr.upload.onload = () => { allSent = true; };
      xhr.onerror = () => {
        if (signal.aborted && !allSent) return;
        if (cancelled !== null) return finish(reject, cancelled);
        finish(reject, allSent
          ? new GatewayError('the connection to the gateway ended before it answered the upload', {
              kind: 'interrupted', userMessage: 'The connection to the gateway ended before the upload was complete.'})
          : unreachable(`the upload request to ${this.url('v1/upload')} failed`));
      };
      xhr.onload = () => {
        if (signal.aborted && !allSent) return;
        if (xhr.status === 200) {
          progress(Infinity);
          entries.forEach(({source, blob}, file) => options.onFileComplete?.({file, source, size: blob.size}));
          let answer = {};
          try { answer = JSON.parse(xhr.responseText); } catch { /* the status tells */ }
          return finish(resolve, {files: Number(answer.files ?? entries.length), bytes: Number(answer.bytes ?? total)});
        }
        if (cancelled !== null) return finish(reject, cancelled);
        finish(reject, errorOfText(xhr.status, xhr.statusText, xhr.responseText));
      };
      xhr.open('POST', this.url('v1/upload'));
      xhr.send(form);
    });
  }

  async runUpload(entries, spec, options, signal) {
    const sliceSize = Math.max(3, Math.floor((options.sliceSize ?? DEFAULT_SLICE_SIZE) / 3) * 3);
    const inFlight = Math.max(1, options.inFlight ?? DEFAULT_IN_FLIGHT);
    const encoder = options.encoder ?? 'auto';
    if (encoder === 'native' && !hasNativeBase64) {
      throw new GatewayError('this browser has no native Base64 encoder', {kind: 'unsupported'});
    }
    const total = entries.reduce((sum, e) => sum + e.blob.size, 0);
    const sliceCounts = entries.map((e) => Math.max(1, Math.ceil(e.blob.size / sliceSize)));
    // The spec, then each file's slices.
    const expected = sliceCounts.reduce((n, c) => n + c, 1);
    // The gateway acknowledges messages in the order they were sent: one
    // record per message says what its acknowledgement confirms.
    const unacknowledged = [];
    const fileBytes = entries.map(() => 0);
    const meter = new Meter(total);
    let acknowledgedBytes = 0;
    let acknowledged = 0;
    let failure = null;
    let allSent = false;  // from here on a cancel cannot stop the gateway
    let cancelled = null;  // the reason of a cancel that came too late to stop it
    let wake = null;  // the sender, waiting for room in the window
    const nudge = () => { const w = wake; wake = null; w?.(); };

    // Workers only when asked for: handing each slice to a worker and back
    // costs more than the table encoder on the page's thread, which keeps
    // up with the socket.
    const pool = encoder === 'workers'
      ? EncoderPool.create(Math.min(inFlight, globalThis.navigator?.hardwareConcurrency || 2))
      : null;
    if (encoder === 'workers' && !pool) {
      throw new GatewayError('encoder workers cannot start here', {kind: 'unsupported'});
    }
    const wsUrl = new URL(this.url('v1/upload'));
    wsUrl.protocol = wsUrl.protocol === 'https:' ? 'wss:' : 'ws:';
    const ws = new WebSocket(wsUrl.href);
    ws.binaryType = 'arraybuffer';

    const closed = new Promise((resolve) => {
      ws.onclose = (e) => { resolve(e); nudge(); };
    });
    const opened = new Promise((resolve, reject) => {
      ws.onopen = resolve;
      ws.onerror = () => reject(unreachable(`the upload connection to ${wsUrl.href} failed`));
    });
    opened.catch(() => {});  // an error after the opening is seen through the close
    ws.onmessage = (e) => {
      const text = typeof e.data === 'string' ? e.data : new TextDecoder().decode(e.data);
      if (text === END_UPLOAD && unacknowledged.length) {
        const done = unacknowledged.shift();
        acknowledged++;
        if (done.file >= 0) {
          const f = done.file;
          fileBytes[f] += done.bytes;
          acknowledgedBytes += done.bytes;
          options.onProgress?.({file: f, fileBytes: fileBytes[f], fileSize: entries[f].blob.size,
                                bytes: acknowledgedBytes, total, ...meter.sample(acknowledgedBytes)});
          if (done.last) options.onFileComplete?.({file: f, source: entries[f].source, size: entries[f].blob.size});
        }
      } else if (!failure) {
        const record = decodeUploadError(text);
        failure = record
          ? new GatewayError(String(record.message ?? text), {
              status: Number(record._statusCode_) || 0, code: String(record._messageCode_ ?? '')})
          : new GatewayError(`unexpected message from the gateway: ${text.slice(0, 200)}`);
      }
      nudge();
    };

    const stopped = () => signal.aborted || failure !== null || ws.readyState !== WebSocket.OPEN;
    // A cancel before the last byte is out closes the connection while a
    // file still lacks slices, so the gateway discards it; the task
    // rejects at once. After that only the gateway's verdict tells.
    const aborted = whenAborted(signal);
    aborted.catch(() => {});
    const onAbort = () => {
      if (allSent) {
        cancelled = signal.reason;
        return;
      }
      if (ws.readyState <= WebSocket.OPEN) ws.close(NORMAL_CLOSURE, 'cancelled');
      nudge();
    };
    signal.addEventListener('abort', onAbort, {once: true});

    const send = (data, record) => {
      unacknowledged.push(record);
      ws.send(data);
    };
    const room = async (limit) => {
      while (!stopped() && unacknowledged.length >= limit) {
        await new Promise((resolve) => { wake = resolve; });
      }
    };

    const run = async () => {
      await Promise.race([opened, closed]);
      if (!stopped()) send(JSON.stringify({transfer_spec: spec}), {file: -1, bytes: 0});
      // Reading and encoding run ahead of the window (up to `inFlight`
      // slices), so the next message is ready when an acknowledgement
      // makes room.
      const encode = (prefix, bytes) => {
        if (pool) return pool.encode(bytes, prefix);
        if (encoder === 'main' || !hasNativeBase64) return sliceMessageBytes(prefix, bytes);
        return nativeSliceMessageBytes(prefix, bytes);
      };
      const ahead = [];
      let left = expected - 1;
      const sendNext = async () => {
        const {data, ...record} = ahead.shift();
        const message = await data;
        // The last slice waits until the gateway has acknowledged every
        // other message: what the browser was handed it sends, also after a
        // cancel, so holding it back keeps a cancel able to stop the upload
        // until the gateway has all but the last slice.
        await room(left === 1 ? 1 : inFlight);
        if (stopped()) return;
        send(message, record);
        if (--left === 0) allSent = true;
      };
      for (let f = 0; f < entries.length && !stopped(); f++) {
        const {blob, source, type} = entries[f];
        const slices = sliceCounts[f];
        let s = 0;
        for await (const bytes of slicesOf(blob, sliceSize)) {
          const length = bytes.length;  // before the buffer moves to a worker
          const index = s++;
          const data = Promise.resolve(encode(slicePrefix(source, type, blob.size, index, slices), bytes));
          data.catch(() => {});  // awaited in order by sendNext
          ahead.push({data, file: f, bytes: length, last: index === slices - 1});
          if (ahead.length >= inFlight) await sendNext();
          if (stopped()) break;
        }
      }
      while (ahead.length && !stopped()) await sendNext();
      const close = await closed;
      if (signal.aborted && !allSent) throw signal.reason;
      const complete = !failure && close.code === NORMAL_CLOSURE && acknowledged === expected;
      if (complete) return {files: entries.length, bytes: total};
      if (cancelled !== null) throw cancelled;
      if (failure) {
        failure.closeCode = close.code;
        throw failure;
      }
      throw new GatewayError(
          `the upload ended without completing (close code ${close.code}, ` +
          `${acknowledged} of ${expected} messages acknowledged)`,
          {closeCode: close.code, kind: 'interrupted',
           userMessage: 'The connection to the gateway ended before the upload was complete.'});
    };

    const running = run();
    running.catch(() => {});
    try {
      return await Promise.race([running, aborted.then(() => {}, (reason) => {
        if (!allSent) throw reason;
        return running;
      })]);
    } catch (error) {
      if (ws.readyState <= WebSocket.OPEN) ws.close(NORMAL_CLOSURE, 'failed');
      if (error instanceof GatewayError || error === signal.reason) throw error;
      if (error?.name === 'NotReadableError' || error?.name === 'NotFoundError') {
        throw new GatewayError(`a chosen file cannot be read: ${error.message}`, {
          cause: error, kind: 'file-unreadable',
          userMessage: 'A chosen file can no longer be read on this computer; choose it again.'});
      }
      throw new GatewayError(`the upload failed: ${error?.message ?? error}`, {cause: error});
    } finally {
      signal.removeEventListener('abort', onAbort);
      running.finally(() => pool?.close()).catch(() => {});
    }
  }
}
