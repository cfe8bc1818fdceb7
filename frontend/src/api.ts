// The file manager's JSON API: the session token, resources, users, settings, WebDAV, shares,
// search and downloads. Paths inside the user's folder are sent with every segment encoded twice:
// the server decodes the path once while routing and once more while mapping it onto files.
import { signal } from './state';
import { t } from './i18n';

interface StaticData {
  BaseURL: string;
  Name: string;
  StaticURL: string;
  Version: string;
}
export const site: StaticData = (window as unknown as { tarnwell?: StaticData }).tarnwell ?? {
  BaseURL: '', Name: 'ZEB', StaticURL: '/static', Version: '',
};

export interface Perm {
  admin: boolean; execute: boolean; create: boolean; rename: boolean;
  modify: boolean; delete: boolean; share: boolean; download: boolean;
}
export interface Sorting { by: string; asc: boolean }
export interface Rule { regex: boolean; allow: boolean; path: string; regexp: { raw: string } }
export interface User {
  id: number; username: string; password: string; scope: string; locale: string;
  lockPassword: boolean; viewMode: string; perm: Perm; commands: string[];
  sorting: Sorting; rules: Rule[];
}
export interface Session {
  id: number; locale: string; viewMode: string; perm: Perm; service_name: string;
}
export interface Item {
  path: string; name: string; size: number; extension: string; modified: string;
  mode: number; isDir: boolean; type: string; content?: string;
}
export interface Listing extends Item {
  items: Item[]; numDirs: number; numFiles: number; sorting: Sorting;
}
export interface Settings {
  createUserDir: boolean;
  defaults: { scope: string; locale: string; viewMode: string; sorting: Sorting; perm: Perm; commands: string[] };
  rules: Rule[]; shell: string[]; commands: Record<string, string[]>;
}
export interface WebdavSettings { username: string; password: string; address: string; enable: boolean }
export interface Link { hash: string; path: string; userID: number; expire: number; pass: string }

// An answer that is not a success, with words for the person in front of the page.
export class ApiError extends Error {
  constructor(public status: number, public detail: string) {
    super(describe(status, detail));
  }
}

function describe(status: number, detail: string): string {
  if (status === 0) return t('err_network');
  if (status === 401) return t('err_401');
  if ([403, 404, 405, 409, 413].includes(status)) return t(`err_${status}` as 'err_403');
  if (status >= 500) return t('err_500', { detail: detail || String(status) });
  return t('err_other', { detail: detail || String(status) });
}

const tokenKey = 'tarnwell.token';
export const token = signal(localStorage.getItem(tokenKey) ?? '');
export const session = signal<Session | null>(decode(token.value));

function decode(jwt: string): Session | null {
  try {
    const part = jwt.split('.')[1].replace(/-/g, '+').replace(/_/g, '/');
    const bytes = Uint8Array.from(atob(part), (c) => c.charCodeAt(0));
    const claims = JSON.parse(new TextDecoder().decode(bytes));
    if (claims.exp && claims.exp * 1000 < Date.now()) return null;
    return claims.user as Session;
  } catch {
    return null;
  }
}

export function setToken(jwt: string) {
  token.value = jwt;
  if (jwt) localStorage.setItem(tokenKey, jwt);
  else localStorage.removeItem(tokenKey);
  session.value = decode(jwt);
}

export const url = (path: string) => site.BaseURL + path;

// A path inside the user's folder as the resource routes take it.
export function encodePath(path: string): string {
  return path
    .split('/')
    .map((s) => encodeURIComponent(encodeURIComponent(s)))
    .join('/');
}
// A value of a query argument that the server decodes twice.
export const encodeTwice = (s: string) => encodeURIComponent(encodeURIComponent(s));

interface Options {
  body?: BodyInit | object;
  headers?: Record<string, string>;
  signal?: AbortSignal;
}

export interface SearchHit { dir: boolean; path: string }

// Cuts a JSON list of objects, given in pieces, into its members as each one is complete.
class ListMembers {
  private text = '';
  private pos = 0;
  private depth = 0;
  private inString = false;
  private escaped = false;
  private start = -1;

  push(piece: string): unknown[] {
    this.text += piece;
    const found: unknown[] = [];
    for (; this.pos < this.text.length; this.pos++) {
      const c = this.text[this.pos];
      if (this.inString) {
        if (this.escaped) this.escaped = false;
        else if (c === '\\') this.escaped = true;
        else if (c === '"') this.inString = false;
      } else if (c === '"') {
        this.inString = true;
      } else if (c === '{' || c === '[') {
        if (this.depth++ === 1 && c === '{') this.start = this.pos;
      } else if (c === '}' || c === ']') {
        if (--this.depth === 1 && this.start >= 0) {
          found.push(JSON.parse(this.text.slice(this.start, this.pos + 1)));
          this.start = -1;
        }
      }
    }
    // Keep only what an unfinished member still needs.
    const keep = this.start >= 0 ? this.start : this.pos;
    this.text = this.text.slice(keep);
    this.pos -= keep;
    if (this.start >= 0) this.start = 0;
    return found;
  }
}

export async function call(method: string, path: string, opts: Options = {}): Promise<Response> {
  const headers: Record<string, string> = { ...opts.headers };
  if (token.value) headers['X-Auth'] = token.value;
  let body = opts.body as BodyInit | undefined;
  if (opts.body !== undefined && typeof opts.body === 'object' && !(opts.body instanceof Blob) &&
      !(opts.body instanceof ArrayBuffer) && !(opts.body instanceof FormData)) {
    body = JSON.stringify(opts.body);
    headers['Content-Type'] = 'application/json';
  }
  let res: Response;
  try {
    res = await fetch(url(path), { method, headers, body, signal: opts.signal });
  } catch {
    throw new ApiError(0, '');
  }
  if (res.status === 401 && path !== '/api/login') setToken('');
  if (!res.ok) throw new ApiError(res.status, (await res.text()).trim());
  // An unrouted GET answers this page itself: the server has no such route.
  if (path.startsWith('/api/') && (res.headers.get('Content-Type') ?? '').startsWith('text/html')) {
    throw new ApiError(404, '<!doctype html>');
  }
  return res;
}

const json = async <T>(method: string, path: string, opts?: Options) =>
  (await (await call(method, path, opts)).json()) as T;

// Whether a route exists on this server: unrouted paths answer the front-end's own page.
export const isMissingRoute = (e: unknown) =>
  e instanceof ApiError && (e.status === 404 || e.status === 405) && /^(<!doctype html|404 (page )?not found$)/i.test(e.detail);

export const api = {
  async login(username: string, password: string) {
    const res = await call('POST', '/api/login', { body: { username, password } });
    setToken(await res.text());
  },
  async renew() {
    const res = await call('POST', '/api/renew');
    setToken(await res.text());
  },
  resource: (path: string) =>
    json<Listing>('GET', `/api/resources${encodePath(path)}`),
  mkdir: (path: string) => call('POST', `/api/resources${encodePath(path.replace(/\/?$/, '/'))}`),
  remove: (path: string) => call('DELETE', `/api/resources${encodePath(path)}`),
  save: (path: string, content: string) =>
    call('PUT', `/api/resources${encodePath(path)}`, { body: new Blob([content]) }),
  create: (path: string) => call('POST', `/api/resources${encodePath(path)}`, { body: new Blob([]) }),
  patch: (from: string, to: string, action: 'copy' | 'rename') =>
    call('PATCH', `/api/resources${encodePath(from)}?action=${action}&destination=${encodeTwice(to)}`),
  users: () => json<User[]>('GET', '/api/users'),
  createUser: (data: Partial<User>) => call('POST', '/api/users', { body: { what: 'user', which: [], data } }),
  updateUser: (data: Partial<User>, which: string[]) =>
    call('PUT', `/api/users/${data.id}`, { body: { what: 'user', which, data } }),
  deleteUser: (id: number) => call('DELETE', `/api/users/${id}`),
  settings: () => json<Settings>('GET', '/api/settings'),
  saveSettings: (s: Settings) => call('PUT', '/api/settings', { body: s }),
  webdav: () => json<WebdavSettings>('GET', '/api/webdav-settings'),
  saveWebdav: (username: string, password: string) =>
    call('POST', '/api/webdav-settings', { body: { username, password } }),
  switchWebdav: (on: boolean) => call('POST', on ? '/api/webdav-enable' : '/api/webdav-disable'),
  peer: () => json<{ p2p_peer_id: string; username: string; password: string }>('GET', '/api/mobile/p2p-peer-id'),
  // The search's answer is one JSON list; its members are handed on as their bytes arrive.
  async search(dir: string, query: string, onFound: (found: SearchHit[]) => void, signal: AbortSignal) {
    const res = await call('GET', `/api/search${encodePath(dir)}?query=${encodeURIComponent(query)}`, { signal });
    const reader = res.body!.pipeThrough(new TextDecoderStream()).getReader();
    const members = new ListMembers();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      onFound(members.push(value) as SearchHit[]);
    }
  },
  shares: (path: string) => json<Link[]>('GET', `/api/share${encodePath(path)}`),
  async share(path: string, expires: number, unit: string): Promise<Link | string> {
    const q = expires > 0 ? `?expires=${expires}&unit=${unit}` : '';
    const text = await (await call('POST', `/api/share${encodePath(path)}${q}`)).text();
    return text.startsWith('/share/') ? text.slice(7) : (JSON.parse(text) as Link);
  },
  unshare: (hash: string) => call('DELETE', `/api/share/${encodeURIComponent(hash)}`),
  publicShare: (hash: string, pass: string) =>
    json<Item | { error_code: string; msg: string }>('GET', `/api/public/share/${encodeURIComponent(hash)}?pass=${encodeURIComponent(pass)}`),
};

// Where a file's bytes come from, for links, media elements and downloads (no headers there: the
// token goes as the "auth" argument).
export function rawUrl(path: string, opts: { inline?: boolean; files?: string[]; algo?: string } = {}) {
  const q = new URLSearchParams();
  if (token.value) q.set('auth', token.value);
  if (opts.inline) q.set('inline', 'true');
  if (opts.algo) q.set('algo', opts.algo);
  let query = q.toString();
  if (opts.files?.length) query += `&files=${opts.files.map(encodeTwice).join(',')}`;
  return url(`/api/raw${encodePath(path)}?${query}`);
}

export function thumbUrl(item: Item, size: number) {
  const kind = item.type === 'video' ? 'video' : 'image';
  return url(`/api/thumbnail/${kind}${encodePath(item.path)}?width=${size}&height=${size}&auth=${encodeURIComponent(token.value)}`);
}

export const publicDlUrl = (hash: string, pass: string) =>
  url(`/api/public/dl/${encodeURIComponent(hash)}?pass=${encodeURIComponent(pass)}`);

// One upload with progress; resolves with the status (409 when the name is taken and replace
// is false), rejects with ApiError on other failures or "abort".
export function upload(path: string, file: Blob, replace: boolean, onProgress: (loaded: number) => void,
                       signal: AbortSignal): Promise<number> {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', url(`/api/resources${encodePath(path)}${replace ? '?override=true' : ''}`));
    if (token.value) xhr.setRequestHeader('X-Auth', token.value);
    xhr.upload.onprogress = (e) => onProgress(e.loaded);
    xhr.onload = () => {
      if (xhr.status === 200 || xhr.status === 409) resolve(xhr.status);
      else reject(new ApiError(xhr.status, xhr.responseText.trim()));
    };
    xhr.onerror = () => reject(new ApiError(0, ''));
    xhr.onabort = () => reject(new DOMException('aborted', 'AbortError'));
    signal.addEventListener('abort', () => xhr.abort());
    xhr.send(file);
  });
}
