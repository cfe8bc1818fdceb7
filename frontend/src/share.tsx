// Share links of one item (create with an expiry, copy, delete), archive downloads, and the
// public page a visitor of a link sees.
import { useEffect, useState } from 'preact/hooks';
import { api, isMissingRoute, publicDlUrl, rawUrl, site, type Item, type Link } from './api';
import { Modal, notify } from './dialogs';
import { t } from './i18n';
import { Icon, itemIcon } from './icons';
import { LanguageSelect } from './language';
import { formatDate, formatSize } from './util';

const linkUrl = (hash: string) => `${location.origin}${site.BaseURL}/share/${hash}`;

async function copyText(text: string) {
  try {
    await navigator.clipboard.writeText(text);
    notify(t('copied'));
  } catch {
    window.prompt(t('copyLink'), text);
  }
}

export function ShareDialog(props: { item: Item; done: (v: null) => void }) {
  const [links, setLinks] = useState<Link[] | null>(null);
  const [error, setError] = useState('');
  const [expires, setExpires] = useState(0);
  const [unit, setUnit] = useState('days');
  const load = () => api.shares(props.item.path).then((l) => { setLinks(l); setError(''); },
                                                      (e) => setError(isMissingRoute(e) ? t('err_route') : (e as Error).message));
  useEffect(() => { load(); }, []);
  const create = async () => {
    try {
      await api.share(props.item.path, expires, unit);
      await load();
    } catch (e) {
      setError(isMissingRoute(e) ? t('err_route') : (e as Error).message);
    }
  };
  return (
    <Modal title={`${t('share')}: ${props.item.name}`} onClose={() => props.done(null)}>
      {error && <p class="error" role="alert">{error}</p>}
      <ul class="links" aria-label={t('shareLinks')}>
        {links?.length === 0 && <li>{t('noLinks')}</li>}
        {links?.map((l) => (
          <li key={l.hash}>
            <code>{linkUrl(l.hash)}</code>
            <span>{t('linkPassword')}: <code>{l.pass}</code></span>
            <span>{t('expires')}: {l.expire ? formatDate(new Date(l.expire * 1000).toISOString()) : t('never')}</span>
            <button onClick={() => copyText(`${linkUrl(l.hash)}  ${t('linkPassword')}: ${l.pass}`)}><Icon name="copy" /> {t('copyLink')}</button>
            <button class="danger" aria-label={`${t('delete')} ${l.hash}`} onClick={() => api.unshare(l.hash).then(load, (e) => setError((e as Error).message))}>
              <Icon name="trash" /></button>
          </li>
        ))}
      </ul>
      <div class="row">
        <label class="field"><span>{t('expires')}</span>
          <input type="number" min={0} value={expires} onInput={(e) => setExpires(Number((e.target as HTMLInputElement).value))} />
        </label>
        <label class="field"><span class="visually-hidden">{t('expires')}</span>
          <select value={unit} onChange={(e) => setUnit((e.target as HTMLSelectElement).value)} disabled={expires === 0}>
            <option value="minutes">{t('minutes')}</option><option value="hours">{t('hours')}</option><option value="days">{t('days')}</option>
          </select>
        </label>
        <span class="hint">{expires === 0 ? t('never') : ''}</span>
      </div>
      <div class="buttons">
        <button onClick={() => props.done(null)}>{t('close')}</button>
        <button class="primary" onClick={create}>{t('createLink')}</button>
      </div>
    </Modal>
  );
}

const formats = [['zip', '.zip'], ['targz', '.tar.gz'], ['tar', '.tar'], ['tarbz2', '.tar.bz2'], ['tarxz', '.tar.xz'], ['tarlz4', '.tar.lz4'], ['tarsz', '.tar.sz']];

export function ArchiveDialog(props: { dir: string; names: string[]; done: (v: null) => void }) {
  const [algo, setAlgo] = useState('zip');
  const single = props.names.length === 1 ? `${props.dir.replace(/\/$/, '')}/${props.names[0]}` : null;
  const href = single ? rawUrl(single, { algo }) : rawUrl(props.dir, { algo, files: props.names });
  return (
    <Modal title={t('archive')} onClose={() => props.done(null)}>
      <fieldset class="formats"><legend>{t('format')}</legend>
        {formats.map(([value, label]) => (
          <label key={value} class="check"><input type="radio" name="algo" checked={algo === value} onChange={() => setAlgo(value)} /> {label}</label>
        ))}
      </fieldset>
      <div class="buttons">
        <button onClick={() => props.done(null)}>{t('cancel')}</button>
        <a class="button primary" href={href} onClick={() => setTimeout(() => props.done(null))}><Icon name="download" /> {t('download')}</a>
      </div>
    </Modal>
  );
}

// What a visitor with a link sees: the password question, then the item and its download.
export function PublicShare({ hash }: { hash: string }) {
  const [pass, setPass] = useState('');
  const [item, setItem] = useState<Item | null>(null);
  const [error, setError] = useState('');
  const open = async (e: Event) => {
    e.preventDefault();
    try {
      const answer = await api.publicShare(hash, pass);
      if ('error_code' in answer) setError(t('wrongPassword'));
      else { setItem(answer); setError(''); }
    } catch (err) {
      setError((err as Error).message);
    }
  };
  return (
    <main class="public" id="main">
      <h1>{t('shared')}</h1>
      {!item ? (
        <form class="card" onSubmit={open}>
          <p>{t('enterPassword')}</p>
          <label class="field"><span>{t('password')}</span>
            <input type="password" autofocus value={pass} onInput={(e) => setPass((e.target as HTMLInputElement).value)} />
          </label>
          {error && <p class="error" role="alert">{error}</p>}
          <button class="primary" type="submit">{t('open')}</button>
        </form>
      ) : (
        <div class="card shared-item">
          <Icon name={itemIcon(item.type, item.isDir)} size={48} />
          <h2>{item.name}</h2>
          <p>{item.isDir ? t('folder') : formatSize(item.size)} · {formatDate(item.modified)}</p>
          <a class="button primary" href={publicDlUrl(hash, pass)}><Icon name="download" /> {t('download')}</a>
        </div>
      )}
      <LanguageSelect />
    </main>
  );
}
