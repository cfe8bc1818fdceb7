// The page's own paths (below the base URL): /login, /files/PATH, /admin/..., /share/HASH.
import { site } from './api';
import { signal } from './state';

function here(): string {
  const raw = location.pathname.slice(site.BaseURL.length);
  try {
    return decodeURIComponent(raw) || '/';
  } catch {
    return raw || '/';  // a malformed escape: taken as it stands
  }
}
export const route = signal(here());

export function navigate(to: string, replace = false) {
  const target = site.BaseURL + to.split('/').map(encodeURIComponent).join('/');
  if (replace) history.replaceState(null, '', target);
  else history.pushState(null, '', target);
  route.value = here();
}

window.addEventListener('popstate', () => (route.value = here()));
