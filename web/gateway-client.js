// Browser client of the HTTP gateway: uploads over the gateway's WebSocket,
// downloads over plain HTTP. One ES module, no dependencies; see README.md.

const API_PATH = '/orvane/http-gwy';
const END_UPLOAD = 'end upload';
const NORMAL_CLOSURE = 1000;

/** A failure as the gateway words it (or as the browser saw it). */
export class GatewayError extends Error {
  constructor(message, {status = 0, code = '', closeCode, cause} = {}) {
    super(message, cause === undefined ? undefined : {cause});
    this.name = 'GatewayError';
    this.status = status;      // HTTP status, or the upload error's "_statusCode_"
    this.code = code;          // the body's "code" / "_messageCode_", as text
    this.closeCode = closeCode;  // uploads: the WebSocket close code, when one came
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

/**
 * A running upload. Await it (it is thenable) or use `.done`; `cancel()`
 * stops it, and the promise then rejects with a GatewayError named
 * "AbortError".
 */
export class UploadTask {
  constructor(run) {
    this.cancelled = false;
    this.cancelHook = null;
    this.done = run(this);
  }
  then(onFulfilled, onRejected) { return this.done.then(onFulfilled, onRejected); }
  catch(onRejected) { return this.done.catch(onRejected); }
  finally(onFinally) { return this.done.finally(onFinally); }
  cancel(reason = 'upload cancelled') {
    if (this.cancelled) return;
    this.cancelled = true;
    if (this.cancelHook) this.cancelHook(reason);
  }
}

function uploadEntries(files) {
  return Array.from(files, (item) => {
    const blob = item instanceof Blob ? item : item.file;
    if (!(blob instanceof Blob)) throw new TypeError('each upload needs a File or Blob');
    const source = item instanceof Blob ? item.name : (item.source ?? blob.name);
    if (typeof source !== 'string' || source.trim() === '') {
      throw new TypeError('each upload needs a non-empty source name');
    }
    return {blob, source, destination: item.destination, type: blob.type || 'application/octet-stream'};
  });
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
      throw new GatewayError(`the gateway cannot be reached: ${cause.message}`, {cause});
    }
    if (!response.ok) throw await GatewayClient.errorOf(response);
    return response;
  }

  /** A GatewayError with the message of a failed response's JSON body. */
  static async errorOf(response) {
    let text = '';
    try { text = await response.text(); } catch { /* the status alone */ }
    let message = `${response.status} ${response.statusText}`.trim();
    let code = '';
    try {
      const body = JSON.parse(text);
      if (body && typeof body.message === 'string') message = body.message;
      code = String(body.code ?? body._messageCode_ ?? '');
    } catch { /* not JSON */ }
    return new GatewayError(message, {status: response.status, code});
  }

  /** The gateway's info record (name, version, endpoints). */
  async info() {
    return (await this.request('v1/info')).json();
  }

  /**
   * Submits a download transfer spec ("direction": "recv", "paths" with
   * "source" each, ...); resolves to {transfer_spec_id, url}. The url
   * answers the files as one ZIP archive.
   */
  async submitDownload(transferSpec) {
    const response = await this.request('v1/download', {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({transfer_spec: transferSpec}),
    });
    return response.json();
  }

  /** The URL of one file's raw download: {node, user, path}. */
  rawFileUrl({node, user, path}) {
    const url = new URL(this.url('v1/file/download'));
    url.search = new URLSearchParams({node, user, path}).toString();
    return url.href;
  }

  /**
   * Lets the browser download `url` itself (its download bar, no memory
   * held by the page). The gateway names the file in Content-Disposition.
   */
  startDownload(url) {
    const a = document.createElement('a');
    a.href = url;
    a.download = '';
    a.rel = 'noopener';
    a.style.display = 'none';
    document.body.append(a);
    a.click();
    a.remove();
  }

  /**
   * Fetches `url` into a Blob, reporting progress as {bytes, total}
   * (total: the declared length, or null). Rejects with the gateway's
   * message when it answers an error, and when the body ends early.
   */
  async fetchBlob(url, {onProgress, signal} = {}) {
    let response;
    try {
      response = await fetch(url, {signal});
    } catch (cause) {
      if (cause?.name === 'AbortError') throw cause;
      throw new GatewayError(`the download failed: ${cause.message}`, {cause});
    }
    if (!response.ok) throw await GatewayClient.errorOf(response);
    const declared = response.headers.get('Content-Length');
    const total = declared === null ? null : Number(declared);
    const reader = response.body.getReader();
    const parts = [];
    let bytes = 0;
    try {
      for (;;) {
        const {done, value} = await reader.read();
        if (done) break;
        parts.push(value);
        bytes += value.length;
        onProgress?.({bytes, total});
      }
    } catch (cause) {
      throw new GatewayError(`the download broke off after ${bytes} bytes`, {cause});
    }
    if (total !== null && bytes !== total) {
      throw new GatewayError(`the download broke off after ${bytes} of ${total} bytes`);
    }
    return new Blob(parts, {type: response.headers.get('Content-Type') || ''});
  }

  /**
   * Uploads `files` (File/Blob objects, or {file, source, destination})
   * with `transferSpec` (everything but "direction" defaults and "paths",
   * which are made from the files). Options:
   *   onProgress({file, fileBytes, fileSize, bytes, total}) after every
   *     acknowledged slice (file: the index of the file);
   *   sliceSize (bytes per slice, default 512 KiB), inFlight (slices sent
   *     and not yet acknowledged, default 32), encoder ("auto", "native",
   *     "workers" or "main"), signal (an AbortSignal).
   * The returned task settles after the gateway acknowledged every message
   * and closed with 1000; otherwise it rejects with a GatewayError carrying
   * the gateway's decoded message.
   */
  upload(files, transferSpec = {}, options = {}) {
    return new UploadTask((task) => this.runUpload(task, files, transferSpec, options));
  }

  async runUpload(task, files, transferSpec, options) {
    const entries = uploadEntries(files);
    const sliceSize = Math.max(3, Math.floor((options.sliceSize ?? DEFAULT_SLICE_SIZE) / 3) * 3);
    const inFlight = Math.max(1, options.inFlight ?? DEFAULT_IN_FLIGHT);
    const encoder = options.encoder ?? 'auto';
    if (encoder === 'native' && !hasNativeBase64) {
      throw new GatewayError('this browser has no native Base64 encoder');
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
    const total = entries.reduce((sum, e) => sum + e.blob.size, 0);
    // The spec, then each file's slices.
    const expected = entries.reduce((n, e) => n + Math.max(1, Math.ceil(e.blob.size / sliceSize)), 1);
    // The gateway acknowledges messages in the order they were sent: one
    // record per message says what its acknowledgement confirms.
    const unacknowledged = [];
    const fileBytes = entries.map(() => 0);
    let acknowledgedBytes = 0;
    let acknowledged = 0;
    let failure = null;
    let wake = null;  // the sender, waiting for room in the window
    const nudge = () => { const w = wake; wake = null; w?.(); };

    // Workers only when asked for: handing each slice to a worker and back
    // costs more than the table encoder on the page's thread, which keeps
    // up with the socket.
    const pool = encoder === 'workers'
      ? EncoderPool.create(Math.min(inFlight, globalThis.navigator?.hardwareConcurrency || 2))
      : null;
    if (encoder === 'workers' && !pool) throw new GatewayError('encoder workers cannot start here');
    const wsUrl = new URL(this.url('v1/upload'));
    wsUrl.protocol = wsUrl.protocol === 'https:' ? 'wss:' : 'ws:';
    const ws = new WebSocket(wsUrl.href);
    ws.binaryType = 'arraybuffer';

    const closed = new Promise((resolve) => {
      ws.onclose = (e) => { resolve(e); nudge(); };
    });
    const opened = new Promise((resolve, reject) => {
      ws.onopen = resolve;
      ws.onerror = () => reject(new GatewayError(`the upload connection to ${wsUrl.href} failed`));
    });
    opened.catch(() => {});  // an error after the opening is seen through the close
    ws.onmessage = (e) => {
      const text = typeof e.data === 'string' ? e.data : new TextDecoder().decode(e.data);
      if (text === END_UPLOAD && unacknowledged.length) {
        const done = unacknowledged.shift();
        acknowledged++;
        if (done.file >= 0) {
          fileBytes[done.file] += done.bytes;
          acknowledgedBytes += done.bytes;
          options.onProgress?.({file: done.file, fileBytes: fileBytes[done.file],
                                fileSize: entries[done.file].blob.size,
                                bytes: acknowledgedBytes, total});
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
    const abort = (reason) => {
      if (!failure) {
        failure = new GatewayError(String(reason));
        failure.name = 'AbortError';
      }
      if (ws.readyState <= WebSocket.OPEN) ws.close(NORMAL_CLOSURE, 'cancelled');
      nudge();
    };
    task.cancelHook = abort;
    const onAbort = () => task.cancel(options.signal.reason?.message ?? 'upload cancelled');
    options.signal?.addEventListener('abort', onAbort);
    if (options.signal?.aborted) onAbort();

    const send = (data, record) => {
      unacknowledged.push(record);
      ws.send(data);
    };
    const stopped = () => failure !== null || ws.readyState !== WebSocket.OPEN;
    const room = async () => {
      while (!stopped() && unacknowledged.length >= inFlight) {
        await new Promise((resolve) => { wake = resolve; });
      }
    };

    try {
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
      const sendNext = async () => {
        const {data, file, bytes} = ahead.shift();
        const message = await data;
        await room();
        if (!stopped()) send(message, {file, bytes});
      };
      for (let f = 0; f < entries.length && !stopped(); f++) {
        const {blob, source, type} = entries[f];
        const slices = Math.max(1, Math.ceil(blob.size / sliceSize));
        let s = 0;
        for await (const bytes of slicesOf(blob, sliceSize)) {
          const length = bytes.length;  // before the buffer moves to a worker
          const data = Promise.resolve(encode(slicePrefix(source, type, blob.size, s++, slices), bytes));
          data.catch(() => {});  // awaited in order by sendNext
          ahead.push({data, file: f, bytes: length});
          if (ahead.length >= inFlight) await sendNext();
          if (stopped()) break;
        }
      }
      while (ahead.length && !stopped()) await sendNext();
      const close = await closed;
      if (failure) {
        failure.closeCode = close.code;
        throw failure;
      }
      if (close.code !== NORMAL_CLOSURE || acknowledged !== expected) {
        throw new GatewayError(
            `the upload ended without completing (close code ${close.code}, ` +
            `${acknowledged} of ${expected} messages acknowledged)`,
            {closeCode: close.code});
      }
      return {files: entries.length, bytes: total};
    } catch (error) {
      if (ws.readyState <= WebSocket.OPEN) ws.close(NORMAL_CLOSURE, 'failed');
      if (error instanceof GatewayError) throw error;
      throw new GatewayError(`the upload failed: ${error?.message ?? error}`, {cause: error});
    } finally {
      options.signal?.removeEventListener('abort', onAbort);
      pool?.close();
    }
  }
}
