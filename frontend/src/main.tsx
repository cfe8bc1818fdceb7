// The page: log in, then the folder view or the administration; a share link's public page for
// visitors. The language follows the user's locale.
import { render } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { api, session, site, setToken } from './api';
import { Admin } from './admin';
import { Browse } from './browse';
import { DialogHost, Toast } from './dialogs';
import { locale, setLocale, t } from './i18n';
import { Icon } from './icons';
import { LanguageSelect } from './language';
import { navigate, route } from './router';
import { PublicShare } from './share';
import { useSignal } from './state';
import { UploadPanel } from './uploads';
import './style.css';

function Login() {
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    try {
      await api.login(username, password);
      navigate('/files/', true);
    } catch (err) {
      const status = (err as { status?: number }).status;
      setError(status === 403 || status === 400 ? t('loginFailed') : (err as Error).message);
    }
    setBusy(false);
  };
  return (
    <main class="login" id="main">
      <form class="card" onSubmit={submit}>
        <div class="brand"><img src={`${site.StaticURL}/img/icon.svg`} alt="" width={40} height={40} /><h1>{site.Name}</h1></div>
        <label class="field"><span>{t('username')}</span>
          <input name="username" autoComplete="username" autofocus required value={username}
                 onInput={(e) => setUsername((e.target as HTMLInputElement).value)} /></label>
        <label class="field"><span>{t('password')}</span>
          <input name="password" type="password" autoComplete="current-password" value={password}
                 onInput={(e) => setPassword((e.target as HTMLInputElement).value)} /></label>
        {error && <p class="error" role="alert">{error}</p>}
        <button class="primary" type="submit" disabled={busy}>{t('login')}</button>
        <LanguageSelect />
      </form>
    </main>
  );
}

function Shell({ children }: { children: preact.ComponentChildren }) {
  const user = useSignal(session);
  const path = useSignal(route);
  return (
    <>
      <a class="skip" href="#main">{t('skipToContent')}</a>
      <header class="top">
        <a class="brand" href="/files/" onClick={(e) => { e.preventDefault(); navigate('/files/'); }}>
          <img src={`${site.StaticURL}/img/icon.svg`} alt="" width={28} height={28} /><span>{user?.service_name || site.Name}</span>
        </a>
        <nav aria-label={t('appName')}>
          <a href="/files/" aria-current={path.startsWith('/files') ? 'page' : undefined}
             onClick={(e) => { e.preventDefault(); navigate('/files/'); }}><Icon name="folder" /><span>{t('files')}</span></a>
          {user?.perm.admin && <a href="/admin/users" aria-current={path.startsWith('/admin') ? 'page' : undefined}
             onClick={(e) => { e.preventDefault(); navigate('/admin/users'); }}><Icon name="settings" /><span>{t('admin')}</span></a>}
        </nav>
        <span class="spacer" />
        <LanguageSelect />
        <button aria-label={t('logout')} title={t('logout')} onClick={() => { setToken(''); navigate('/login'); }}><Icon name="logout" /></button>
      </header>
      {children}
    </>
  );
}

function App() {
  const path = useSignal(route);
  const user = useSignal(session);
  const [tried, setTried] = useState(!!user);
  useSignal(locale);
  useEffect(() => {
    if (user?.locale) setLocale(user.locale);
  }, [user?.locale]);
  // Tokens last two hours: a page left open renews its own while it is in use.
  useEffect(() => {
    if (!user) return;
    const timer = window.setInterval(() => api.renew().catch(() => {}), 30 * 60 * 1000);
    return () => clearInterval(timer);
  }, [!!user]);
  // A service that asks for no login gives a token for an empty login: go straight in.
  useEffect(() => {
    if (user || path.startsWith('/share/')) return;
    api.login('', '').catch(() => {}).finally(() => setTried(true));
  }, [user]);
  if (path.startsWith('/share/')) return <PublicShare hash={path.split('/')[2] ?? ''} />;
  if (!user) return tried ? <Login /> : <p class="message" role="status">{t('loading')}</p>;
  if (path === '/' || path === '/login') {
    navigate('/files/', true);
    return null;
  }
  return (
    <Shell>
      {path.startsWith('/admin') && user.perm.admin
        ? <Admin tab={path.split('/')[2] || 'users'} />
        : <main id="main" class="files"><Browse path={path.startsWith('/files') ? path.slice(6) || '/' : '/'} /></main>}
      <UploadPanel />
    </Shell>
  );
}

setLocale(session.value?.locale || 'zh-cn');
render(<><App /><DialogHost /><Toast /></>, document.getElementById('app')!);
