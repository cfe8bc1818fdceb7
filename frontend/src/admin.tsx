// Administration: users, the global settings (rules, hook commands), the "/sync" WebDAV
// endpoint with its address and switch, and the credentials of the mobile clients.
import { useEffect, useState } from 'preact/hooks';
import { api, session, type Perm, type Rule, type Settings, type User, type WebdavSettings } from './api';
import { confirmDialog, Modal, notify, openDialog } from './dialogs';
import { locales, t, type WordKey } from './i18n';
import { Icon } from './icons';
import { navigate } from './router';

const permNames: (keyof Perm)[] = ['admin', 'execute', 'create', 'rename', 'modify', 'delete', 'share', 'download'];
const hookEvents = ['upload', 'delete', 'rename', 'copy', 'save'];

export function Admin({ tab }: { tab: string }) {
  const tabs = [['users', t('users')], ['settings', t('settings')], ['webdav', t('webdav')]];
  return (
    <main class="admin" id="main">
      <div class="tabs" role="tablist" aria-label={t('admin')}>
        {tabs.map(([id, label]) => (
          <button key={id} role="tab" aria-selected={tab === id} onClick={() => navigate(`/admin/${id}`)}>{label}</button>
        ))}
      </div>
      <div role="tabpanel">
        {tab === 'settings' ? <SettingsForm /> : tab === 'webdav' ? <Webdav /> : <Users />}
      </div>
    </main>
  );
}

function useLoad<T>(load: () => Promise<T>): [T | null, string, () => void] {
  const [value, setValue] = useState<T | null>(null);
  const [error, setError] = useState('');
  const reload = () => load().then((v) => { setValue(v); setError(''); }, (e) => setError((e as Error).message));
  useEffect(() => { reload(); }, []);
  return [value, error, reload];
}

function Users() {
  const [users, error, reload] = useLoad(api.users);
  const edit = async (user: Partial<User> | null) => {
    const defaults = user ? null : await api.settings().then((s) => s.defaults, () => null);
    const saved = await openDialog<boolean>((done) => <UserForm user={user} defaults={defaults} done={done} />);
    if (saved) reload();
  };
  const remove = async (u: User) => {
    if (!await confirmDialog(t('delete'), t('confirmUserDelete', { name: u.username }), t('delete'))) return;
    api.deleteUser(u.id).then(reload, (e) => notify((e as Error).message, true));
  };
  return (
    <section aria-label={t('users')}>
      <div class="toolbar"><button class="primary" onClick={() => edit(null)}><Icon name="plus" /> {t('newUser')}</button></div>
      {error && <p class="error" role="alert">{error}</p>}
      <table class="users">
        <thead><tr><th>{t('username')}</th><th>{t('scope')}</th><th>{t('admin_')}</th><th><span class="visually-hidden">{t('actions')}</span></th></tr></thead>
        <tbody>
          {users?.map((u) => (
            <tr key={u.id}>
              <td>{u.username}</td><td><code>{u.scope}</code></td><td>{u.perm.admin ? '✓' : ''}</td>
              <td class="actions">
                <button onClick={() => edit(u)} aria-label={`${t('edit')} ${u.username}`}><Icon name="edit" /></button>
                {u.id !== session.value?.id &&
                  <button class="danger" onClick={() => remove(u)} aria-label={`${t('delete')} ${u.username}`}><Icon name="trash" /></button>}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </section>
  );
}

function PermBoxes(props: { perm: Perm; onChange: (p: Perm) => void }) {
  return (
    <fieldset class="perms"><legend>{t('permissions')}</legend>
      {permNames.map((p) => (
        <label key={p} class="check">
          <input type="checkbox" checked={props.perm[p]} onChange={() => props.onChange({ ...props.perm, [p]: !props.perm[p] })} />
          {t(`perm_${p}` as WordKey)}
        </label>
      ))}
    </fieldset>
  );
}

const noPerm: Perm = { admin: false, execute: false, create: true, rename: true, modify: true, delete: true, share: true, download: true };

function UserForm(props: { user: Partial<User> | null; defaults: Settings['defaults'] | null; done: (ok: boolean | null) => void }) {
  const d = props.defaults;
  const [u, setU] = useState<Partial<User>>(props.user ? { ...props.user, password: '' } : {
    username: '', password: '', scope: d?.scope || '.', locale: d?.locale || 'zh-cn', viewMode: d?.viewMode || 'mosaic',
    perm: d?.perm ?? noPerm, commands: d?.commands ?? [], sorting: d?.sorting ?? { by: 'name', asc: false }, rules: [], lockPassword: false,
  });
  const [error, setError] = useState('');
  const set = (change: Partial<User>) => setU({ ...u, ...change });
  const text = (key: 'username' | 'password' | 'scope') => (
    <label class="field"><span>{t(key)}</span>
      <input type={key === 'password' ? 'password' : 'text'} value={u[key]} autoComplete="new-password"
             placeholder={key === 'password' && props.user ? t('keepPassword') : ''}
             onInput={(e) => set({ [key]: (e.target as HTMLInputElement).value })} />
    </label>
  );
  const submit = async (e: Event) => {
    e.preventDefault();
    try {
      if (props.user) await api.updateUser(u, ['all']);
      else await api.createUser(u);
      props.done(true);
    } catch (err) {
      setError((err as Error).message);
    }
  };
  return (
    <Modal title={props.user ? `${t('edit')}: ${props.user.username}` : t('newUser')} onClose={() => props.done(null)}>
      <form onSubmit={submit} class="form">
        {text('username')}{text('password')}{text('scope')}
        <label class="field"><span>{t('locale')}</span>
          <select value={u.locale || 'zh-cn'} onChange={(e) => set({ locale: (e.target as HTMLSelectElement).value })}>
            {Object.entries(locales).map(([code, l]) => <option key={code} value={code}>{l.label}</option>)}
          </select>
        </label>
        <label class="field"><span>{t('viewMode')}</span>
          <select value={u.viewMode} onChange={(e) => set({ viewMode: (e.target as HTMLSelectElement).value })}>
            <option value="list">{t('listView')}</option><option value="mosaic">{t('gridView')}</option>
          </select>
        </label>
        <PermBoxes perm={u.perm ?? noPerm} onChange={(perm) => set({ perm })} />
        <label class="check"><input type="checkbox" checked={u.lockPassword} onChange={() => set({ lockPassword: !u.lockPassword })} /> {t('lockPassword')}</label>
        {error && <p class="error" role="alert">{error}</p>}
        <div class="buttons">
          <button type="button" onClick={() => props.done(null)}>{t('cancel')}</button>
          <button type="submit" class="primary" disabled={!u.username || (!props.user && !u.password)}>{t('save')}</button>
        </div>
      </form>
    </Modal>
  );
}

const ruleLine = (r: Rule) => `${r.allow ? 'allow' : 'deny'} ${r.regex ? `regex ${r.regexp.raw}` : r.path}`;
function parseRules(text: string): Rule[] {
  return text.split('\n').map((l) => l.trim()).filter(Boolean).map((l) => {
    const m = /^(allow|deny)\s+(?:(regex)\s+)?(.*)$/.exec(l);
    const allow = m?.[1] === 'allow';
    const regex = !!m?.[2];
    const body = m ? m[3] : l;
    return { allow, regex, path: regex ? '' : body, regexp: { raw: regex ? body : '' } };
  });
}

function SettingsForm() {
  const [loaded, error] = useLoad(api.settings);
  const [s, setS] = useState<Settings | null>(null);
  const [rules, setRules] = useState('');
  useEffect(() => {
    if (!loaded) return;
    setS(loaded);
    setRules(loaded.rules.map(ruleLine).join('\n'));
  }, [loaded]);
  if (error) return <p class="error" role="alert">{error}</p>;
  if (!s) return <p role="status">{t('loading')}</p>;
  const hook = (name: string) => (s.commands[name] ?? []).join('\n');
  const setHook = (name: string, text: string) =>
    setS({ ...s, commands: { ...s.commands, [name]: text.split('\n').map((l) => l.trim()).filter(Boolean) } });
  const save = async (e: Event) => {
    e.preventDefault();
    try {
      await api.saveSettings({ ...s, rules: parseRules(rules) });
      notify(t('saved'));
    } catch (err) {
      notify((err as Error).message, true);
    }
  };
  return (
    <form class="form settings" onSubmit={save}>
      <label class="check"><input type="checkbox" checked={s.createUserDir} onChange={() => setS({ ...s, createUserDir: !s.createUserDir })} /> {t('createUserDir')}</label>
      <fieldset><legend>{t('defaults')}</legend>
        <label class="field"><span>{t('scope')}</span>
          <input value={s.defaults.scope} onInput={(e) => setS({ ...s, defaults: { ...s.defaults, scope: (e.target as HTMLInputElement).value } })} /></label>
        <label class="field"><span>{t('locale')}</span>
          <select value={s.defaults.locale || 'zh-cn'} onChange={(e) => setS({ ...s, defaults: { ...s.defaults, locale: (e.target as HTMLSelectElement).value } })}>
            {Object.entries(locales).map(([code, l]) => <option key={code} value={code}>{l.label}</option>)}
          </select></label>
        <PermBoxes perm={s.defaults.perm} onChange={(perm) => setS({ ...s, defaults: { ...s.defaults, perm } })} />
      </fieldset>
      <label class="field"><span>{t('rules')}</span>
        <textarea rows={4} value={rules} placeholder={t('rulesHint')} aria-describedby="rules-hint" onInput={(e) => setRules((e.target as HTMLTextAreaElement).value)} />
        <small id="rules-hint">{t('rulesHint')}</small></label>
      <label class="field"><span>{t('shell')}</span>
        <input value={s.shell.join(' ')} placeholder="/bin/sh -c" onInput={(e) => setS({ ...s, shell: (e.target as HTMLInputElement).value.split(' ').filter(Boolean) })} />
        <small>{t('shellHint')}</small></label>
      <fieldset><legend>{t('hooks')}</legend>
        <small>{t('hooksHint')}</small>
        <div class="hooks">
          {hookEvents.flatMap((ev) => ['before_', 'after_'].map((when) => (
            <label key={when + ev} class="field"><span><code>{when + ev}</code></span>
              <textarea rows={2} value={hook(when + ev)} onInput={(e) => setHook(when + ev, (e.target as HTMLTextAreaElement).value)} />
            </label>
          )))}
        </div>
      </fieldset>
      <div class="buttons"><button type="submit" class="primary">{t('save')}</button></div>
    </form>
  );
}

function Webdav() {
  const [w, error, reload] = useLoad<WebdavSettings>(api.webdav);
  const [peer] = useLoad(api.peer);
  const [user, setUser] = useState('');
  const [pass, setPass] = useState('');
  useEffect(() => { if (w) { setUser(w.username); setPass(w.password); } }, [w]);
  if (error) return <p class="error" role="alert">{error}</p>;
  if (!w) return <p role="status">{t('loading')}</p>;
  const address = `${location.protocol}//${w.address}`;
  const act = (work: () => Promise<unknown>) => work().then(() => { notify(t('saved')); reload(); }, (e) => notify((e as Error).message, true));
  return (
    <div class="form webdav">
      <label class="switch">
        <input type="checkbox" role="switch" checked={w.enable} onChange={() => act(() => api.switchWebdav(!w.enable))} />
        <span>{w.enable ? t('webdavOn') : t('webdavOff')}</span>
      </label>
      <div class="field"><span>{t('address')}</span>
        <div class="copy-row"><code class="address">{address}</code>
          <button onClick={() => navigator.clipboard.writeText(address).then(() => notify(t('copied')), () => window.prompt(t('address'), address))}>
            <Icon name="copy" /> {t('copy')}</button></div>
      </div>
      <form onSubmit={(e) => { e.preventDefault(); act(() => api.saveWebdav(user, pass)); }}>
        <label class="field"><span>{t('username')}</span><input value={user} onInput={(e) => setUser((e.target as HTMLInputElement).value)} /></label>
        <label class="field"><span>{t('password')}</span><input type="text" value={pass} autoComplete="off" onInput={(e) => setPass((e.target as HTMLInputElement).value)} /></label>
        <div class="buttons"><button type="submit" class="primary">{t('save')}</button></div>
      </form>
      {peer && (
        <fieldset><legend>{t('peer')}</legend>
          <dl><dt>{t('peerId')}</dt><dd><code>{peer.p2p_peer_id}</code></dd>
            <dt>{t('username')}</dt><dd><code>{peer.username}</code></dd>
            <dt>{t('password')}</dt><dd><code>{peer.password}</code></dd></dl>
        </fieldset>
      )}
    </div>
  );
}
