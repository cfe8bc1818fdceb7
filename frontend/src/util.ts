// Small helpers: paths inside the user's folder, sizes and dates, unique names.
import { locale } from './i18n';

export const join = (dir: string, name: string) => (dir.endsWith('/') ? dir : dir + '/') + name;
export const parent = (path: string) => path.replace(/\/[^/]*\/?$/, '') || '/';
export const baseName = (path: string) => path.replace(/\/$/, '').split('/').pop() ?? '';

export function formatSize(bytes: number): string {
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let n = bytes;
  let i = 0;
  while (n >= 1024 && i < units.length - 1) {
    n /= 1024;
    i++;
  }
  return `${i === 0 ? n : n.toFixed(n < 10 ? 1 : 0)} ${units[i]}`;
}

export function formatDate(text: string): string {
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return '';
  return d.toLocaleString(locale.value === 'en' ? 'en' : 'zh-CN', { dateStyle: 'medium', timeStyle: 'short' });
}

// "name (1).ext", "name (2).ext"... the first that taken() refuses.
export function freeName(name: string, taken: (n: string) => boolean): string {
  const dot = name.lastIndexOf('.');
  const stem = dot > 0 ? name.slice(0, dot) : name;
  const ext = dot > 0 ? name.slice(dot) : '';
  for (let i = 1; ; i++) {
    const candidate = `${stem} (${i})${ext}`;
    if (!taken(candidate)) return candidate;
  }
}

// Whether a name can be given to a file: not empty, no "/", not "." or "..".
export const validName = (name: string) => name.trim() !== '' && !name.includes('/') && name !== '.' && name !== '..';
